// The answer file that kel-mock serves and kelquery --record writes: for each
// query text (or glob), one or more answers, each made of parts of values with
// a pause before every part. docs/tools.md describes the format.
#ifndef KEL_TOOLS_ANSWERS_H
#define KEL_TOOLS_ANSWERS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kel::tools {

// Longest pause or delay an answer file may ask for.
constexpr int64_t kMaxPauseMs = 3'600'000;
// Longest value text: no longer value fits a datagram. (Whether a value
// somewhat shorter fits depends on the names in its part; one that does not
// is refused when it is sent.)
constexpr std::size_t kMaxAnswerValue = 65535;

struct AnswerValue {
    int32_t state;
    std::string text;
};

struct AnswerPart {
    int64_t pause_ms = 0;  // before this part; for the first part, the answer's delay
    std::vector<AnswerValue> values;
};

struct Answer {
    int line = 0;  // where the answer starts in its file, from 1
    // The reply never completes: the parts (if any) are sent as parts that
    // more follow, and the last never comes, so the client meets its timeout.
    bool silent = false;
    std::vector<AnswerPart> parts;  // at least one unless silent
};

// All answers to one query text or one glob, served in turn.
struct AnswerEntry {
    bool glob = false;
    std::string key;  // the query text, or the glob
    std::vector<Answer> answers;
};

struct AnswerFile {
    std::vector<AnswerEntry> entries;  // in the order of their first answer in the file
    std::unordered_map<std::string, std::size_t> exact;  // query text -> entry
    std::vector<std::size_t> globs;                      // glob entries, in file order

    // The entry answering query: an exact match first, else the first glob
    // that matches it; nullptr for none.
    const AnswerEntry *find(std::string_view query) const;
    // Number of answers over all entries.
    std::size_t answer_count() const;
};

// Parses the text of an answer file. On failure stores "LINE: reason" in
// *error and returns false.
bool parse_answers(std::string_view text, AnswerFile *ret, std::string *error);

// Reads and parses the file at path; errors read "path:LINE: reason" or
// "path: reason".
bool read_answers(const char *path, AnswerFile *ret, std::string *error);

// The text of a query, glob or value as an answer file writes it: backslash,
// control characters and the bytes a text editor would change (a blank at the
// end of the line) escaped, everything else as it is.
std::string escape_answer_text(std::string_view text);

// One answer in file form, starting with its "query" line (or "match" when
// glob is true) and ending with a newline.
std::string format_answer(std::string_view key, bool glob, const Answer &answer);

}  // namespace kel::tools

#endif
