// Event loop: one epoll instance per thread, made on the thread's first use and
// closed when the thread ends. Level-triggered, so a handler that leaves data
// unread is called again on the next round instead of losing the wake-up.

#include "loop.h"

#include <sys/epoll.h>

#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "context.h"
#include "fd.h"
#include "kelhost.h"

namespace kel::host {

constexpr int kBatch = 64;                 // events taken from the kernel per wait
constexpr std::size_t kSpareWatches = 16;  // removed entries kept for reuse

struct LoopWatch {
    int fd;
    kel_fd_handler handler;
    void *context;
    bool live;  // false once removed: a pending event of the batch skips it
};

class Loop final {
   public:
    explicit Loop(UniqueFd epoll) noexcept : epoll_(std::move(epoll)) {}

    int fd() const noexcept { return epoll_.get(); }
    bool dispatching() const noexcept { return depth_ > 0; }

    int add(int fd, uint32_t events, kel_fd_handler handler, void *context) noexcept {
        if (fd < 0 || handler == nullptr) return -EINVAL;
        try {
            if (static_cast<std::size_t>(fd) >= watches_.size()) watches_.resize(fd + 1);
            std::unique_ptr<LoopWatch> watch;
            if (!spare_.empty()) {
                watch = std::move(spare_.back());
                spare_.pop_back();
                *watch = LoopWatch{fd, handler, context, true};
            } else {
                watch = std::make_unique<LoopWatch>(LoopWatch{fd, handler, context, true});
            }
            epoll_event ev{};
            ev.events = events;
            ev.data.ptr = watch.get();
            if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
                const int error = -errno;
                park(std::move(watch));
                return error;
            }
            // The kernel accepted fd although we still had an entry: the old fd
            // was closed without being removed, and this is a new one.
            if (watches_[fd]) retire(fd);
            watches_[fd] = std::move(watch);
            return 0;
        } catch (...) {
            return -ENOMEM;
        }
    }

    int remove(int fd) noexcept {
        if (fd < 0 || static_cast<std::size_t>(fd) >= watches_.size() || !watches_[fd])
            return -ENOENT;
        // The fd may be closed already, which removed it from the epoll set.
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
        retire(fd);
        return 0;
    }

    int modify(int fd, uint32_t events) noexcept {
        if (fd < 0 || static_cast<std::size_t>(fd) >= watches_.size() || !watches_[fd])
            return -ENOENT;
        epoll_event ev{};
        ev.events = events;
        ev.data.ptr = watches_[fd].get();
        return ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : -errno;
    }

    int run_once(int timeout_ms) noexcept {
        epoll_event events[kBatch];
        const int n = ::epoll_wait(epoll_.get(), events, kBatch, timeout_ms);
        if (n < 0) return errno == EINTR ? 0 : -errno;
        ++depth_;
        int handled = 0;
        for (int i = 0; i < n; ++i) {
            auto *watch = static_cast<LoopWatch *>(events[i].data.ptr);
            if (!watch->live) continue;
            watch->handler(watch->fd, events[i].events, watch->context);
            ++handled;
        }
        // Entries removed during this batch (or a nested one) can go only once no
        // batch that may still point at them is being dispatched.
        if (--depth_ == 0) {
            for (std::unique_ptr<LoopWatch> &watch : retired_) park(std::move(watch));
            retired_.clear();
        }
        return handled;
    }

    int run() noexcept {
        stop_ = false;
        while (!stop_) {
            const int n = run_once(-1);
            if (n < 0) return n;
        }
        stop_ = false;
        return 0;
    }

    void stop() noexcept { stop_ = true; }

   private:
    void retire(int fd) noexcept {
        std::unique_ptr<LoopWatch> &slot = watches_[fd];
        slot->live = false;
        if (depth_ > 0) {
            try {
                retired_.push_back(std::move(slot));
            } catch (...) {
                // Without room to park it, leaking the entry is safer than
                // freeing what a pending event still points at.
                (void)slot.release();
            }
        }
        park(std::move(slot));
    }

