// Timer service: one-shot timers of the calling thread on one timerfd in the
// thread's event loop. Deadlines are kept here, in a min-heap; the timerfd is
// programmed only when the earliest deadline moves earlier than what the kernel
// holds. Re-arming a timer to a later deadline (what a client does with its
// timeout on every query) therefore costs no system call: when the kernel's
// earlier expiry comes, nothing is due and the timerfd is set to the new
// earliest deadline. Measured: strace counts one timerfd_settime per round trip
// without this and none with it; the call takes 0.39 us here, about 1 % of a
// round trip's CPU time.
//
// A handle is a process-wide id (never 0) of an armed timer. An id that is not
// armed on the calling thread (fired, disarmed, garbage, another thread's) is
// simply unknown here: arming it makes a new timer, disarming it does nothing.

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "context.h"
#include "fd.h"
#include "kel_timer.h"
#include "kelhost.h"
#include "loop.h"

namespace kel::host {
namespace {

constexpr int kDefaultTickMs = 100;
constexpr int kMaxTickMs = KEL_TIMER_TICK_MAX_MS;

std::atomic<int> g_tick_ms{0};
std::atomic<unsigned long> g_next_id{1};

int tick_ms() noexcept {
    int tick = g_tick_ms.load(std::memory_order_relaxed);
    if (tick != 0) return tick;
    tick = kDefaultTickMs;
    if (const char *text = std::getenv("KEL_TIMER_TICK_MS"); text != nullptr && *text != '\0') {
        char *end = nullptr;
        errno = 0;
        const long value = std::strtol(text, &end, 10);
        if (errno == 0 && *end == '\0' && value >= 1 && value <= kMaxTickMs)
            tick = static_cast<int>(value);
    }
    g_tick_ms.store(tick, std::memory_order_relaxed);
    return tick;
}

int64_t now_ns() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);  // a vDSO call, no system call
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

constexpr std::size_t kDue = SIZE_MAX;  // heap_index of a timer taken out to fire

struct Timer {
    unsigned long id;
    int64_t deadline;
    uint64_t order;  // arming order: equal deadlines fire in the order armed
    ctimer_handler handler;
    void *context;
    std::size_t heap_index;
};

bool earlier(const Timer *a, const Timer *b) noexcept {
    return a->deadline != b->deadline ? a->deadline < b->deadline : a->order < b->order;
}

}  // namespace

class TimerSet final {
   public:
    // A set copied from the parent by fork() is abandoned: its timerfd is the
    // parent's, and the loop it is watched on is gone already.
    void abandon() noexcept { abandoned_ = true; }
    ~TimerSet() {
        if (fd_ && !abandoned_) loop_remove(fd_.get());
    }

    bool firing() const noexcept { return firing_ > 0; }

    int arm(unsigned long *handle, int ticks, ctimer_handler handler, void *context) noexcept {
        try {
            if (!fd_) {
                const int error = open_fd();
                if (error != 0) return error;
            }
            // Far enough to never come, near enough to never overflow.
            const int64_t ms =
                std::min<int64_t>(static_cast<int64_t>(ticks) * tick_ms(), int64_t{1} << 40);
            const int64_t deadline = now_ns() + ms * 1000000;
            auto found = timers_.find(*handle);
            Timer *timer;
            if (found != timers_.end()) {
                timer = found->second.get();
                if (timer->heap_index == kDue) {  // re-armed by a handler of this round
                    timer->heap_index = heap_.size();
                    heap_.push_back(timer);
                }
            } else {
                const unsigned long id = new_id();
                Map::node_type node;
                if (!spare_.empty()) {  // a timer that fired or was disarmed before
                    node = std::move(spare_.back());
                    spare_.pop_back();
                    node.key() = id;
                } else {
                    Map scratch;
                    node = scratch.extract(scratch.emplace(id, std::make_unique<Timer>()).first);
                }
                timer = node.mapped().get();
                *timer = Timer{};
                timer->id = id;
                // Room first, so that nothing can fail once the timer is in the map.
                if (heap_.size() == heap_.capacity())
                    heap_.reserve(std::max<std::size_t>(8, 2 * heap_.size()));
                timer->heap_index = heap_.size();
                timers_.insert(std::move(node));
                heap_.push_back(timer);
                *handle = id;
            }
            timer->deadline = deadline;
            timer->order = ++order_;
            timer->handler = handler;
            timer->context = context;
            restore(timer->heap_index);
            return program();
        } catch (...) {
            return -ENOMEM;
        }
    }

