// SIGINT, SIGTERM and SIGHUP read from a signalfd on the host event loop, so
// that a tool ends between events and can release what it holds (a closed
// terminal sends SIGHUP, which would otherwise leave the tool's socket behind);
// and the other ways a tool learns it should end early.

#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kelhost.h"
#include "toolkit.h"

namespace kel::tools {

int SignalWatch::open() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    // A blocked signal reaches the signalfd even when it is ignored, so SIGHUP
    // is left alone when it was ignored on start (under nohup).
    struct sigaction hup;
    if (sigaction(SIGHUP, nullptr, &hup) != 0 || hup.sa_handler != SIG_IGN)
        sigaddset(&mask, SIGHUP);
    if (sigprocmask(SIG_BLOCK, &mask, &old_mask_) != 0) return -errno;
    fd_ = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) {
        const int err = -errno;
        sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
        return err;
    }
    const int added = kel_loop_add_fd(fd_, EPOLLIN, on_readable, this);
    if (added < 0) {
        ::close(fd_);
        fd_ = -1;
        sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
        return added;
    }
    return 0;
}

SignalWatch::~SignalWatch() {
    if (fd_ < 0) return;
    kel_loop_remove_fd(fd_);
    ::close(fd_);
    sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
}

void SignalWatch::on_readable(int fd, uint32_t /*events*/, void *context) {
    auto *self = static_cast<SignalWatch *>(context);
    signalfd_siginfo info;
    while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        if (self->signal_ == 0) self->signal_ = static_cast<int>(info.ssi_signo);
    if (self->signal_ != 0) kel_loop_stop();
}

bool flush_stdout(const char *tool) {
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return true;
    if (errno != EPIPE) std::fprintf(stderr, "%s: stdout: %s\n", tool, std::strerror(errno));
    return false;
}

int64_t monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace kel::tools