    // Keeps a removed entry for the next add: an fd watched only while it waits
    // (an outbox's link) then costs no allocation each time.
    void park(std::unique_ptr<LoopWatch> watch) noexcept {
        if (!watch) return;
        if (spare_.capacity() == 0) {
            try {
                spare_.reserve(kSpareWatches);
            } catch (...) {
                return;  // freed instead
            }
        }
        if (spare_.size() < spare_.capacity()) spare_.push_back(std::move(watch));
    }

    UniqueFd epoll_;
    std::vector<std::unique_ptr<LoopWatch>> watches_;  // indexed by fd
    std::vector<std::unique_ptr<LoopWatch>> retired_;  // removed while dispatching
    std::vector<std::unique_ptr<LoopWatch>> spare_;    // removed, kept for reuse
    int depth_ = 0;                                    // nesting of run_once
    bool stop_ = false;
};

void end_loop(Loop *loop, bool inherited) noexcept {
    // A parent's loop copied by fork() is still in use when a handler of it
    // forked: it is left behind rather than freed under the dispatch.
    if (loop != nullptr && !(inherited && loop->dispatching())) delete loop;
}

namespace {

// The calling thread's loop, made on first use; nullptr with *error set when it
// cannot be made.
Loop *current_loop(int *error) noexcept {
    ThreadContext &c = thread_context();
    if (c.loop != nullptr) return c.loop;
    if (c.ended) {
        *error = -ESHUTDOWN;
        return nullptr;
    }
    if (!own_thread_context(c)) {
        *error = -ENOMEM;
        return nullptr;
    }
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll) {
        *error = -errno;
        return nullptr;
    }
    c.loop = new (std::nothrow) Loop(std::move(epoll));
    if (c.loop == nullptr) *error = -ENOMEM;
    return c.loop;
}

int loop_run() noexcept {
    int error = 0;
    Loop *loop = current_loop(&error);
    return loop != nullptr ? loop->run() : error;
}

int loop_run_once(int timeout_ms) noexcept {
    int error = 0;
    Loop *loop = current_loop(&error);
    return loop != nullptr ? loop->run_once(timeout_ms) : error;
}

void loop_stop() noexcept {
    if (Loop *loop = thread_context().loop; loop != nullptr) loop->stop();
}

int loop_fd() noexcept {
    int error = 0;
    Loop *loop = current_loop(&error);
    return loop != nullptr ? loop->fd() : error;
}

}  // namespace

int loop_add(int fd, uint32_t events, kel_fd_handler handler, void *context) noexcept {
    int error = 0;
    Loop *loop = current_loop(&error);
    return loop != nullptr ? loop->add(fd, events, handler, context) : error;
}

int loop_modify(int fd, uint32_t events) noexcept {
    Loop *loop = thread_context().loop;
    return loop != nullptr ? loop->modify(fd, events) : -ENOENT;
}

int loop_remove(int fd) noexcept {
    // At thread exit the loop may be gone before the owners of the fds; closing
    // an fd removes it from a dead epoll set anyway.
    Loop *loop = thread_context().loop;
    return loop != nullptr ? loop->remove(fd) : -ENOENT;
}

}  // namespace kel::host

int kel_loop_run(void) { return kel::host::loop_run(); }
int kel_loop_run_once(int timeout_ms) { return kel::host::loop_run_once(timeout_ms); }
void kel_loop_stop(void) { kel::host::loop_stop(); }
int kel_loop_fd(void) { return kel::host::loop_fd(); }
int kel_loop_add_fd(int fd, uint32_t events, kel_fd_handler handler, void *context) {
    return kel::host::loop_add(fd, events, handler, context);
}
int kel_loop_remove_fd(int fd) { return kel::host::loop_remove(fd); }
