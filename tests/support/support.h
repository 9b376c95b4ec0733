// What the tests on the host platform share: a private runtime directory,
// running the thread's loop against a deadline, the scripted test service in
// another process, raw datagram sockets for playing a peer, and capture of
// query completions (query_support.h).
#ifndef KEL_TESTS_SUPPORT_SUPPORT_H
#define KEL_TESTS_SUPPORT_SUPPORT_H

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <functional>
#include <string>

#include "kelhost.h"

namespace kel::test {

using namespace std::chrono_literals;

// Generous bound for anything that should happen "soon": only a broken build
// waits this long.
constexpr int kPatienceMs = 30000;
constexpr std::chrono::milliseconds kPatience{kPatienceMs};

// Length of the library's timeout with the tick in force.
std::chrono::milliseconds query_timeout();

// Runs the calling thread's loop until done() holds or limit has passed; false
// at the deadline or when the loop fails. With a slice, the loop waits at most
// that long at a time, for conditions that no event of the loop signals.
bool run_until(const std::function<bool()> &done, std::chrono::milliseconds limit = kPatience,
               std::chrono::milliseconds slice = 0ms);

// Runs the loop without waiting until nothing is ready any more.
void run_ready();

// Milliseconds elapsed since start on the monotonic clock.
long elapsed_ms(std::chrono::steady_clock::time_point start);

// A fresh directory from mkdtemp inside $KEL_RUNTIME_DIR (else $TMPDIR, else
// /tmp), removed with its contents at the end; KEL_RUNTIME_DIR points at it
// while it lives and at what it pointed at before afterwards. The test main
// makes one for the whole program; a test may make its own inside it.
class RuntimeDir {
   public:
    RuntimeDir();
    ~RuntimeDir();
    RuntimeDir(const RuntimeDir &) = delete;
    RuntimeDir &operator=(const RuntimeDir &) = delete;

    const std::string &path() const { return path_; }
    std::string socket(const std::string &name) const { return path_ + "/" + name; }

   private:
    std::string path_;
    std::string previous_;
    bool had_previous_ = false;
};

// Removes path and, for a directory, everything below it. Symbolic links are
// removed, never followed.
void remove_tree(const std::string &path);

// Whether path exists (without following a final symbolic link).
bool exists(const std::string &path);

// The address of the socket at path, and its length in *ret_len.
sockaddr_un unix_address(const std::string &path, socklen_t *ret_len);

// The test service (tests/support/test_service.cpp) in a child process, bound
// as name in the current KEL_RUNTIME_DIR. Its answers, by query text (the first
// word selects, the rest is the argument):
//   echo TEXT         one value: TEXT
//   tag TEXT          one value "<generation>:TEXT"
//   count N           N values "1".."N" in one answer (split into parts)
//   bulk N SIZE       N values of SIZE bytes, "<i>:" padded with 'x'
//   big N             one value of N bytes ('a' + i % 26)
//   parts P K         P answers of K values "p<i>.v<j>" (from 0), only the last final
//   none              a final part without values
//   silent            no answer
//   hold              no answer now; kept for "release"
//   release           answers the held queries with "late", then this one with "released"
//   wrongid TEXT      "wrong" to another transaction id, then TEXT to the right one
//   onlywrongid       only the answer to another transaction id
//   barrier N TEXT    held until N barrier queries arrived, then each gets its TEXT
//   set KEY VALUE     stores VALUE, answers "ok"
//   get KEY           the stored value, or state -1 "unknown key"
//   die-after-more    one part that more parts follow, then the process ends
//   die               the process ends without answering
//   anything else     state -1 "unknown query"
class ServiceProcess {
   public:
    ServiceProcess() = default;
    ~ServiceProcess() { stop(); }
    ServiceProcess(const ServiceProcess &) = delete;
    ServiceProcess &operator=(const ServiceProcess &) = delete;

    // Starts the service (stopping a running one first) and waits until it is
    // bound. generation tags the "tag" answers; with die_on_query N > 0 the
    // process ends, unanswered, on its Nth query. False when it did not get ready.
    bool start(const std::string &name, int generation = 1, int die_on_query = 0);
    // Closes the service's input, which makes it close its endpoint and exit, and
    // waits for it. Its exit status: 0 when it ended cleanly with every reply sent
    // and no allocator block alive; -1 when it had to be killed, ended by a
    // signal or was never started.
    int stop();
    // True once the service has ended by itself (reaped here).
    bool exited();
    // Waits until the service has ended by itself; false when it has not by then.
    bool wait_exit(std::chrono::milliseconds limit);
    pid_t pid() const { return pid_; }

   private:
    void reap(bool block);
    void close_pipes();

    pid_t pid_ = -1;
    int input_ = -1;   // the service's stdin: closing it ends the service
    int output_ = -1;  // the service's stdout: "ready" once bound, end of file at exit
    int status_ = -1;  // exit status once reaped
};

// An unbound datagram socket for sending raw bytes to an endpoint.
class RawSender {
   public:
    RawSender();
    ~RawSender();
    RawSender(const RawSender &) = delete;
    RawSender &operator=(const RawSender &) = delete;

    // sendto path; 0 or -errno.
    int send(const std::string &path, const std::string &bytes, int fd_to_pass = -1);
    int fd() const { return fd_; }

   private:
    int fd_;
};

// Resident set size of this process in bytes (/proc/self/statm), or -1.
long resident_bytes();

}  // namespace kel::test

#endif
