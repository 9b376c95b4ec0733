// The answer file: parsing with line numbers in every error, look-up by exact
// text or glob, and the writing side used by recordings.

#include "answers.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "toolkit.h"

namespace kel::tools {
namespace {

// Reads the line-based answer format into an AnswerFile, looks queries up in it, and writes single
// answers back in the same format. read_answers checks the path, loads the text and hands it to
// parse_answers, which feeds a Parser line by line and closes the last answer with finish().
// Parser collects one answer at a time; finish() moves it into the entry with the same key,
// creating that entry on first use, and find() searches those entries. escape_answer_text has to
// agree with unescape, and duration_text with parse_duration, or written answers would not read
// back as they were.
constexpr std::size_t kMaxFileBytes = 64u << 20;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes escape_answer_text: \\ \n \t \r \xHH. Raw control characters other
// than a tab are refused, so that what a file holds is what one sees in it.
bool unescape(std::string_view text, std::string *out, std::string *why) {
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not count as negative and
        // fall under the 0x20 test where char is signed.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c != '\\') {
            if ((c < 0x20 && c != '\t') || c == 0x7f) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "control character 0x%02x (write it as \\x%02x)", c,
                              c);
                *why = buf;
                return false;
            }
            out->push_back(static_cast<char>(c));
            continue;
        }
        if (i + 1 >= text.size()) {
            *why = "a backslash ends the line (write \\\\ for one)";
            return false;
        }
        const char e = text[++i];
        switch (e) {
            case '\\':
                out->push_back('\\');
                break;
            case 'n':
                out->push_back('\n');
                break;
            case 't':
                out->push_back('\t');
                break;
            case 'r':
                out->push_back('\r');
                break;
            case 'x': {
                const int hi = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
                const int lo = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
                if (hi < 0 || lo < 0) {
                    *why = "\\x wants two hex digits";
                    return false;
                }
                // find() hands globs to fnmatch as C strings, where a NUL would cut them short.
                if (hi == 0 && lo == 0) {
                    *why = "a text cannot hold a NUL byte (\\x00)";
                    return false;
                }
                out->push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                break;
            }
            default:
                *why = std::string("unknown escape '\\") + printable(std::string_view(&e, 1)) +
                       "' (known: \\\\ \\n \\t \\r \\xHH)";
                return false;
        }
    }
    return true;
}

// "250", "250ms", "2s" or "1.5s", up to kMaxPauseMs.
bool parse_duration(std::string_view text, int64_t *ret) {
    int64_t scale = 1;
    // "ms" is tried first because it also ends in 's': otherwise "250ms" would be taken as seconds
    // with the number "250m".
    if (text.size() > 2 && text.substr(text.size() - 2) == "ms") {
        text.remove_suffix(2);
    } else if (text.size() > 1 && text.back() == 's') {
        text.remove_suffix(1);
        scale = 1000;
    }
    const std::size_t point = text.find('.');
    if (point != std::string_view::npos && scale == 1)
        return false;  // only seconds have a fraction
    uint64_t whole = 0;
    // The whole part is capped before scaling, so the product is at most 3,600,000 * 1000 and
    // cannot overflow. An empty whole part fails here: ".5s" has to be written "0.5s".
    if (!parse_uint(text.substr(0, point), static_cast<uint64_t>(kMaxPauseMs), &whole))
        return false;
    int64_t ms = static_cast<int64_t>(whole) * scale;
    if (point != std::string_view::npos) {
        const std::string_view fraction = text.substr(point + 1);
        if (fraction.empty() || fraction.size() > 3) return false;
        uint64_t digits = 0;
        if (!parse_uint(fraction, 999, &digits)) return false;
        // Pads the fraction to milliseconds: in "1.5s" 5 becomes 500, giving 1500; in "1.05s" the
        // digits read as 5 too, but two places need only one step, giving 1050.
        for (std::size_t i = fraction.size(); i < 3; ++i) digits *= 10;
        ms += static_cast<int64_t>(digits);
    }
    // The first cap was applied in the written unit, so the result is tested again: "3600s"
    // passes, "3600.001s" comes to 3,600,001 and does not.
    if (ms > kMaxPauseMs) return false;
    *ret = ms;
    return true;
}

bool parse_state(std::string_view text, int32_t *ret) {
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    uint64_t magnitude = 0;
    // The negative range reaches one further. The sign is applied in 64 bits, since 2147483648
    // does not fit an int32_t before it is negated.
    if (!parse_uint(text, negative ? 2147483648u : 2147483647u, &magnitude)) return false;
    *ret = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                    : static_cast<int32_t>(magnitude);
    return true;
}

