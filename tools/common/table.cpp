// Query strings and the table file of kelquery --watch.

#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelhost.h"
#include "toolkit.h"

namespace kel::tools {
namespace {

// Checks query strings and turns the text of a table into entries, reporting problems as text and
// not by exceptions of its own. read_table loads the text through read_text_file and hands it to
// parse_table, which passes each entry's query to query_problem, which in turn has name_problem
// judge the addressee. The two problem functions return an empty string for a good input, so
// callers test the result for emptiness. Each layer adds its own prefix to a reason: parse_table
// the line number, read_table the path. No state is kept between calls.
constexpr std::size_t kMaxTableBytes = 1 << 20;

// Returns a view into text, so it stays valid only as long as the caller's buffer. For "  a:b \r"
// first is 2 and the last non-blank is 4, which gives the 3 characters "a:b"; this also drops the
// CR of CRLF files.
std::string_view trim(std::string_view text) {
    const char *blanks = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(blanks);
    // Once this test has passed, a non-blank exists, so find_last_not_of below cannot return npos.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::string_view query_addressee(std::string_view query) {
    // Without a colon find returns npos and the whole text comes back, so callers that need a real
    // addressee must look for the colon first, as query_problem does.
    return query.substr(0, query.find(':'));
}

// The checks run from cheap to specific: the byte loop comes before the length and library checks,
// so those see only printable ASCII without blanks or slashes.
std::string name_problem(std::string_view name) {
    const std::string quoted = "'" + printable(name) + "'";
    if (name.empty()) return "the service name is empty";
    if (name == "." || name == "..") return quoted + " is not a valid service name";
    for (const char c : name) {
        // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and
        // compare wrongly.
        const auto b = static_cast<unsigned char>(c);
        if (b == '/') return quoted + " is not a valid service name: '/' is not allowed";
        if (b == ' ') return quoted + " is not a valid service name: a blank is not allowed";
        if (b < 0x20 || b >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", b);
            return quoted + " is not a valid service name: the byte " + hex +
                   " is not allowed (printable ASCII only)";
        }
    }
    // The socket's path, "DIR/NAME" and its NUL, must fit a Unix socket address.
    const char *dir = kel_runtime_dir();
    if (dir == nullptr) return {};  // reported on its own when the query is sent
    constexpr std::size_t kPathRoom = sizeof(sockaddr_un{}.sun_path);
    const std::size_t dir_length = std::strlen(dir);
    // The 2 stands for the slash and the NUL. With a 108-byte sun_path and a directory of 8
    // characters, 108 - 8 - 2 leaves 98 bytes for the name. The comparison guards the unsigned
    // subtraction, which would otherwise wrap to a huge room for an overlong directory.
    const std::size_t room = dir_length + 2 < kPathRoom ? kPathRoom - dir_length - 2 : 0;
    if (name.size() > room)
        return quoted + " is not a valid service name: " + std::to_string(name.size()) +
               " bytes, at most " + std::to_string(room) + " in the runtime directory " +
               printable(dir);
    // The library has the last word. The copy is needed because a string_view need not end in NUL;
    // the temporary lives until the call is over.
    if (kel_name_valid(std::string(name).c_str()) == 0)
        return quoted + " is not a valid service name";
    return {};
}

std::string query_problem(std::string_view query) {
    if (query.find(':') == std::string_view::npos)
        return "'" + printable(query) + "' is not ADDRESSEE:QUERY";
    const std::string_view addressee = query_addressee(query);
    if (addressee.empty()) return "'" + printable(query) + "' names no service before the colon";
    if (std::string problem = name_problem(addressee); !problem.empty()) return problem;
    // Skips the addressee and its colon. The colon is known to exist here, so the offset is at
    // most query.size() and substr cannot throw.
    const std::string_view text = query.substr(addressee.size() + 1);
    std::size_t wire = 0;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // The costs must match the escaping described at kMaxQueryBytes: the three bytes a, tab, b
        // count 1 + 4 + 1 = 6. Bytes from 0x80 up count 1 each.
        wire += b == '\\' || b == '\n' ? 2 : b < 0x20 || b == 0x7f ? 4 : 1;
    }
    if (wire > kMaxQueryBytes)
        return "the query text for '" + printable(addressee) + "' is " + std::to_string(wire) +
               " bytes on the wire, at most " + std::to_string(kMaxQueryBytes);
    return {};
}

std::string send_failure_reason(int result, std::string_view addressee) {
    const std::string name = "'" + printable(addressee) + "'";
    // result is a negative errno value, so negating it gives the positive constants matched below.
    switch (-result) {
        case ENOENT:
        // For a Unix socket, ENOENT means that no socket file exists and ECONNREFUSED that one
        // exists with nobody receiving on it, so both read as a service that is not running.
        case ECONNREFUSED:
            return "no service " + name + " (is it running?)";
        case EAGAIN:
        case ENOBUFS:
            return "service " + name + " is not keeping up (its queue is full)";
        case EMSGSIZE:
            return "query for " + name + " is too long for one datagram";
        case EACCES:
            return "not allowed to reach service " + name;
        case 1:
            // -1 is the library's own failure: no connection, a query that could
            // not be built or a timeout that could not be armed, mostly for want
            // of memory or file descriptors. It is also -EPERM, which the
            // library's result hides.
            return "query for " + name +
                   " could not be made or timed (out of memory or file descriptors?)";
        default:
            return "cannot send to " + name + ": " + std::strerror(-result);
    }
}

bool parse_table(std::string_view text, std::vector<TableEntry> *entries, std::string *error) {
    // Old entries go first. After a failure the vector still holds the entries parsed before the
    // bad line, so use it only when the result is true.
    entries->clear();
    int number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        // Consumes the line and its newline before any continue below, so the loop always
        // advances; a last line without a newline consumes the rest.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line[0] == '#') continue;
        // A NUL would cut the text short wherever it is later handled as a C string.
        if (line.find('\0') != std::string_view::npos) {
            *error = std::to_string(number) + ": the line holds a NUL byte";
            return false;
        }

        // "label = query" when an equals sign comes before the first colon: a
        // label holds no colon, while a query text may hold an equals sign.
        TableEntry entry{std::string(line), std::string(line), number};
        const std::size_t eq = line.find('=');
        // "t = svc:a=b" has its first '=' before the colon and splits into label "t" and query
        // "svc:a=b", while "svc:a=b" stays whole. A line without a colon, such as "a = b", also
        // splits, since npos exceeds any position, and query_problem then refuses "b".
        if (eq != std::string_view::npos && eq < line.find(':')) {
            const std::string_view label = trim(line.substr(0, eq));
            const std::string_view query = trim(line.substr(eq + 1));
            if (label.empty()) {
                *error = std::to_string(number) + ": no label before '='";
                return false;
            }
            entry.label = label;
            entry.query = query;
        }
        if (std::string problem = query_problem(entry.query); !problem.empty()) {
            *error = std::to_string(number) + ": " + problem;
            return false;
        }
        entries->push_back(std::move(entry));
    }
    if (entries->empty()) {
        *error = "no query in the table";
        return false;
    }
    return true;
}

