// Support for tests on the host platform: a private runtime directory per test,
// waiting on the thread's loop against a deadline, the test service in another
// process, and raw datagram sockets for playing a peer.
#ifndef KEL_TESTS_E2E_SUPPORT_H
#define KEL_TESTS_E2E_SUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "kelhost.h"

namespace kel::test {

// Generous bound for anything that should happen "soon": only a broken build
// waits this long.
constexpr int kPatienceMs = 30000;

// Runs the calling thread's loop until done() holds or timeout_ms passed.
// Returns done().
bool run_until(const std::function<bool()> &done, int timeout_ms = kPatienceMs);

// Runs the loop without waiting until nothing is ready any more.
void run_ready();

// A fresh directory from mkdtemp under $TMPDIR (or /tmp), removed with its
// contents at the end; KEL_RUNTIME_DIR points at it while it lives.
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
};

// Removes path and, for a directory, everything below it. Symbolic links are
// removed, never followed.
void remove_tree(const std::string &path);

// Whether path exists (without following a final symbolic link).
bool exists(const std::string &path);

// The test service (tests/e2e/e2e_service.cpp) in a child process, bound as
// name in the current KEL_RUNTIME_DIR. The constructor returns once it is
// ready; stop() closes its input, which makes it close its endpoint and exit.
class ServiceProcess {
   public:
    explicit ServiceProcess(const std::string &name);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess &) = delete;
    ServiceProcess &operator=(const ServiceProcess &) = delete;

    bool ready() const { return ready_; }
    // Ends the service and returns its exit status (0: clean, nothing leaked),
    // or -1 when it did not end in time.
    int stop();

   private:
    pid_t pid_ = -1;
    int input_ = -1;   // the service's stdin: closing it ends the service
    int output_ = -1;  // the service's stdout: "ready" when it is bound
    bool ready_ = false;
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

// Milliseconds elapsed since start on the monotonic clock.
long elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace kel::test

#endif