std::string duration_text(int64_t ms) { return std::to_string(ms) + "ms"; }

class Parser {
   public:
    explicit Parser(AnswerFile *file) : file_(file) {}

    // One line without its newline; false with *why set when it is bad.
    bool line(int number, std::string_view line, std::string *why);
    void finish();

   private:
    bool need_answer(std::string_view keyword, std::string *why) const;

    AnswerFile *file_;
    bool open_ = false;  // an answer is being read
    std::string key_;
    bool glob_ = false;
    Answer answer_;
};

// Guards the keywords that add to an answer. When it returns true, answer_.parts holds at least
// one part, which line() relies on for parts.back() and parts[0]; a silent answer may have had its
// parts cleared and is turned away here.
bool Parser::need_answer(std::string_view keyword, std::string *why) const {
    if (!open_) {
        *why = "'" + std::string(keyword) + "' before any 'query' or 'match' line";
        return false;
    }
    if (answer_.silent) {
        *why = "'" + std::string(keyword) + "' after 'silent', which ends its answer";
        return false;
    }
    return true;
}

bool Parser::line(int number, std::string_view text, std::string *why) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && (is_blank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
    if (text.empty() || text[0] == '#') return true;
    if (text.find('\0') != std::string_view::npos) {
        *why = "the line holds a NUL byte";
        return false;
    }
    // One space separates the keyword from its argument; further spaces belong to the argument, so
    // "query  a" has the key " a". A tab is no separator and would become part of the keyword.
    const std::size_t blank = text.find(' ');
    const std::string_view keyword = text.substr(0, blank);
    const bool has_arg = blank != std::string_view::npos;
    const std::string_view arg = has_arg ? text.substr(blank + 1) : std::string_view{};

    if (keyword == "query" || keyword == "match") {
        // Stores the previous answer while key_ and glob_ are still its own; both are overwritten
        // next.
        finish();
        if (!unescape(arg, &key_, why)) return false;
        glob_ = keyword == "match";
        if (glob_ && key_.empty()) {
            *why = "'match' wants a glob";
            return false;
        }
        answer_ = Answer{};
        answer_.line = number;
        answer_.parts.emplace_back();
        open_ = true;
        return true;
    }
    if (keyword == "value") {
        if (!need_answer(keyword, why)) return false;
        const std::size_t space = arg.find(' ');
        AnswerValue value{};
        if (!parse_state(arg.substr(0, space), &value.state)) {
            *why =
                "'value' wants a state (a whole number, -2147483648 to 2147483647) and a text, "
                "not '" +
                printable(arg) + "'";
            return false;
        }
        if (space != std::string_view::npos && !unescape(arg.substr(space + 1), &value.text, why))
            return false;
        if (value.text.size() > kMaxAnswerValue) {
            *why = "value longer than " + std::to_string(kMaxAnswerValue) + " bytes";
            return false;
        }
        answer_.parts.back().values.push_back(std::move(value));
        return true;
    }
    if (keyword == "delay" || keyword == "part") {
        if (!need_answer(keyword, why)) return false;
        int64_t ms = 0;
        // 'part' may stand alone and then has no pause; 'delay' may not, as an empty argument
        // fails in parse_duration.
        if ((has_arg || keyword == "delay") && !parse_duration(arg, &ms)) {
            *why = "'" + std::string(keyword) +
                   "' wants a time such as 250, 250ms or 1.5s (up to " +
                   std::to_string(kMaxPauseMs / 1000) + " s), not '" + printable(arg) + "'";
            return false;
        }
        if (keyword == "part") {
            answer_.parts.emplace_back();
            answer_.parts.back().pause_ms = ms;
            return true;
        }
        if (answer_.parts.size() > 1 || !answer_.parts[0].values.empty() ||
            answer_.parts[0].pause_ms != 0) {
            *why = "'delay' comes once, before the answer's first value";
            return false;
        }
        answer_.parts[0].pause_ms = ms;
        return true;
    }
    if (keyword == "silent") {
        if (!need_answer(keyword, why)) return false;
        if (has_arg) {
            *why = "'silent' takes no argument";
            return false;
        }
        // The answer stays open until the next 'query' or 'match', but need_answer refuses further
        // content. Alone, 'silent' drops the empty first part; after "delay 2s" that part stays,
        // as a pause of 2000 ms.
        answer_.silent = true;
        // Values before it are sent; a part holding none is only a pause.
        if (answer_.parts.size() == 1 && answer_.parts[0].values.empty() &&
            answer_.parts[0].pause_ms == 0)
            answer_.parts.clear();
        return true;
    }
    *why = "unknown keyword '" + printable(keyword) +
           "' (known: query, match, delay, value, part, silent)";
    return false;
}