bool read_text_file(const char *path, std::size_t max_kib, std::string *text, std::string *error) {
    const bool from_stdin = std::strcmp(path, "-") == 0;
    const std::string where = from_stdin ? "<stdin>" : printable(path);
    std::FILE *file = from_stdin ? stdin : std::fopen(path, "rbe");
    if (file == nullptr) {
        *error = where + ": " + std::strerror(errno);
        return false;
    }
    const std::size_t max_bytes = max_kib << 10;
    text->clear();
    char buf[8192];
    std::size_t n;
    // The size is tested after each read, so at most one buffer beyond the limit is stored. A file
    // of exactly max_bytes passes; a longer one ends the loop above the limit and is refused below
    // without being read whole.
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0 && text->size() <= max_bytes)
        text->append(buf, n);
    const bool failed = std::ferror(file) != 0;
    // Saved before fclose, which may overwrite errno.
    const int read_errno = errno;
    // stdin belongs to the process and stays open.
    if (!from_stdin) std::fclose(file);
    if (failed) {
        *error = where + ": " + std::strerror(read_errno);
        return false;
    }
    if (text->size() > max_bytes) {
        *error = where + ": larger than " + std::to_string(max_kib) + " KiB";
        return false;
    }
    return true;
}

bool read_table(const char *path, std::vector<TableEntry> *entries, std::string *error) {
    std::string text;
    if (!read_text_file(path, kMaxTableBytes >> 10, &text, error)) return false;
    const std::string where = std::strcmp(path, "-") == 0 ? "<stdin>" : printable(path);
    std::string why;
    if (!parse_table(text, entries, &why)) {
        // "path:line: reason" as compilers write it; a reason without line as "path: reason".
        const bool has_line = !why.empty() && why[0] >= '0' && why[0] <= '9';
        *error = where + (has_line ? ":" : ": ") + why;
        return false;
    }
    return true;
}

std::string tick_setting_problem() {
    const char *text = std::getenv("KEL_TIMER_TICK_MS");
    if (text == nullptr || *text == '\0') return {};  // unset, as the platform reads it
    uint64_t tick = 0;
    // parse_uint enforces digits and the upper limit but lets 0 through, hence the separate test.
    if (!parse_uint(text, KEL_TIMER_TICK_MAX_MS, &tick) || tick == 0)
        return "KEL_TIMER_TICK_MS is '" + printable(text) +
               "': it must be a whole number of milliseconds from 1 to " +
               std::to_string(KEL_TIMER_TICK_MAX_MS);
    return {};
}

}  // namespace kel::tools
