// Shared pieces of the reliability tests: a private runtime directory, running
// the calling thread's loop against a deadline, a scripted service in a child
// process, and capture of query completions.
#ifndef KEL_TESTS_RELIABILITY_REL_SUPPORT_H
#define KEL_TESTS_RELIABILITY_REL_SUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kelhost.h"
#include "kelquery.h"

namespace rel {

using namespace std::chrono_literals;

// Points the platform at a fresh directory of its own (KEL_RUNTIME_DIR) and
// removes it at exit. Call from main(), before anything touches the platform.
void use_private_runtime_dir();
const std::string &runtime_dir();

// Length of one timeout of the library (25 ticks) with the tick in force.
std::chrono::milliseconds query_timeout();

// Runs the calling thread's loop until done() holds or limit has passed; false
// at the deadline or when the loop fails. With a slice, the loop waits at most
// that long at a time, for conditions that no event of the loop signals.
bool run_until(const std::function<bool()> &done, std::chrono::milliseconds limit,
               std::chrono::milliseconds slice = std::chrono::milliseconds(0));

// Dispatches whatever is ready now on the calling thread's loop, until nothing is.
void drain();

// A scripted service in a child process, on a thread of its own there (so that
// it shares no per-thread platform state with the test). Its answers by query text:
//   "echo T"          one value T (state 1)
//   "parts P K"       P parts of K values "p<i>.v<j>"; every part but the last has state 3
//   "silent"          no answer
//   "die-after-more"  one part with state 3, then the process ends
//   "die"             the process ends without answering
//   "big N"           one value of N bytes ('a' + i % 26), split by the platform as needed
//   anything else     one value "<generation>:<query text>"
// With die_on_query N > 0 the process ends, unanswered, on its Nth query.
class ServiceProcess {
   public:
    ServiceProcess() = default;
    ServiceProcess(const ServiceProcess &) = delete;
    ServiceProcess &operator=(const ServiceProcess &) = delete;
    ~ServiceProcess() { stop(); }

    // Starts the child and waits until its endpoint is open. False on failure.
    // Children are started from one thread at a time: a child forked meanwhile
    // would hold another child's exit pipe open.
    bool start(const std::string &name, int generation = 1, int die_on_query = 0);
    // Ends the child (SIGKILL) and reaps it. Harmless when it is not running.
    void stop();
    // True once the child has ended by itself (reaped here).
    bool exited();
    // Waits until the child has ended by itself; false when it has not at the deadline.
    bool wait_exit(std::chrono::milliseconds limit);
    pid_t pid() const { return pid_; }

   private:
    void close_exit_fd();

    pid_t pid_ = -1;
    int exit_fd_ = -1;  // read end of the pipe whose write end only the child holds
};

// What one query brought: the number of completion calls, whether the last was
// NULL, and the values it carried (state, content).
struct Outcome {
    int calls = 0;
    bool null = false;
    std::vector<std::pair<int, std::string>> values;
};

// QueryAsyncCallback that records into the calling thread's current Outcome.
void capture(QueryValue *values);
// Sets the Outcome that capture() records into on this thread.
void capture_into(Outcome *outcome);

// Sends query with the calling thread attached (QueryAsyncInit(capture) first),
// runs the loop until its completion or limit, and returns what came. rc is the
// result of QueryAsync (or of QueryAsyncInit when that failed).
struct QueryResult {
    int rc = 0;
    Outcome outcome;
};
QueryResult query_once(const char *query, std::chrono::milliseconds limit);

// Resident set size of this process in bytes (/proc/self/statm).
long resident_bytes();

}  // namespace rel

#endif