    int disarm(unsigned long handle) noexcept {
        auto found = timers_.find(handle);
        if (found == timers_.end()) return 0;  // not armed here: nothing to do
        erase_from_heap(found->second->heap_index);
        retire(found);
        return 0;  // the kernel's expiry, if any, will find nothing due
    }

   private:
    using Map = std::unordered_map<unsigned long, std::unique_ptr<Timer>>;

    // Takes a timer out of the map and keeps its node, timer included, for the
    // next arming: a client whose timer is disarmed after every run of queries
    // then arms it again without allocating (kelbench counted two mallocs per
    // table run before).
    void retire(Map::iterator found) noexcept {
        Map::node_type node = timers_.extract(found);
        if (spare_.size() < spare_.capacity()) spare_.push_back(std::move(node));
    }

    int open_fd() {
        UniqueFd fd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
        if (!fd) return -errno;
        const int error = loop_add(fd.get(), EPOLLIN, on_expiry, this);
        if (error != 0) return error;
        spare_.reserve(kSpareTimers);
        fd_ = std::move(fd);
        programmed_ = 0;
        return 0;
    }

    unsigned long new_id() {
        for (;;) {
            const unsigned long id = g_next_id.fetch_add(1, std::memory_order_relaxed);
            if (id != 0 && timers_.find(id) == timers_.end()) return id;  // 0 on wrap-around
        }
    }

    // Sets the kernel's expiry to the earliest deadline when that is earlier
    // than what it holds. A later earliest deadline waits for the kernel's
    // (too early) expiry, which re-programs.
    int program() noexcept {
        if (heap_.empty()) return 0;
        const int64_t earliest = heap_.front()->deadline;
        if (programmed_ != 0 && programmed_ <= earliest) return 0;
        itimerspec expiry{};
        // Absolute 0 would disarm the timerfd: a deadline already due becomes 1 ns.
        const int64_t at = earliest > 0 ? earliest : 1;
        expiry.it_value.tv_sec = static_cast<time_t>(at / 1000000000);
        expiry.it_value.tv_nsec = static_cast<long>(at % 1000000000);
        if (::timerfd_settime(fd_.get(), TFD_TIMER_ABSTIME, &expiry, nullptr) != 0) return -errno;
        programmed_ = at;
        return 0;
    }

    static void on_expiry(int fd, uint32_t /*events*/, void *context) {
        uint64_t expirations;
        while (::read(fd, &expirations, sizeof expirations) < 0 && errno == EINTR) {
        }
        static_cast<TimerSet *>(context)->fire_due();
    }

    // Fires every timer due now, earliest first. Handlers may arm and disarm
    // timers: one disarmed or re-armed by an earlier handler of the same round
    // does not fire in it, and one armed by a handler waits for the next round.
    void fire_due() noexcept {
        ++firing_;
        programmed_ = 0;  // the kernel's expiry has passed
        const int64_t now = now_ns();
        try {
            std::vector<std::pair<unsigned long, uint64_t>> due;
            while (!heap_.empty() && heap_.front()->deadline <= now) {
                Timer *timer = heap_.front();
                due.emplace_back(timer->id, timer->order);
                erase_from_heap(0);
                timer->heap_index = kDue;
            }
            for (const auto &[id, order] : due) {
                auto found = timers_.find(id);
                if (found == timers_.end()) continue;  // disarmed meanwhile
                Timer *timer = found->second.get();
                if (timer->heap_index != kDue || timer->order != order) continue;  // re-armed
                const ctimer_handler handler = timer->handler;
                void *const context = timer->context;
                retire(found);  // fired: the handle is no longer armed
                handler(context);
            }
        } catch (...) {
            // Out of memory for the list of due timers: the rest fire next round.
        }
        if (!abandoned_) program();  // a handler may have forked
        --firing_;
    }

