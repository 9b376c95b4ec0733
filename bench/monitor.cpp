// A contender with a traffic monitor attached: a child process (this
// executable again, as --monitor-sink) that attaches a monitor to the
// service's runtime directory and takes and drops every copy, as
// kelquery --monitor does before printing.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bench.h"
#include "kelhost.h"
#include "monitor_sink.h"

namespace kel::bench {
namespace {

// Runs inner's work with a monitor attached for the whole round.
class MonitoredWorker final : public Worker {
   public:
    MonitoredWorker(std::unique_ptr<Worker> inner, const char *self)
        : inner_(std::move(inner)), self_(self) {}

    void setup() override {
        start_sink();
        inner_->setup();
        // Endpoints that started while no monitor had ever run in the
        // directory look for its file at most once a second, at a datagram:
        // the first round warms up until both ends surely copy.
        static bool warmed = false;
        if (!warmed) {
            inner_->run(now_ns() + 1'500'000'000);
            warmed = true;
        }
    }
    double run(std::int64_t deadline) override { return inner_->run(deadline); }
    void teardown() override {
        inner_->teardown();
        stop_sink();
    }

   private:
    void start_sink() {
        int ready[2], control[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(control, O_CLOEXEC) != 0) die("pipe", errno);
        pid_ = fork();
        if (pid_ < 0) die("fork", errno);
        if (pid_ == 0) {
            dup2(control[0], 3);
            dup2(ready[1], 4);
            const char *args[] = {self_, "--monitor-sink", nullptr};
            execv(self_, const_cast<char **>(args));
            _exit(127);
        }
        close(ready[1]);
        close(control[0]);
        control_ = control[1];
        char byte = 0;
        if (read(ready[0], &byte, 1) != 1 || byte != 'r') die("the monitor did not attach", 0);
        close(ready[0]);
    }
    void stop_sink() {
        close(control_);  // the sink ends when its control pipe closes
        int status = 0;
        waitpid(pid_, &status, 0);
    }

    std::unique_ptr<Worker> inner_;
    const char *self_;
    pid_t pid_ = -1;
    int control_ = -1;
};

}  // namespace

WorkerFn with_monitor(WorkerFn inner, const char *self) {
    return [inner = std::move(inner), self](int index) -> std::unique_ptr<Worker> {
        return std::make_unique<MonitoredWorker>(inner(index), self);
    };
}

int monitor_sink_main() {
    kel_monitor *monitor = nullptr;
    if (const int opened = kel_monitor_open(&monitor); opened < 0) die("kel_monitor_open", -opened);
    if (write(4, "r", 1) != 1) die("write", errno);
    close(4);
    pollfd fds[2] = {{kel_monitor_fd(monitor), POLLIN, 0}, {3, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR) die("poll", errno);
        if (fds[1].revents != 0) break;
        kel_monitor_copy copy;
        while (kel_monitor_read(monitor, &copy) == 1) {
        }
    }
    kel_monitor_close(monitor);
    return 0;
}

}  // namespace kel::bench
