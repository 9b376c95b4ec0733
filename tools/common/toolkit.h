// Helpers shared by the command-line tools: number and option parsing, text
// for terminals and JSON, the table file of kelquery --watch, and a signal
// watch on the host event loop.
#ifndef KEL_TOOLS_TOOLKIT_H
#define KEL_TOOLS_TOOLKIT_H

#include <getopt.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kel::tools {

// ---- Options ----

// One command-line option: what getopt_long needs and what --help shows.
struct OptionSpec {
    const char *name;  // long name, without the dashes
    int has_arg;       // no_argument or required_argument
    int key;           // short letter, also the value getopt_long returns
    const char *arg;   // name of the argument in --help, or nullptr
    const char *help;  // one line of --help
};

// getopt_long's view of a table of options: the long options (ended by a zero
// entry) and the short option string (starting with ':' so that a missing
// argument is told apart from an unknown option).
struct GetoptTable {
    std::vector<option> longs;
    std::string shorts;
};
GetoptTable make_getopt_table(const OptionSpec *specs, std::size_t count);

// The option lines of --help, two columns, each line under 80 columns.
std::string format_option_help(const OptionSpec *specs, std::size_t count);

// The one-line reason for getopt_long's result '?' or ':' at argv[optind - 1].
std::string option_error(int result, int argc, char **argv);

// ---- Numbers ----

// A decimal number made of digits only (no sign, no blanks), at most max.
bool parse_uint(std::string_view text, uint64_t max, uint64_t *ret);

// A positive, finite number of seconds such as "2" or "0.25", at most max.
bool parse_seconds(const char *text, double max, double *ret);

// ---- Text ----

// Appends text to out as a JSON string, quotes included. Control characters
// are escaped; bytes that are not UTF-8 become U+FFFD, so the output is always
// valid JSON.
void append_json_string(std::string *out, std::string_view text);

// A copy of text that is safe to print on a terminal and keeps one entry on
// one line: control characters become \n, \t, \r or \xHH, bytes that are
// not UTF-8 become \xHH and the backslash itself becomes \\, so that every
// escaped text reads back to one original. Valid multi-byte characters stay
// as they are.
std::string printable(std::string_view text);

// Whether text is well-formed UTF-8 (what append_json_string keeps unchanged).
bool is_utf8(std::string_view text);

// text in standard base64 (RFC 4648, with padding).
std::string base64(std::string_view text);

// ---- Files ----

// Reads the whole file at path ("-": standard input) into *text, at most
// max_kib KiB. On failure *error says why, starting with the path
// ("<stdin>" for "-").
bool read_text_file(const char *path, std::size_t max_kib, std::string *text, std::string *error);

// ---- Queries and the table file ----

// The longest query text the tools send, counted as the wire carries it
// (a backslash or newline takes 2 bytes, another control byte 4): with the
// longest names and transaction id it still fits one datagram.
constexpr std::size_t kMaxQueryBytes = 65000;

// Why name cannot name an endpoint in the runtime directory (empty, "." or
// "..", a byte that is not allowed and which, or longer than the directory
// leaves room for, with the limit in bytes), or an empty string when it can.
std::string name_problem(std::string_view name);

// Why query cannot be sent as "addressee:query text" (no colon, no addressee,
// an addressee that cannot name a service, a query text too long), or an
// empty string when it can. An empty query text ("a:") is a query like any
// other: the service decides what it means.
std::string query_problem(std::string_view query);

// The addressee of a query, the text before its first colon.
std::string_view query_addressee(std::string_view query);

// One line for a failed send (a negative result of QueryAsync or
// query_webvars) of a query to addressee.
std::string send_failure_reason(int result, std::string_view addressee);

struct TableEntry {
    std::string label;  // what the table shows; the query itself when no label was given
    std::string query;  // "addressee:query text"
    int line;           // line number in the file, from 1
};

// Parses the text of a table: one query per line, "label = query" allowed,
// blank lines and lines starting with '#' ignored, blanks around labels and
// queries trimmed. On failure stores "LINE: reason" in *error (with the line
// number) and returns false. A table without any query is a failure too.
bool parse_table(std::string_view text, std::vector<TableEntry> *entries, std::string *error);

// Reads and parses the table file at path ("-": standard input); errors start
// with the path.
bool read_table(const char *path, std::vector<TableEntry> *entries, std::string *error);

// ---- Settings shared by the tools ----

// Why $KEL_TIMER_TICK_MS cannot be used (not a whole number of milliseconds
// from 1 to KEL_TIMER_TICK_MAX_MS), or an empty string when it is unset or
// good. Every tool checks it before its first use of the platform, which would
// otherwise fall back to the default tick without a word.
std::string tick_setting_problem();

// ---- Signals ----

// SIGINT, SIGTERM and SIGHUP as events of the calling thread's host loop:
// while a SignalWatch is open, the three signals are blocked and read from a
// signalfd, interrupted() turns true and kel_loop_stop() is called. SIGHUP
// stays ignored when it was ignored on start, as under nohup.
class SignalWatch final {
   public:
    SignalWatch() = default;
    SignalWatch(const SignalWatch &) = delete;
    SignalWatch &operator=(const SignalWatch &) = delete;
    ~SignalWatch();

    // 0, or -errno when the signals could not be put on the loop.
    int open();
    bool interrupted() const { return signal_ != 0; }
    int signal() const { return signal_; }

   private:
    static void on_readable(int fd, uint32_t events, void *context);

    int fd_ = -1;
    int signal_ = 0;
    sigset_t old_mask_{};
};

// Flushes stdout. false when its output was lost: a closed pipe (quietly, as
// when the reader was "head") or a write error (with a line on stderr from
// the tool named). SIGPIPE must be ignored for a closed pipe to show here.
bool flush_stdout(const char *tool);

// Milliseconds of CLOCK_MONOTONIC.
int64_t monotonic_ms();

}  // namespace kel::tools

#endif
