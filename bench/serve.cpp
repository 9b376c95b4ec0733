// The service child: every endpoint the client side talks to, each on its own
// thread, in a process of its own. The parent drives it over two pipes.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "bare.h"
#include "bench.h"
#include "kel.h"
#include "kelhost.h"
#include "peers.h"

namespace kel::bench {

namespace {

constexpr int kReadyWaitMs = 20000;

std::mutex g_ready_mutex;
std::condition_variable g_ready_cv;
int g_ready = 0;

void mark_ready() {
    std::lock_guard<std::mutex> lock(g_ready_mutex);
    ++g_ready;
    g_ready_cv.notify_all();
}

std::atomic<unsigned long> g_queries[kMaxThreads];
// Null until a service thread stores its counter here, hence the check when reading. Bare and peer
// threads store none, so their allocations are not counted.
std::atomic<const std::atomic<unsigned long> *> g_malloc_counters[kMaxThreads];

// A pipe may take only part of the data, so the loop goes on where the last write stopped: after
// 10 of 24 bytes, the next write starts at offset 10 with 14 left.
void write_all(int fd, const void *data, std::size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die("write to pipe", errno);
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

// wait_ms limits each silence, not the whole transfer, as poll starts afresh for every piece. A
// read of 0 bytes means the other end is closed, which sets no errno, hence the 0 passed to die.
void read_all(int fd, void *data, std::size_t size, int wait_ms) {
    char *p = static_cast<char *>(data);
    while (size > 0) {
        pollfd pfd{fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) die("service child does not answer", 0);
        const ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die("service child ended", n < 0 ? errno : 0);
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

int serve_main(int argc, char **argv) {
    if (argc < 3) die("usage: --serve CONTROL_FD STATUS_FD BARE_DIR [--peers]", 0);
    const int control = std::atoi(argv[0]);
    const int status = std::atoi(argv[1]);
    const std::string bare_dir = argv[2];
    const bool peers = argc > 3 && std::strcmp(argv[3], "--peers") == 0;

    int expected = 0;
    for (int i = 0; i < kMaxThreads; ++i) {
        // The detached thread may hold bare_dir by reference because this function never returns;
        // it leaves through _exit. The index is copied, as the loop changes it.
        std::thread([&bare_dir, i] { bare_serve(bare_dir, i, mark_ready); }).detach();
        std::thread([i] {
            // Fetched on the service thread itself and stored before kel_serve starts, so the
            // counter is in place when the endpoint reports ready.
            g_malloc_counters[i] = thread_malloc_counter();
            kel_serve(i, mark_ready, &g_queries[i]);
        }).detach();
        expected += 2;
    }
    if (peers) expected += start_peer_services(bare_dir, mark_ready);
    {
        std::unique_lock<std::mutex> lock(g_ready_mutex);
        // The count must match exactly, so each endpoint has to call mark_ready once. Calls made
        // before this wait are not lost, as the predicate is tested first.
        if (!g_ready_cv.wait_for(lock, std::chrono::milliseconds(kReadyWaitMs),
                                 [&] { return g_ready == expected; }))
            die("service endpoints did not open", 0);
    }
    const char ok = 'R';
    write_all(status, &ok, 1);

    for (;;) {
        char command = 0;
        const ssize_t n = read(control, &command, 1);
        if (n < 0 && errno == EINTR) continue;
        // End of file means the parent closed its end or died, so the child does not outlive it.
        // _exit skips the destructors of statics that detached threads may still be using.
        if (n <= 0 || command == 'q') _exit(0);
        if (command == 's') {
            ServiceCounters c;
            for (int i = 0; i < kMaxThreads; ++i) {
                c.queries += g_queries[i].load(std::memory_order_relaxed);
                if (const auto *m = g_malloc_counters[i].load())
                    c.mallocs += m->load(std::memory_order_relaxed);
            }
            c.slab = kel_slab_allocations();
            write_all(status, &c, sizeof c);
        }
    }
}

Service start_service(const char *self, bool peers) {
    char pattern[] = "/tmp/kelbench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) die("mkdtemp", errno);
    Service service;
    service.runtime_dir = std::string(pattern) + "/run";
    service.bare_dir = std::string(pattern) + "/bare";
    if (mkdir(service.bare_dir.c_str(), 0700) != 0) die("mkdir", errno);
    // Both processes use the same private runtime directory.
    setenv("KEL_RUNTIME_DIR", service.runtime_dir.c_str(), 1);

    int control[2], status[2];
    // Close-on-exec drops the child's copies of the parent's ends; with control[1] still open in
    // the child, it would never see end of file there.
    if (pipe2(control, O_CLOEXEC) != 0 || pipe2(status, O_CLOEXEC) != 0) die("pipe", errno);
    const pid_t pid = fork();
    if (pid < 0) die("fork", errno);
    if (pid == 0) {
        // The child keeps its ends across exec.
        fcntl(control[0], F_SETFD, 0);
        fcntl(status[1], F_SETFD, 0);
        const std::string c = std::to_string(control[0]), s = std::to_string(status[1]);
        const char *args[] = {self,
                              "--serve",
                              c.c_str(),
                              s.c_str(),
                              service.bare_dir.c_str(),
                              peers ? "--peers" : nullptr,
                              nullptr};
        // The program's own path when it was started by one (so that tools that
        // follow exec, such as valgrind, see this program), else the running image.
        execv(std::strchr(self, '/') != nullptr ? self : "/proc/self/exe",
              const_cast<char **>(args));
        _exit(127);
    }
    close(control[0]);
    // If the parent kept this end open, a dead child would show up only as a timeout, not as end
    // of file.
    close(status[1]);
    service.pid = pid;
    service.control = control[1];
    service.status = status[0];
    char ok = 0;
    read_all(service.status, &ok, 1, kReadyWaitMs);
    if (ok != 'R') die("service child failed to start", 0);
    return service;
}

// Request and answer pair up by order alone, so calls for one service must not overlap.
ServiceCounters service_counters(const Service &service) {
    const char command = 's';
    write_all(service.control, &command, 1);
    ServiceCounters c;
    read_all(service.status, &c, sizeof c, kReadyWaitMs);
    return c;
}

void stop_service(Service &service) {
    if (service.pid > 0) {
        const char command = 'q';
        write_all(service.control, &command, 1);
        int wstatus = 0;
        waitpid(service.pid, &wstatus, 0);
        service.pid = -1;
    }
    if (service.control >= 0) close(service.control);
    if (service.status >= 0) close(service.status);
    service.control = service.status = -1;
    std::error_code ignored;
    // The parent of bare_dir is the mkdtemp directory, so the runtime directory goes too. This
    // follows waitpid so that the child can no longer create files there.
    std::filesystem::remove_all(std::filesystem::path(service.bare_dir).parent_path(), ignored);
}

}  // namespace kel::bench
