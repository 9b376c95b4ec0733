// The two modes of the kelquery command: one-shot queries and the table watch.
#ifndef KEL_TOOLS_KELQUERY_CLI_H
#define KEL_TOOLS_KELQUERY_CLI_H

#include <cstdint>

namespace kel::tools {

// Exit codes of kelquery.
constexpr int kExitOk = 0;
constexpr int kExitNoValue = 1;  // a reply was empty, had no usable value, or timed out
constexpr int kExitUsage = 2;    // bad command line or table file
constexpr int kExitNotSent = 3;  // a query could not be sent
// A signal ends either mode with 128 + its number, as a shell reports a
// program the signal ended, after the tool has released what it holds.
constexpr int kExitSignalBase = 128;

struct Settings {
    bool json = false;
    bool watch = false;
    bool plain = false;            // --watch: lines even on a terminal
    double interval = 2.0;         // --watch: seconds from the start of one run to the next
    uint64_t count = 0;            // --watch: number of runs, 0 for no limit
    const char *record = nullptr;  // --record: the answer file to write
};

class SignalWatch;

// What both modes need first: a usable runtime directory and the signal watch
// open. 0, or the exit code after a one-line reason on stderr.
int start_session(SignalWatch *signals);

// Sends each of queries[0..count) in turn and prints its reply.
int run_queries(const Settings &settings, char **queries, int count);

// Refreshes the table file at path until settings.count runs are done or a
// signal comes.
int run_watch(const Settings &settings, const char *path);

// Sends the queries (or, with --watch, the table's queries every interval)
// and writes their replies part by part to settings.record (record.cpp).
int run_record(const Settings &settings, char **operands, int count);

}  // namespace kel::tools

#endif
