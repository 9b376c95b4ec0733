/*
 * Builds the surroundings of a test: a directory named in the environment, a loop pumped against
 * deadlines, a service program run by fork and exec, and a socket for hand-made datagrams. The
 * service is steered through its standard streams: a "ready" line ends start(), closing its input
 * asks it to leave, and end of file on its output lets wait_exit() reap it. A RuntimeDir has to be
 * made before the service starts, because the child inherits the variable as it is at that moment.
 */
#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "kelquery.h"

namespace kel::test {

std::chrono::milliseconds query_timeout() {
    // A tick of 40 ms and 25 timeout ticks would give 1000 ms.
    return std::chrono::milliseconds(long{KELQUERY_TIMEOUT_TICKS} * kel_timer_tick_ms());
}

long elapsed_ms(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

bool run_until(const std::function<bool()> &done, std::chrono::milliseconds limit,
               std::chrono::milliseconds slice) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // With 500 ms left and a slice of 20, the loop returns after about 21 ms and done() is
        // asked again; a slice of 0 leaves the wait uncut.
        if (slice.count() > 0 && slice < left) left = slice;
        // One more millisecond, so that a wait cut to whole milliseconds does not
        // end just short of the deadline.
        if (kel_loop_run_once(static_cast<int>(left.count()) + 1) < 0) return false;
    }
    return true;
}

void run_ready() {
    // The cap on turns ends this even when handlers keep producing new work.
    for (int i = 0; i < 100000 && kel_loop_run_once(0) > 0; ++i) {
    }
}

RuntimeDir::RuntimeDir() {
    // Inside the directory in force, if any, so that nothing a test makes next
    // to its directory can meet what other programs leave in /tmp.
    const char *outer = std::getenv("KEL_RUNTIME_DIR");
    if (outer == nullptr || *outer == '\0') outer = std::getenv("TMPDIR");
    const std::string pattern =
        std::string(outer != nullptr && *outer != '\0' ? outer : "/tmp") + "/kel-test-XXXXXX";
    // mkdtemp writes the final name into its argument, so it gets a writable copy with its own
    // terminating NUL.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
    // Copied before setenv, which may invalidate what getenv returned. The flag tells a variable
    // that was set but empty from one that was not set, so the destructor can restore either.
    if (const char *previous = std::getenv("KEL_RUNTIME_DIR")) {
        previous_ = previous;
        had_previous_ = true;
    }
    ::setenv("KEL_RUNTIME_DIR", path_.c_str(), 1);
}

RuntimeDir::~RuntimeDir() {
    // Nested directories have to end in reverse order of creation, or the variable would be left
    // naming a removed one.
    remove_tree(path_);
    if (had_previous_) {
        ::setenv("KEL_RUNTIME_DIR", previous_.c_str(), 1);
    } else {
        ::unsetenv("KEL_RUNTIME_DIR");
    }
}

void remove_tree(const std::string &path) {
    struct stat st {};
    // A path that does not exist is not an error. lstat describes a link itself, so a link to a
    // directory takes the unlink branch.
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        ::chmod(path.c_str(), 0700);
        // The mode was widened just before, so that a directory a test had closed to its owner can
        // still be listed and emptied.
        if (DIR *dir = ::opendir(path.c_str())) {
            while (dirent *entry = ::readdir(dir)) {
                if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                    continue;
                remove_tree(path + "/" + entry->d_name);
            }
            ::closedir(dir);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

bool exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

sockaddr_un unix_address(const std::string &path, socklen_t *ret_len) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The NUL is copied when it fits: "/tmp/a" takes 7 bytes here and in the length. A path that
    // fills the field or exceeds it is cut to the field's size, without a NUL.
    std::memcpy(a.sun_path, path.c_str(), std::min(path.size() + 1, sizeof a.sun_path));
    *ret_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                      std::min(path.size() + 1, sizeof a.sun_path));
    return a;
}

