// A recording fake of every platform operation the library binds to. The test
// programs define these C symbols themselves and export them, so the library
// (and anything it loads) binds to them instead of a real platform.
//
// Each call becomes one readable line in a log. Results can be scripted (attach
// fails, send fails, the Nth allocation fails), the receive and timer handlers the
// library installs are captured so that a test can deliver data and fire the
// timeout, and every block, message, value and transaction query is tracked so
// that a leak or a second release shows up in problems().
#ifndef KEL_TESTS_UNIT_FAKE_PLATFORM_H
#define KEL_TESTS_UNIT_FAKE_PLATFORM_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kel_platform.h"

namespace kel::fake {

using Calls = std::vector<std::string>;

// One value of a scripted reply part. No content means a NULL content pointer.
struct Value {
    int32_t state = 1;
    std::optional<std::string> content;
};
Value value(const char *content, int32_t state = 1);

// A received message as msg_parse will return it.
struct Part {
    int32_t trans_state = KEL_TRANS_STATE_LAST;
    std::string trans_id;
    std::vector<Value> values;
    int32_t type = KEL_MSG_TYPE_REPLY;
    bool has_record = true;
    bool has_trans_id = true;  // false: the record's trans_id is NULL
    bool parseable = true;     // false: msg_parse returns NULL for it
};

// What a delivery did: the handler's result, the buffer as the handler left it,
// and whether msg_parse saw it (and with a NUL in its last byte).
struct Delivery {
    int result = 0;
    std::vector<char> data;
    bool parsed = false;
    bool nul_at_end_when_parsed = false;
};

// Operations whose result can be made to fail.
enum class Op { kDcalloc, kDstrdup, kSetText, kSetNText, kMakeTransQuery };

// Offsets of the thread record's fields as the library lays it out: on_done,
// pending, timer, values_head, values_tail, trans_id (24 bytes on ILP32).
constexpr int kRecordTimerOffset = 2 * static_cast<int>(sizeof(void *));
constexpr int kRecordTransIdOffset = 5 * static_cast<int>(sizeof(void *));
constexpr int kRecordSize = 6 * static_cast<int>(sizeof(void *));

// Value a delivery reports when the calling thread has no receive handler.
constexpr int kNoHandler = -1000;

class Platform {
   public:
    // Between tests: releases everything the fake made, forgets the log, the
    // scripted results and the captured handlers. Keys and live thread records stay.
    void reset();

    // The calling thread's log lines, without the record look-ups.
    Calls calls() const;
    // The same with every cthreadmem_get_specific line.
    Calls calls_with_lookups() const;
    void clear_calls();
    // Adds a line of the test's own (e.g. "on_done a b") so that its place among
    // the platform calls is visible.
    void note(const std::string &line);

    // Leaks (blocks, messages, values, transaction queries still alive) and faults
    // (second releases, releases of unknown pointers, touched fields). Empty: clean.
    std::vector<std::string> problems() const;
    // Releases every leftover itself, for a test that leaves some on purpose.
    void release_leftovers();
    // Labels of the allocator blocks still alive, e.g. "\"T1\"" or "record".
    std::vector<std::string> live_blocks() const;
    // Contents of the value nodes still alive.
    std::vector<std::string> live_values() const;

    // Scripted results.
    void set_comminit_result(int result);
    void set_send_result(int result);
    // Non-zero: ctimer_setup_internal returns it and arms nothing.
    void set_timer_setup_result(int result);
    // The nth call of op from now fails (1 = the next one).
    void fail_nth(Op op, int nth = 1);
    // Every call of op fails until called with false.
    void fail_always(Op op, bool on = true);
    // The nth allocation from now fails, counting every allocating operation
    // (slab_dcalloc, slab_dstrdup, str___set_text, str___set_n_text,
    // msgr_makeTransQuery). 0 turns it off.
    void fail_nth_allocation(int nth);
    bool allocation_failure_hit() const;

    // Transaction ids of the queries the calling thread handed to msg_send, in order.
    std::vector<std::string> sent_ids() const;
    // The id of the calling thread's last query handed to msg_send ("" if none).
    std::string last_sent_id() const;
    // The exact query-text and sender pointers of the last msgr_makeTransQuery.
    const char *last_query_text() const;
    const char *last_sender() const;
    // The text kel_commgetname returns.
    const char *client_name() const;

    // Driving the calling thread's handlers.
    Delivery deliver(const Part &part);
    // Raw bytes of the given length (the buffer is data plus one spare byte).
    Delivery deliver_raw(const std::string &data, int length);
    // Delivers to the last receive handler ever installed, even if it was removed.
    Delivery deliver_to_last_handler(const Part &part);
    bool has_recv_handler() const;
    // Fires the calling thread's armed timer as the timer service would; false
    // when none is armed.
    bool fire_timer();
    // Calls the last timer handler armed on this thread even if it was disarmed,
    // as a late expiry racing a disarm would.
    bool fire_last_timer_anyway();
    bool timer_armed() const;

    // Thread memory.
    // The calling thread's record under the library's key, or NULL.
    void *thread_record() const;
    // Discards the calling thread's records as the end of the thread would.
    void discard_thread_records();
    int live_keys() const;

    // Used by the C entry points.
    struct Impl;
    Impl &impl() const { return *impl_; }

   private:
    friend Platform &platform();
    Platform();
    Impl *impl_;
};

// The single fake, made on first use and never destroyed: the library's load-time
// constructor and unload-time destructor reach it before main and after exit.
Platform &platform();

}  // namespace kel::fake

#endif
