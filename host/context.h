// Everything the platform keeps per thread, in one place: the thread's event
// loop, its timers, its client attachment and receive handler, the messaging
// library's scratch state, and the last error text. One owner ends it when the
// thread ends, in the order written once in context.cpp, and one check drops
// what a fork() copied from the parent.
#ifndef KEL_HOST_CONTEXT_H
#define KEL_HOST_CONTEXT_H

#include <cstddef>

#include "kel_comm.h"

namespace kel::host {

class Loop;
class TimerSet;
class Attachment;
struct MsgThread;
struct ThreadRecord;

struct ThreadContext {
    Loop *loop;
    TimerSet *timers;
    Attachment *attachment;        // the thread's client endpoint, or nullptr
    kel_recv_handler handler;      // receives the attachment's datagrams
    MsgThread *msg;                // query encoding buffer, id pool, reply bounds
    ThreadRecord *thread_records;  // thread memory records of this thread (threadmem.cpp),
                                   // released by their keys' thread-exit destructors
    char error[512];               // why the last runtime directory was refused
    unsigned generation;           // fork_generation() the objects above were made under
    bool owned;                    // the owner that ends them at thread exit is registered
    bool ended;                    // the thread is ending: nothing is made any more
};

// The calling thread's context. What was copied from the parent by fork() has
// been dropped (the child shares the parent's descriptors and must not undo
// them). After the thread began to end, ended is set and nothing new is made.
ThreadContext &thread_context() noexcept;

// Registers the owner that ends the context with the thread; call before making
// anything the context must end. False when it cannot be registered (memory).
bool own_thread_context(ThreadContext &context) noexcept;

// Grows by one in the child of every fork().
unsigned fork_generation() noexcept;

// Each service's part of the teardown; `inherited` is true for objects a fork()
// copied from the parent, which are abandoned rather than undone.
void end_attachment(Attachment *attachment, bool inherited) noexcept;
void end_timers(TimerSet *timers, bool inherited) noexcept;
void end_msg(MsgThread *msg) noexcept;
void end_loop(Loop *loop, bool inherited) noexcept;

}  // namespace kel::host

#endif