// Moves the collected answer to its entry. The index at starts as the one a new entry would get
// and changes to an existing entry's if the key is known. Two "query a" blocks thus give one entry
// with two answers, while "match a" gets an entry of its own.
void Parser::finish() {
    if (!open_) return;
    open_ = false;
    std::size_t at = file_->entries.size();
    if (!glob_) {
        const auto found = file_->exact.find(key_);
        if (found != file_->exact.end()) {
            at = found->second;
        } else {
            // The index is recorded before the entry exists; the push_back below puts the entry
            // there.
            file_->exact.emplace(key_, at);
        }
    } else {
        for (const std::size_t g : file_->globs)
            if (file_->entries[g].key == key_) at = g;
        if (at == file_->entries.size()) file_->globs.push_back(at);
    }
    if (at == file_->entries.size()) file_->entries.push_back(AnswerEntry{glob_, key_, {}});
    // This leaves answer_ in a moved-from state; line() assigns a fresh Answer before using it
    // again.
    file_->entries[at].answers.push_back(std::move(answer_));
}

}  // namespace

const AnswerEntry *AnswerFile::find(std::string_view query) const {
    const std::string text(query);
    if (const auto found = exact.find(text); found != exact.end()) return &entries[found->second];
    // With no flags, '*' also matches '/' and a leading '.'. A backslash quotes the next
    // character, so a literal star is written \\* in the file: unescape leaves \* for fnmatch.
    for (const std::size_t g : globs)
        if (fnmatch(entries[g].key.c_str(), text.c_str(), 0) == 0) return &entries[g];
    return nullptr;
}

std::size_t AnswerFile::answer_count() const {
    std::size_t n = 0;
    for (const AnswerEntry &entry : entries) n += entry.answers.size();
    return n;
}

bool parse_answers(std::string_view text, AnswerFile *ret, std::string *error) {
    // Filled aside and moved to *ret only on success, so a failed parse leaves the caller's
    // answers as they were.
    AnswerFile file;
    Parser parser(&file);
    int number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // A last line without a newline takes all the rest; end + 1 would wrap to 0 there and the
        // loop would never end.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::string why;
        if (!parser.line(number, line, &why)) {
            *error = std::to_string(number) + ": " + why;
            return false;
        }
    }
    // The last answer has no following 'query' or 'match' line to close it.
    parser.finish();
    *ret = std::move(file);
    return true;
}

bool read_answers(const char *path, AnswerFile *ret, std::string *error) {
    if (std::strcmp(path, "-") == 0) {
        *error = "-: the answers must be a file, which SIGHUP reads again";
        return false;
    }
    // A pipe or a device could block the service in open() or read(), where no
    // signal reaches it: only a regular file is read.
    struct stat st {};
    if (::stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        *error = printable(path) + ": not a regular file";
        return false;
    }
    std::string text;
    if (!read_text_file(path, kMaxFileBytes >> 10, &text, error)) return false;
    const std::string where = printable(path);
    std::string why;
    // The reason starts with the line number, so the message reads "path:12: reason".
    if (!parse_answers(text, ret, &why)) {
        *error = where + ":" + why;
        return false;
    }
    return true;
}

std::string escape_answer_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f || (c == ' ' && i + 1 == text.size())) {
            // A blank at the end of a line is dropped when read (and by editors).
            char buf[8];
            // Only the last space of a run needs this: "a  " becomes "a \x20", and the first space
            // no longer ends the line. Leading spaces can stay, since line() splits at a single
            // space.
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Writes the lines in an order Parser::line accepts: the first part's pause as 'delay' before any
// value, later pauses on their 'part' lines, and 'silent' last, because nothing may follow it. A
// pause of 0 is left out and reads back as 0.
std::string format_answer(std::string_view key, bool glob, const Answer &answer) {
    std::string out = glob ? "match" : "query";
    if (!key.empty()) out += ' ' + escape_answer_text(key);
    out += '\n';
    for (std::size_t i = 0; i < answer.parts.size(); ++i) {
        const AnswerPart &part = answer.parts[i];
        if (i == 0) {
            if (part.pause_ms > 0) out += "delay " + duration_text(part.pause_ms) + '\n';
        } else {
            out += part.pause_ms > 0 ? "part " + duration_text(part.pause_ms) + '\n' : "part\n";
        }
        for (const AnswerValue &value : part.values) {
            out += "value " + std::to_string(value.state);
            if (!value.text.empty()) out += ' ' + escape_answer_text(value.text);
            out += '\n';
        }
    }
    if (answer.silent) out += "silent\n";
    return out;
}

}  // namespace kel::tools
