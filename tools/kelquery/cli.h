// The modes of the kelquery command: one-shot queries, the table watch, the
// list of endpoints and the wait for a service. main.cpp parses the command
// line into Settings and hands them to the mode's function.
#ifndef KEL_TOOLS_KELQUERY_CLI_H
#define KEL_TOOLS_KELQUERY_CLI_H

#include <cstdint>
#include <string>

namespace kel::tools {

// Exit codes of kelquery.
constexpr int kExitOk = 0;
constexpr int kExitNoValue = 1;  // no usable value, a timeout, or --wait ran out of time
constexpr int kExitUsage = 2;    // bad command line, table file or setting
constexpr int kExitNotSent = 3;  // a query could not be sent
// A signal ends every mode with 128 + its number, as a shell reports a
// program the signal ended, after the tool has released what it holds.
constexpr int kExitSignalBase = 128;

enum class Mode { kQuery, kWatch, kList, kWait };

struct Settings {
    Mode mode = Mode::kQuery;
    bool json = false;
    bool quiet = false;     // one-shot: values only, no messages; the exit code tells
    bool no_label = false;  // one-shot: no "QUERY<TAB>" before values, even for several queries
    bool plain = false;     // --watch: lines even on a terminal
    double interval = 2.0;  // --watch: seconds from the start of one run to the next
    uint64_t count = 0;     // --watch: number of runs, 0 for no limit
    double timeout = 0;     // --timeout in seconds, 0 when not given
    std::string wait_for;   // --wait: the service's name
    const char *record = nullptr;  // --record: the answer file to write
    bool monitor = false;          // --monitor
};

class SignalWatch;

// What every mode that talks to services needs first: a usable runtime
// directory and the signal watch open. 0, or the exit code after a one-line
// reason on stderr.
int start_session(SignalWatch *signals);

// Sends each of queries[0..count) in turn and prints its reply.
int run_queries(const Settings &settings, char **queries, int count);

// Refreshes the table file at path until settings.count runs are done or a
// signal comes.
int run_watch(const Settings &settings, const char *path);

// Sends the queries (or, with --watch, the table's queries every interval)
// and writes their replies part by part to settings.record (record.cpp).
int run_record(const Settings &settings, char **operands, int count);

// Lists the endpoints of the runtime directory.
int run_list(const Settings &settings);

// Waits until settings.wait_for answers a query, at most settings.timeout
// seconds.
int run_wait(const Settings &settings);
// Shows the traffic to and from services[0..count) (all when count is 0)
// until a signal comes (monitor.cpp).
int run_monitor(const Settings &settings, char **services, int count);

}  // namespace kel::tools

#endif