bool ServiceProcess::start(const std::string &name, int generation, int die_on_query) {
    stop();
    // Forgets the previous run, so that a failed start does not report an old exit status.
    status_ = -1;
    // The command: the emulator of a cross build (if any), then the service.
    std::vector<std::string> words;
    std::istringstream emulator(KEL_TEST_EMULATOR);
    for (std::string word; emulator >> word;) words.push_back(word);
    words.push_back(KEL_TEST_SERVICE);
    words.push_back(name);
    words.push_back(std::to_string(generation));
    words.push_back(std::to_string(die_on_query));
    std::vector<char *> argv;
    // The pointers lead into words, which must not change from here on. The array is built before
    // the fork because allocating memory in the child is not async-signal-safe.
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]), ::close(in[1]);
        return false;
    }
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {  // only async-signal-safe calls from here to exec
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // Stored before the result of fork is checked, so that close_pipes() can release them in the
    // failure case.
    input_ = in[1];
    output_ = out[0];
    if (pid_ < 0) {
        close_pipes();
        return false;
    }

    // Wait for "ready" (the service writes it once bound).
    std::string got;
    const auto start = std::chrono::steady_clock::now();
    while (got.find('\n') == std::string::npos) {
        const long left = kPatienceMs - elapsed_ms(start);
        if (left <= 0) break;
        pollfd p{output_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[64];
        const ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n <= 0) break;  // the service ended before it was ready
        // The line may arrive in pieces, such as "rea" and then "dy" with the newline, so it is
        // gathered until a newline shows up.
        got.append(buffer, static_cast<std::size_t>(n));
    }
    if (got.rfind("ready\n", 0) == 0) return true;
    stop();
    return false;
}

void ServiceProcess::close_pipes() {
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    input_ = output_ = -1;
}

void ServiceProcess::reap(bool block) {
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (waited < 0 && errno == EINTR);
    if (waited == 0) return;  // still running
    // An exit with code 3 is kept as 3; death by a signal or a failed waitpid becomes -1.
    status_ = waited == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Cleared even after an error, so that no later call waits for this pid again.
    pid_ = -1;
    close_pipes();
}

int ServiceProcess::stop() {
    // Already reaped or never started: the remembered status is the answer, so repeated calls
    // agree.
    if (pid_ <= 0) return status_;
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (!wait_exit(kPatience)) {
        ::kill(pid_, SIGKILL);
        reap(true);
        // Set after the reap, because the service may have exited with a status of its own just
        // before the signal; having to kill it still counts as -1.
        status_ = -1;
    }
    return status_;
}

bool ServiceProcess::exited() {
    if (pid_ > 0) reap(false);
    return pid_ <= 0;
}

bool ServiceProcess::wait_exit(std::chrono::milliseconds limit) {
    // Its stdout reaches end of file when it has exited.
    const auto start = std::chrono::steady_clock::now();
    while (pid_ > 0 && output_ >= 0) {
        const long left = static_cast<long>(limit.count()) - elapsed_ms(start);
        if (left <= 0) return false;
        pollfd p{output_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
        char buffer[64];
        // Other output is read and thrown away, since end of file only shows once the pipe is
        // empty.
        if (p.revents != 0 && ::read(output_, buffer, sizeof buffer) == 0) {
            ::close(output_);
            // Ends the loop, and keeps close_pipes() from closing the same number twice.
            output_ = -1;
        }
    }
    // Blocking, as the output can close a moment before the process can be reaped.
    if (pid_ > 0) reap(true);
    return true;
}

RawSender::RawSender() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

RawSender::~RawSender() {
    if (fd_ >= 0) ::close(fd_);
}

int RawSender::send(const std::string &path, const std::string &bytes, int fd_to_pass) {
    // Refuses a path that leaves no room for the NUL, which unix_address() would cut: with the 108
    // bytes of Linux, 107 characters is the longest accepted.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) return -ENAMETOOLONG;
    socklen_t length = 0;
    sockaddr_un addr = unix_address(path, &length);
    iovec iov{const_cast<char *>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_name = &addr;
    msg.msg_namelen = length;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};  // padding too: it is sent
    if (fd_to_pass >= 0) {
        msg.msg_control = control;
        // Set before CMSG_FIRSTHDR, which returns NULL when the length is too small for a header.
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd_to_pass, sizeof(int));
    }
    // A full receiver gives -EAGAIN instead of blocking the test. A passed descriptor is
    // duplicated for the receiver; the caller still has to close its own.
    return ::sendmsg(fd_, &msg, MSG_DONTWAIT) >= 0 ? 0 : -errno;
}

long resident_bytes() {
    long pages_total = 0;
    long pages_resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    const int n = std::fscanf(f, "%ld %ld", &pages_total, &pages_resident);
    std::fclose(f);
    return n == 2 ? pages_resident * ::sysconf(_SC_PAGESIZE) : -1;
}

}  // namespace kel::test
