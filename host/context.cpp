// The per-thread context of the platform and its one owner; see context.h.

#include "context.h"

#include <pthread.h>

#include <atomic>

namespace kel::host {
namespace {

std::atomic<unsigned> g_fork_generation{0};
void on_fork_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }
[[maybe_unused]] const int g_atfork = ::pthread_atfork(nullptr, nullptr, on_fork_child);

thread_local ThreadContext t_context{};

// Ends the context's objects. The attachment and the timers remove their
// descriptors from the loop, so the loop goes last; the messaging state holds
// no descriptor.
void teardown(ThreadContext &c, bool inherited) noexcept {
    Attachment *attachment = c.attachment;
    c.attachment = nullptr;
    c.handler = nullptr;
    end_attachment(attachment, inherited);
    TimerSet *timers = c.timers;
    c.timers = nullptr;
    end_timers(timers, inherited);
    MsgThread *msg = c.msg;
    c.msg = nullptr;
    end_msg(msg);
    Loop *loop = c.loop;
    c.loop = nullptr;
    end_loop(loop, inherited);
}

struct Owner {
    ~Owner() {
        t_context.ended = true;
        teardown(t_context, t_context.generation != fork_generation());
    }
};

}  // namespace

unsigned fork_generation() noexcept { return g_fork_generation.load(std::memory_order_relaxed); }

ThreadContext &thread_context() noexcept {
    ThreadContext &c = t_context;
    const unsigned generation = fork_generation();
    if (c.generation != generation) {
        // The parent's objects, copied by fork(): abandoned, never undone.
        teardown(c, true);
        c.generation = generation;
    }
    return c;
}

bool own_thread_context(ThreadContext &context) noexcept {
    if (context.owned) return true;
    try {
        thread_local Owner owner;  // ends the context when the thread ends
        (void)owner;
    } catch (...) {
        return false;
    }
    context.owned = true;
    return true;
}

}  // namespace kel::host
