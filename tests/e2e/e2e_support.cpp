/*
 * Gives a test the surroundings it needs and tears them down again. RuntimeDir makes a new
 * directory and exports it, so platform calls made while it lives resolve names there;
 * ServiceProcess then starts a child that inherits that variable, which is why the directory must
 * exist first and outlive the child. The child is steered through two pipes: a line on its stdout
 * reports that it is bound, and closing its stdin asks it to end. RawSender bypasses the platform
 * and writes datagrams straight to a socket path. Waits are cut off by a deadline measured with
 * elapsed_ms.
 */
#include "e2e_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kel::test {

long elapsed_ms(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

// The condition is tested before the time, so one that already holds gives true even with a
// timeout of 0. Each round may wait only for what is left: 100 ms into a 30000 ms limit, the loop
// gets 29900. A loop error ends the wait as false.
bool run_until(const std::function<bool()> &done, int timeout_ms) {
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
        const long left = timeout_ms - elapsed_ms(start);
        if (left <= 0) return false;
        if (kel_loop_run_once(static_cast<int>(left)) < 0) return false;
    }
    return true;
}

void run_ready() {
    // The cap matters because a handler that leaves its data unread keeps its descriptor ready,
    // and the loop would then report work for ever.
    for (int i = 0; i < 100000 && kel_loop_run_once(0) > 0; ++i) {
    }
}

RuntimeDir::RuntimeDir() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kel-e2e-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable, terminated
    // copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
    ::setenv("KEL_RUNTIME_DIR", path_.c_str(), 1);
}

RuntimeDir::~RuntimeDir() {
    remove_tree(path_);
    ::unsetenv("KEL_RUNTIME_DIR");
}

void remove_tree(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    // lstat reports a link as a link, so a link to a directory goes to unlink. A real directory
    // first gets mode 0700, since a test may have left it unreadable, and must be emptied before
    // rmdir can succeed.
    if (S_ISDIR(st.st_mode)) {
        ::chmod(path.c_str(), 0700);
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

ServiceProcess::ServiceProcess(const std::string &name) {
    // The command: the emulator of a cross build (if any), then the service.
    std::vector<std::string> words;
    std::istringstream emulator(KEL_E2E_EMULATOR);
    for (std::string word; emulator >> word;) words.push_back(word);
    words.push_back(KEL_E2E_SERVICE);
    words.push_back(name);
    std::vector<char *> argv;
    // argv points into the strings of words, so words must not change after this. It is built
    // before the fork because the child may not allocate.
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    // The dup2 copies on 0 and 1 lose the close-on-exec flag while the originals keep it. Without
    // the flag the child would hold the write end of its own stdin and never see it close.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]), ::close(in[1]);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {  // only async-signal-safe calls from here to exec
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // Stored before the fork result is checked, so the destructor closes both ends even when there
    // is no child.
    input_ = in[1];
    output_ = out[0];
    if (pid_ < 0) return;

    // Wait for "ready" (the service writes it once bound).
    std::string got;
    const auto start = std::chrono::steady_clock::now();
    while (got.find('\n') == std::string::npos) {
        const long left = kPatienceMs - elapsed_ms(start);
        if (left <= 0) return;
        pollfd p{output_, POLLIN, 0};
        // Timeouts and interrupted polls both go back to the deadline check.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[64];
        const ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n <= 0) return;  // the service ended before it was ready
        got.append(buffer, static_cast<std::size_t>(n));
    }
    ready_ = got.rfind("ready\n", 0) == 0;
}

int ServiceProcess::stop() {
    if (pid_ <= 0) return -1;
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    // Its stdout reaches end of file when it has exited.
    const auto start = std::chrono::steady_clock::now();
    while (output_ >= 0) {
        const long left = kPatienceMs - elapsed_ms(start);
        if (left <= 0) break;
        pollfd p{output_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
        char buffer[64];
        if (::read(output_, buffer, sizeof buffer) == 0) {
            ::close(output_);
            output_ = -1;
        }
    }
    int status = 0;
    // An output still open here means that the deadline passed or poll failed. The kill keeps
    // waitpid from blocking, and the child is reaped in either case.
    if (output_ >= 0) ::kill(pid_, SIGKILL);
    const pid_t waited = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (output_ >= 0) {
        ::close(output_);
        output_ = -1;
        return -1;
    }
    if (waited < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

ServiceProcess::~ServiceProcess() {
    if (pid_ > 0) stop();
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
}

RawSender::RawSender() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

RawSender::~RawSender() {
    if (fd_ >= 0) ::close(fd_);
}

int RawSender::send(const std::string &path, const std::string &bytes, int fd_to_pass) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating NUL must fit too: with the 108 bytes of Linux, 107 characters pass and 108
    // are refused.
    if (path.size() >= sizeof addr.sun_path) return -ENAMETOOLONG;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    iovec iov{const_cast<char *>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_name = &addr;
    msg.msg_namelen = sizeof addr;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};  // padding too: it is sent
    if (fd_to_pass >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd_to_pass, sizeof(int));
    }
    // A full receiver gives -EAGAIN instead of blocking, which matters when the receiver's loop
    // runs on this same thread.
    return ::sendmsg(fd_, &msg, MSG_DONTWAIT) >= 0 ? 0 : -errno;
}

}  // namespace kel::test