    void swap_nodes(std::size_t a, std::size_t b) noexcept {
        std::swap(heap_[a], heap_[b]);
        heap_[a]->heap_index = a;
        heap_[b]->heap_index = b;
    }

    // Moves the node at i up or down until the heap order holds again.
    void restore(std::size_t i) noexcept {
        while (i > 0 && earlier(heap_[i], heap_[(i - 1) / 2])) {
            swap_nodes(i, (i - 1) / 2);
            i = (i - 1) / 2;
        }
        for (;;) {
            const std::size_t left = 2 * i + 1, right = left + 1;
            std::size_t least = i;
            if (left < heap_.size() && earlier(heap_[left], heap_[least])) least = left;
            if (right < heap_.size() && earlier(heap_[right], heap_[least])) least = right;
            if (least == i) return;
            swap_nodes(i, least);
            i = least;
        }
    }

    void erase_from_heap(std::size_t i) noexcept {
        if (i >= heap_.size()) return;  // a due timer is not in the heap
        const std::size_t last = heap_.size() - 1;
        if (i != last) swap_nodes(i, last);
        heap_.pop_back();
        if (i < heap_.size()) restore(i);
    }

    static constexpr std::size_t kSpareTimers = 8;

    UniqueFd fd_;
    Map timers_;                         // armed, by id
    std::vector<Map::node_type> spare_;  // retired nodes, at most kSpareTimers
    std::vector<Timer *> heap_;          // armed and not yet due, earliest first
    int64_t programmed_ = 0;             // absolute expiry the kernel holds; 0: none
    uint64_t order_ = 0;
    bool abandoned_ = false;
    int firing_ = 0;
};

void end_timers(TimerSet *timers, bool inherited) noexcept {
    if (timers == nullptr) return;
    if (inherited) timers->abandon();
    // Inside one of its handlers (which forked) the set is still in use: it is
    // left behind.
    if (!(inherited && timers->firing())) delete timers;
}

namespace {

// The calling thread's timers, made on first use when create is set.
TimerSet *current_timers(bool create, int *error) noexcept {
    ThreadContext &c = thread_context();
    if (c.timers != nullptr || !create) return c.timers;
    if (c.ended) {
        *error = -ESHUTDOWN;
        return nullptr;
    }
    if (!own_thread_context(c) || (c.timers = new (std::nothrow) TimerSet) == nullptr)
        *error = -ENOMEM;
    return c.timers;
}

int setup(unsigned long *handle, int ticks, ctimer_handler handler, void *context) noexcept {
    if (handle == nullptr || handler == nullptr || ticks < 0) return -EINVAL;
    int error = 0;
    TimerSet *timers = current_timers(true, &error);
    if (timers == nullptr) return error;
    return timers->arm(handle, ticks, handler, context);
}

int unsetup(unsigned long *handle) noexcept {
    if (handle == nullptr) return -EINVAL;
    if (*handle == 0) return 0;
    int error = 0;
    TimerSet *timers = current_timers(false, &error);
    return timers != nullptr ? timers->disarm(*handle) : 0;
}

}  // namespace
}  // namespace kel::host

// The mode words are the device platform's; on the host every timer is a
// one-shot timer of the calling thread, and the context given to the handler is
// the first of the three pointers.
int ctimer_setup_internal(int /*a0*/, unsigned long *timer, int /*a2*/, int /*a3*/, int timeout,
                          int /*a5*/, ctimer_handler handler, void *a7, void * /*a8*/,
                          void * /*a9*/) {
    return kel::host::setup(timer, timeout, handler, a7);
}

int ctimer_unsetup_internal(unsigned long *timer, int /*a1*/) { return kel::host::unsetup(timer); }

int kel_timer_tick_ms(void) { return kel::host::tick_ms(); }
