// The recording fake platform. Every C entry point takes the fake's lock, writes
// one log line, and does what the platform contract promises, with results a test
// can script. Library code is never called with the lock held, so handlers and
// callbacks may re-enter the fake from any thread.
//
// Released blocks, messages, values and transaction queries stay allocated (and
// poisoned) until reset(), so that addresses are never reused within a test and a
// second release is told apart from the release of a new object.

#include "fake_platform.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// In an AddressSanitizer build, a touch of a released block stops the test at the faulty access.
// In other builds only the fill byte written by release_block shows it.
#define KEL_FAKE_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define KEL_FAKE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
// The casts to void evaluate both arguments and drop them, so callers compile unchanged without
// the sanitizer.
#define KEL_FAKE_POISON(p, n) ((void)(p), (void)(n))
#define KEL_FAKE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace kel::fake {

namespace {

// Written over a whole block on release, so that text read through a stale pointer no longer
// matches what a test expects.
constexpr unsigned char kFreedByte = 0xDD;
// This fill and the next two are not zero, so the msg_send log tells a field the library wrote
// from one it left alone. An untouched expect_reply is logged as 23130 (0x5A5A), and untouched
// reserved bytes as "a5a5...".
constexpr unsigned char kReservedFill = 0xA5;
constexpr int32_t kExpectReplyFill = 0x5A5A;
constexpr int32_t kQueryLengthFill = 0x1234;
// Overwrites value_state, trans_state and the message type on release, so that a late read of them
// gives a number no working path sets here.
constexpr int32_t kFreedState = -7777;

// NULL is logged as a bare NULL and the text "NULL" with its quotes, so the two stay distinct in
// the log.
std::string quote(const char *text) {
    if (text == nullptr) return "NULL";
    return std::string("\"") + text + "\"";
}

std::string origin(const char *file, int line) {
    return std::string(file != nullptr ? file : "NULL") + ":" + std::to_string(line);
}

// One allocator block. The entry outlives the release, and released_at then lets a second release
// name the place of the first.
struct Block {
    void *memory = nullptr;
    size_t size = 0;
    std::string label;
    std::string made_at;
    std::string released_at;
    bool live = true;
};

// Owns a value and its text on the heap. Moving the node into the map leaves both addresses
// unchanged, so pointers handed to the library stay good.
struct ValueNode {
    std::unique_ptr<QueryValue> node;
    std::unique_ptr<char[]> text;  // NULL when the value has no content
    std::string label;
    bool live = true;
};

// Owns a message, its record and the id text the record points to. The id must be addressed only
// after the entry has reached its final place in the map.
struct MessageInfo {
    std::unique_ptr<Message> message;
    std::unique_ptr<TransRecord> record;
    std::string trans_id;
    std::string label;
    bool live = true;
};

// Keeps its own copies of the texts and flags. The query's pointers lead into these strings, and
// msg_send compares against them to notice changed fields.
struct QueryInfo {
    std::unique_ptr<TransQuery> query;
    std::string sender, addressee, text, trans_id;
    int32_t flags = 0;
    bool live = true;
};

// A per-thread storage key. A deleted key stays in the map with the flag set and its records
// emptied, so each walk over the keys has to test the flag.
struct Key {
    int size = 0;
    void *(*alloc)(void) = nullptr;
    void (*release)(void *) = nullptr;
    std::map<int, void *> records;  // by thread index
    bool deleted = false;
};

// State of one timer, stored under the address of the caller's handle word. The thread is the one
// that armed it, and fire_timer and timer_armed look only at timers of the calling thread.
struct Timer {
    unsigned long handle = 0;
    bool armed = false;
    ctimer_handler handler = nullptr;
    void *context = nullptr;
    int thread = 0;
};

// One log line with the index of the thread that caused it. The lookup flag marks
// cthreadmem_get_specific lines, which calls() leaves out and calls_with_lookups() keeps.
struct Entry {
    int thread;
    bool lookup;
    std::string text;
};

// Ends the calling thread's records when the thread ends, as a thread-memory
// service does.
struct ThreadGuard {
    bool armed = false;
    ~ThreadGuard();
};
thread_local ThreadGuard t_guard;

}  // namespace

// All state of the fake. The helpers here do not lock, so their callers hold mu. The exception is
// thread_ended, which locks by itself and must be entered without the lock, because it goes on to
// call library code.
struct Platform::Impl {
    mutable std::recursive_mutex mu;
    std::vector<Entry> log;
    std::vector<std::string> faults;

    // These four maps are keyed by the address given to the library. Entries stay after release
    // with live set to false, which is how a second release is recognised and a leak found.
    std::map<const void *, Block> blocks;
    std::map<const QueryValue *, ValueNode> values;
    std::map<const Message *, MessageInfo> messages;
    std::map<const TransQuery *, QueryInfo> queries;

    // Keys survive reset(), because the library creates its key once at load time and goes on
    // using it in every test.
    std::map<unsigned long, Key> keys;
    unsigned long next_key = 41;
    unsigned long library_key = 0;
    bool have_library_key = false;

    std::map<unsigned long *, Timer> timers;
    unsigned long next_handle = 100;
    // The last handler and context armed per thread index. Disarming does not touch it, so
    // fire_last_timer_anyway can still play a timer that was cancelled.
    std::map<int, std::pair<ctimer_handler, void *>> last_timer;

    // Handlers are kept per thread index, so a thread receives only through the handler it
    // registered itself.
    std::map<int, kel_recv_handler> recv;
    kel_recv_handler last_recv = nullptr;

    mutable std::map<std::thread::id, int> threads;
    mutable int next_thread = 0;

    std::map<const char *, Part> parts;  // buffer being delivered -> its message
    bool delivery_parsed = false;
    bool delivery_nul = false;

    int comminit_result = 0;
    int send_result = 0;
    int timer_setup_result = 0;
    // Failures scripted per operation, while alloc_countdown below counts across all allocating
    // operations together.
    std::map<Op, int> fail_countdown;
    std::set<Op> fail_forever;
    int alloc_countdown = 0;
    bool alloc_hit = false;

    int trans_counter = 0;
    std::vector<std::pair<int, std::string>> sent;  // by thread index
    // Borrowed pointers, exactly as the library passed them. They may be read only as long as the
    // library keeps those texts.
    const char *last_query_text = nullptr;
    const char *last_sender = nullptr;
    const std::string name = "extern.test";

    // Threads are numbered from 0 in the order they first touch the fake. The emplaced 0 is a
    // placeholder that is replaced at once when the thread is new.
    int thread_index() const {
        auto [it, added] = threads.emplace(std::this_thread::get_id(), 0);
        if (added) it->second = next_thread++;  // never reused, even for a reused id
        return it->second;
    }

    void add(std::string text, bool lookup = false) {
        log.push_back(Entry{thread_index(), lookup, std::move(text)});
    }

    // Faults carry no thread index, so problems() reports a misuse on whichever thread it is
    // called.
    void fault(std::string text) { faults.push_back(std::move(text)); }

    // Each call uses up one step of the countdowns, so it must be made exactly once per platform
    // call. With fail_nth(op, 2) the first call takes the counter to 1 and passes, the second
    // reaches 0, fails and drops the entry, and the third passes again.
    bool should_fail(Op op, bool allocates = true) {
        bool fail = fail_forever.count(op) != 0;
        auto it = fail_countdown.find(op);
        if (it != fail_countdown.end() && --it->second == 0) {
            fail = true;
            fail_countdown.erase(it);
        }
        // Once the counter has reached 0 the first test keeps it there, so a single allocation
        // fails per setting. alloc_hit is set only here; failures scripted through fail_nth or
        // fail_always do not count as a hit.
        if (allocates && alloc_countdown > 0 && --alloc_countdown == 0) {
            fail = true;
            alloc_hit = true;
        }
        return fail;
    }

    // The calling thread's record under any live key that contains p.
    std::string describe_address(const void *p) const {
        // Turns an address into text that is the same in each run. A handle 16 bytes into the
        // thread's record gives "&record+16", and one at the start of a live block labelled
        // "calloc" gives "&calloc+0". An address in neither is called local, even if it is not on
        // the stack.
        const int thread = thread_index();
        const auto *byte = static_cast<const unsigned char *>(p);
        for (const auto &[id, key] : keys) {
            if (key.deleted) continue;
            auto rec = key.records.find(thread);
            if (rec == key.records.end()) continue;
            const auto *base = static_cast<const unsigned char *>(rec->second);
            if (byte >= base && byte < base + key.size)
                return "&record+" + std::to_string(byte - base);
        }
        for (const auto &[mem, block] : blocks) {
            const auto *base = static_cast<const unsigned char *>(mem);
            if (block.live && byte >= base && byte < base + block.size)
                return "&" + block.label + "+" + std::to_string(byte - base);
        }
        return "&local";
    }

    // A size of 0 still allocates one byte, so each block has its own address that is not NULL.
    // The recorded size stays 0, and the filling and poisoning on release then cover nothing.
    void *new_block(size_t size, std::string label, std::string made_at) {
        void *memory = std::calloc(1, size == 0 ? 1 : size);
        Block &block = blocks[memory];
        block = Block{memory, size, std::move(label), std::move(made_at), "", true};
        return memory;
    }

    // Copies exactly n bytes and adds the terminator, so text needs no terminator of its own but
    // must have n readable bytes. The label is set afterwards because it is made from the finished
    // copy.
    char *new_text(const char *text, size_t n) {
        auto *copy = static_cast<char *>(new_block(n + 1, "", ""));
        std::memcpy(copy, text, n);
        copy[n] = '\0';
        blocks[copy].label = quote(copy);
        return copy;
    }

    std::string block_label(const void *p) const {
        if (p == nullptr) return "NULL";
        auto it = blocks.find(p);
        return it == blocks.end() ? "unknown-block" : it->second.label;
    }

    // NULL is accepted silently. An unknown address or a second release becomes a fault and the
    // memory is left alone, so the test goes on and problems() reports it.
    void release_block(void *p, const std::string &at) {
        if (p == nullptr) return;
        auto it = blocks.find(p);
        if (it == blocks.end()) {
            fault("release of a block the allocator never made, at " + at);
            return;
        }
        Block &block = it->second;
        if (!block.live) {
            fault("second release of block " + block.label + " at " + at + " (first at " +
                  block.released_at + ")");
            return;
        }
        block.live = false;
        block.released_at = at;
        // The fill has to come before the poisoning, since writing to a poisoned block would
        // itself be reported. The memory is given back only in release_all.
        std::memset(block.memory, kFreedByte, block.size);
        KEL_FAKE_POISON(block.memory, block.size);
    }

    std::string value_label(const QueryValue *v) const {
        auto it = values.find(v);
        if (it == values.end()) return "unknown-value";
        return it->second.label;
    }

    // Labels of a list as msg_free_values would walk it.
    std::string list_label(const QueryValue *first) const {
        if (first == nullptr) return "NULL";
        // The step limit ends the walk on a list that loops. An unknown node ends it because its
        // next pointer cannot be relied on, and a released node ends it after its label. Two live
        // values "a" and "b" give "[a b]".
        std::string out = "[";
        size_t steps = 0;
        for (const QueryValue *v = first; v != nullptr && steps <= values.size(); v = v->next) {
            if (steps++ != 0) out += " ";
            auto it = values.find(v);
            if (it == values.end()) {
                out += "unknown-value";
                break;
            }
            out += it->second.label;
            if (!it->second.live) break;
        }
        return out + "]";
    }

    // Walks the list from first and marks each value released. It stops at the first bad node, so
    // the values behind that node stay live and appear as leaks as well. The argument by names the
    // calling entry point in the fault text.
    void release_values(QueryValue *first, const std::string &by) {
        size_t steps = 0;
        for (QueryValue *v = first; v != nullptr; ++steps) {
            if (steps > values.size()) {
                fault(by + ": the value list has a cycle");
                return;
            }
            auto it = values.find(v);
            if (it == values.end()) {
                fault(by + ": a value the messaging library never made");
                return;
            }
            ValueNode &node = it->second;
            if (!node.live) {
                fault(by + ": second release of value " + node.label);
                return;
            }
            node.live = false;
            // The memory of the node stays allocated, so next could be read later too, but
            // value_state and the text are spoiled here. The text keeps its length: "abc" becomes
            // "###".
            QueryValue *next = v->next;
            v->value_state = kFreedState;
            if (node.text != nullptr)
                std::memset(node.text.get(), '#', std::strlen(node.text.get()));
            v = next;
        }
    }

    // Builds what msg_parse returns from a scripted part: the message, then its record unless
    // has_record is false, then the values as a doubly linked list in the order of part.values.
    Message *build_message(const Part &part) {
        auto info = MessageInfo{};
        info.message = std::make_unique<Message>();
        info.trans_id = part.trans_id;
        info.label = part.trans_id + "/" + std::to_string(part.trans_state);
        Message *m = info.message.get();
        m->type = part.type;
        if (part.has_record) {
            info.record = std::make_unique<TransRecord>();
            TransRecord *r = info.record.get();
            r->trans_state = part.trans_state;
            r->value_count = static_cast<int32_t>(part.values.size());
            QueryValue *prev = nullptr;
            for (const Value &v : part.values) {
                ValueNode node;
                node.node = std::make_unique<QueryValue>();
                QueryValue *qv = node.node.get();
                qv->value_state = v.state;
                // The label is what leak reports and the msg_free_values log show. Content "a" in
                // state 1 gives "a", in state 3 "a@3", and a value without content "(null)".
                node.label = v.content ? *v.content : "(null)";
                if (v.state != 1) node.label += "@" + std::to_string(v.state);
                if (v.content) {
                    node.text = std::make_unique<char[]>(v.content->size() + 1);
                    std::memcpy(node.text.get(), v.content->c_str(), v.content->size() + 1);
                    qv->content = node.text.get();
                }
                // prev is the value made in the round before, or NULL in the first round, where
                // the record's list head is set instead of a next pointer.
                qv->prev = prev;
                if (prev != nullptr)
                    prev->next = qv;
                else
                    r->values = qv;
                prev = qv;
                values.emplace(qv, std::move(node));
            }
            auto &stored = messages[m];
            stored = std::move(info);
            // Taken from the stored entry and not from info: moving a short std::string can move
            // its characters, so a pointer taken before the move could dangle.
            r->trans_id = part.has_trans_id ? stored.trans_id.data() : nullptr;
            m->trans = r;
            return m;
        }
        messages[m] = std::move(info);
        return m;
    }

    // Tells the record of any thread under a key that is not deleted. Such a block is no leak and
    // must not be freed by release_all.
    bool is_live_record(const void *p) const {
        for (const auto &[id, key] : keys)
            for (const auto &[thread, record] : key.records)
                if (!key.deleted && record == p) return true;
        return false;
    }

    // Frees everything made so far except the live thread records, which the
    // library still uses; their timer handles stay known, disarmed.
    void release_all() {
        for (auto it = blocks.begin(); it != blocks.end();) {
            if (is_live_record(it->first)) {
                ++it;
                continue;
            }
            // The poisoning must be lifted before free, because the allocator may hand the same
            // memory to unrelated code afterwards.
            KEL_FAKE_UNPOISON(it->second.memory, it->second.size);
            std::free(it->second.memory);
            it = blocks.erase(it);
        }
        values.clear();
        messages.clear();
        queries.clear();
        // A live record can still hold a handle number the library was given earlier. If its entry
        // were dropped here, the next arming in a later test would be reported as a handle the
        // service never gave out.
        for (auto it = timers.begin(); it != timers.end();) {
            bool kept = false;
            for (const auto &[id, key] : keys)
                for (const auto &[thread, record] : key.records) {
                    auto *base = static_cast<unsigned char *>(record);
                    auto *p = reinterpret_cast<unsigned char *>(it->first);
                    kept = kept || (!key.deleted && p >= base && p < base + key.size);
                }
            if (kept) {
                it->second.armed = false;
                ++it;
            } else {
                it = timers.erase(it);
            }
        }
    }

    // Ends the records of one thread index under all live keys. They are collected and unlinked
    // under the lock and released after it, so the release callback can call the fake while other
    // threads use it.
    void thread_ended(int thread) {
        std::vector<std::pair<void (*)(void *), void *>> releases;
        {
            std::lock_guard<std::recursive_mutex> lock(mu);
            for (auto &[id, key] : keys) {
                if (key.deleted) continue;
                auto rec = key.records.find(thread);
                if (rec == key.records.end()) continue;
                releases.emplace_back(key.release, rec->second);
                // The handle words lie inside the record, so their timers go before the memory
                // does. Otherwise a timer could fire for a thread whose record is gone.
                forget_timers_in(rec->second, key.size);
                key.records.erase(rec);
            }
        }
        for (auto &[release, record] : releases) release(record);
    }

    // Drops the timers whose handle word lies within the given record, which covers the half-open
    // range from record to record + size.
    void forget_timers_in(void *record, int size) {
        auto *base = static_cast<unsigned char *>(record);
        for (auto it = timers.begin(); it != timers.end();) {
            auto *p = reinterpret_cast<unsigned char *>(it->first);
            if (p >= base && p < base + size)
                it = timers.erase(it);
            else
                ++it;
        }
    }
};

namespace {
ThreadGuard::~ThreadGuard() {
    // Set by cthreadmem_get_specific once the thread has a record. A thread that never got one
    // leaves without touching the fake.
    if (!armed) return;
    Platform::Impl &impl = platform().impl();
    int thread;
    {
        std::lock_guard<std::recursive_mutex> lock(impl.mu);
        thread = impl.thread_index();
        // The system may give the same id to a later thread, so the entry is removed to make that
        // thread get a new index. The old index is kept in a local variable, since the records are
        // filed under it.
        impl.threads.erase(std::this_thread::get_id());
    }
    impl.thread_ended(thread);
}
}  // namespace

Value value(const char *content, int32_t state) {
    Value v;
    v.state = state;
    // NULL leaves the content unset, which is different from an empty text: the value then reaches
    // the library with a content pointer of NULL.
    if (content != nullptr) v.content = content;
    return v;
}

Platform::Platform() : impl_(new Impl) {}

// A local static is built on the first call, so the library's load-time constructor can use the
// fake before main. As it is never destroyed, threads and handlers that run late in the program's
// exit still find it.
Platform &platform() {
    static Platform *const fake = new Platform;  // never destroyed, see the header
    return *fake;
}

// Drops faults and leak marks, so problems() has to be read first. Keys, live thread records,
// thread indexes and the counters for keys and timer handles carry on; scripted results, handlers
// of all threads and the log start afresh.
void Platform::reset() {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu);
    Impl &d = *impl_;
    d.release_all();
    d.log.clear();
    d.faults.clear();
    d.last_timer.clear();
    d.recv.clear();
    d.last_recv = nullptr;
    d.parts.clear();
    d.comminit_result = 0;
    d.send_result = 0;
    d.timer_setup_result = 0;
    d.fail_countdown.clear();
    d.fail_forever.clear();
    d.alloc_countdown = 0;
    d.alloc_hit = false;
    d.trans_counter = 0;
    d.sent.clear();
    d.last_query_text = nullptr;
    d.last_sender = nullptr;
}

// Shows only what the calling thread did, so a test with several threads collects each log on the
// thread itself.
Calls Platform::calls() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu);
    const int thread = impl_->thread_index();
    Calls out;
    for (const Entry &e : impl_->log)
        if (e.thread == thread && !e.lookup) out.push_back(e.text);
    return out;
}

Calls Platform::calls_with_lookups() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu);
    const int thread = impl_->thread_index();
    Calls out;
    for (const Entry &e : impl_->log)
        if (e.thread == thread) out.push_back(e.text);
    return out;
}

// Removes the calling thread's lines, lookups included, and leaves those of other threads. erase
// returns the next position, so the iterator stays usable.
void Platform::clear_calls() {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu);
    const int thread = impl_->thread_index();
    auto &log = impl_->log;
    for (auto it = log.begin(); it != log.end();)
        it = it->thread == thread ? log.erase(it) : it + 1;
}

void Platform::note(const std::string &line) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu);
    impl_->add(line);
}

// Lists the recorded faults first, then whatever is still live. The leaks follow the maps and so
// come in address order, not in the order of creation; a test that expects several should not rely
// on their order.
std::vector<std::string> Platform::problems() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu);
    const Impl &d = *impl_;
    std::vector<std::string> out = d.faults;
    for (const auto &[mem, block] : d.blocks)
        if (block.live && !d.is_live_record(mem))  // a thread's record lives as long as it
            out.push_back("leaked block " + block.label + " made at " + block.made_at);
    for (const auto &[v, node] : d.values)
        if (node.live) out.push_back("leaked value " + node.label);
    for (const auto &[m, info] : d.messages)
        if (info.live) out.push_back("leaked message " + info.label);
    // Only msg_send ends the life of a query, so one that was built and then dropped is reported
    // here.
    for (const auto &[q, info] : d.queries)
        if (info.live) out.push_back("transaction query " + info.trans_id + " never sent");
    return out;
}

// Only changes the marks, so that problems() no longer lists these objects as leaks. Nothing is
// freed before reset(), and faults already recorded stay.
void Platform::release_leftovers() {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu);
    for (auto &[mem, block] : impl_->blocks) block.live = false;
    for (auto &[v, node] : impl_->values) node.live = false;
    for (auto &[m, info] : impl_->messages) info.live = false;
    for (auto &[q, info] : impl_->queries) info.live = false;
}

// Counts thread records too, unlike problems(), so a thread that uses the library normally shows
// at least its "record" block here.
std::vector<std::string> Platform::live_blocks() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu);
    std::vector<std::string> out;
    for (const auto &[mem, block] : impl_->blocks)
        if (block.live) out.push_back(block.label);
    return out;
}

std::vector<std::string> Platform::live_values() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu);
    std::vector<std::string> out;
    for (const auto &[v, node] : impl_->values)
        if (node.live) out.push_back(node.label);
    return out;
}

void Platform::set_comminit_result(int result) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu);
    impl_->comminit_result = result;
}

void Platform::set_timer_setup_result(int result) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu);
    impl_->timer_setup_result = result;
}

// The result applies to each msg_send until it is changed or reset() puts it back to 0. A send
// with a failing result still takes the query.
void Platform::set_send_result(int result) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu);
    impl_->send_result = result;
}

// Counts from the next call of op on: 1 fails the very next one. Setting it again replaces a
// countdown that is still running.
void Platform::fail_nth(Op op, int nth) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu);
    impl_->fail_countdown[op] = nth;
}

void Platform::fail_always(Op op, bool on) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu);
    if (on)
        impl_->fail_forever.insert(op);
    else
        impl_->fail_forever.erase(op);
}

// Also clears the hit mark, so allocation_failure_hit() has to be read before the next setting, as
// a sweep does before it switches the failure off with 0.
void Platform::fail_nth_allocation(int nth) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu);
    impl_->alloc_countdown = nth;
    impl_->alloc_hit = false;
}

bool Platform::allocation_failure_hit() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu);
    return impl_->alloc_hit;
}

// Includes ids whose msg_send returned a failure, because the query was handed over all the same.
std::vector<std::string> Platform::sent_ids() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu);
    std::vector<std::string> out;
    const int thread = impl_->thread_index();
    for (const auto &[t, id] : impl_->sent)
        if (t == thread) out.push_back(id);
    return out;
}

std::string Platform::last_sent_id() const {
    const std::vector<std::string> ids = sent_ids();
    return ids.empty() ? std::string() : ids.back();
}

// Set by each msgr_makeTransQuery call, even one that fails, so it shows the last attempt and not
// the last query sent.
const char *Platform::last_query_text() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu);
    return impl_->last_query_text;
}

const char *Platform::last_sender() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu);
    return impl_->last_sender;
}

const char *Platform::client_name() const { return impl_->name.c_str(); }

namespace {

// Calls handler with buffer; part (if any) is what msg_parse makes of it.
Delivery run_delivery(Platform::Impl &d, kel_recv_handler handler, std::vector<char> buffer,
                      size_t offset, int length, const Part *part) {
    Delivery out;
    char *data = buffer.data() + offset;
    {
        std::lock_guard<std::recursive_mutex> lock(d.mu);
        // msg_parse finds the part by this address, so the handler has to pass on the very pointer
        // it received. The flags below report on this one delivery and are cleared before it.
        if (part != nullptr) d.parts[data] = *part;
        d.delivery_parsed = false;
        d.delivery_nul = false;
    }
    // The lock is not held here, so the handler can parse, free, send or arm a timer through the
    // fake, and other threads are not held up meanwhile.
    out.result = handler != nullptr ? handler(nullptr, data, length) : kNoHandler;
    {
        std::lock_guard<std::recursive_mutex> lock(d.mu);
        // A successful msg_parse has removed the entry already. When the handler did not parse, it
        // must go now, or a later buffer at the same address would be taken for this part.
        d.parts.erase(data);
        out.parsed = d.delivery_parsed;
        out.nul_at_end_when_parsed = d.delivery_nul;
    }
    // Returned after the handler ran, so a test can see which bytes it changed.
    out.data = std::move(buffer);
    return out;
}

}  // namespace

// Looks up the handler under the lock and delivers on the calling thread. Without a handler
// nothing is called and the result is kNoHandler.
Delivery Platform::deliver(const Part &part) {
    kel_recv_handler handler;
    {
        std::lock_guard<std::recursive_mutex> lock(impl_->mu);
        auto it = impl_->recv.find(impl_->thread_index());
        handler = it == impl_->recv.end() ? nullptr : it->second;
    }
    // The last byte stands where the terminator belongs; the handler overwrites it.
    const std::string text = "part " + part.trans_id + " " + std::to_string(part.trans_state) + "Z";
    // For id "T1" and state 2 the buffer is "part T1 2Z" with length 10. A handler that ends the
    // text at index 9 makes msg_parse log "part T1 2", and nul_at_end_when_parsed becomes true.
    std::vector<char> buffer(text.begin(), text.end());
    const int length = static_cast<int>(buffer.size());
    return run_delivery(*impl_, handler, std::move(buffer), 0, length, &part);
}

// Hands over arbitrary bytes with a length that need not match them. No part is registered, so
// msg_parse gives NULL for this data.
Delivery Platform::deliver_raw(const std::string &data, int length) {
    kel_recv_handler handler;
    {
        std::lock_guard<std::recursive_mutex> lock(impl_->mu);
        auto it = impl_->recv.find(impl_->thread_index());
        handler = it == impl_->recv.end() ? nullptr : it->second;
    }
    // Guard bytes on both sides show a write outside the data.
    const std::string guarded = std::string(8, 'G') + data + std::string(8, 'G');
    std::vector<char> buffer(guarded.begin(), guarded.end());
    // The handler gets the address behind the first 8 guard bytes. With length 0, a write to
    // data[length - 1] would hit the last of these, and with a length one above the real size it
    // would hit the first guard byte behind the data.
    Delivery out = run_delivery(*impl_, handler, std::move(buffer), 8, length, nullptr);
    std::vector<char> whole = std::move(out.data);
    const bool guards = std::string(whole.begin(), whole.begin() + 8) == "GGGGGGGG" &&
                        std::string(whole.end() - 8, whole.end()) == "GGGGGGGG";
    // Strips the guards again, so the caller sees just its own bytes as the handler left them.
    out.data.assign(whole.begin() + 8, whole.end() - 8);
    if (!guards) {
        std::lock_guard<std::recursive_mutex> lock(impl_->mu);
        impl_->fault("the receive handler wrote outside the data it was given");
    }
    return out;
}

// Uses the last handler that was not NULL, registered by whichever thread, even if it has been
// removed since. This plays a message that arrives after the library has detached, or on a thread
// that never attached.
Delivery Platform::deliver_to_last_handler(const Part &part) {
    kel_recv_handler handler;
    {
        std::lock_guard<std::recursive_mutex> lock(impl_->mu);
        handler = impl_->last_recv;
    }
    const std::string text = "part " + part.trans_id + " " + std::to_string(part.trans_state) + "Z";
    std::vector<char> buffer(text.begin(), text.end());
    const int length = static_cast<int>(buffer.size());
    return run_delivery(*impl_, handler, std::move(buffer), 0, length, &part);
}

bool Platform::has_recv_handler() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu);
    auto it = impl_->recv.find(impl_->thread_index());
    // Removing a handler stores NULL and keeps the entry, so finding an entry is not enough.
    return it != impl_->recv.end() && it->second != nullptr;
}

// Fires one armed timer of the calling thread and returns false when there is none. With several
// armed, the one whose handle word has the lowest address goes first.
bool Platform::fire_timer() {
    ctimer_handler handler = nullptr;
    void *context = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(impl_->mu);
        const int thread = impl_->thread_index();
        for (auto &[addr, timer] : impl_->timers) {
            if (timer.armed && timer.thread == thread) {
                // Cleared before the handler runs, so the handler can arm the same timer again and
                // that arming lasts.
                timer.armed = false;  // one-shot
                handler = timer.handler;
                context = timer.context;
                break;
            }
        }
        if (handler == nullptr) return false;
        impl_->add("timer fires");
    }
    handler(context);
    return true;
}

// Plays a timer event that was already on its way when the timer was cancelled or replaced. It
// leaves the armed mark alone and passes the stored context even if what it points to is gone, so
// the handler has to cope with that.
bool Platform::fire_last_timer_anyway() {
    ctimer_handler handler = nullptr;
    void *context = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(impl_->mu);
        auto it = impl_->last_timer.find(impl_->thread_index());
        if (it == impl_->last_timer.end()) return false;
        handler = it->second.first;
        context = it->second.second;
        impl_->add("late timer fires");
    }
    handler(context);
    return true;
}

bool Platform::timer_armed() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu);
    const int thread = impl_->thread_index();
    for (const auto &[addr, timer] : impl_->timers)
        if (timer.armed && timer.thread == thread) return true;
    return false;
}

// Only looks. Unlike cthreadmem_get_specific it creates no record and writes no log line, so a
// test can check that the thread has none.
void *Platform::thread_record() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu);
    if (!impl_->have_library_key) return nullptr;
    auto key = impl_->keys.find(impl_->library_key);
    if (key == impl_->keys.end() || key->second.deleted) return nullptr;
    auto rec = key->second.records.find(impl_->thread_index());
    return rec == key->second.records.end() ? nullptr : rec->second;
}

// Acts as if the thread had ended while it keeps running. The thread keeps its index and the key
// stays alive, so the next cthreadmem_get_specific makes a new record.
void Platform::discard_thread_records() {
    int thread;
    {
        std::lock_guard<std::recursive_mutex> lock(impl_->mu);
        thread = impl_->thread_index();
        impl_->add("thread records discarded");
    }
    impl_->thread_ended(thread);
}

int Platform::live_keys() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu);
    int n = 0;
    for (const auto &[id, key] : impl_->keys) n += key.deleted ? 0 : 1;
    return n;
}

}  // namespace kel::fake

// The platform's C entry points.

using kel::fake::Op;
using kel::fake::platform;
using kel::fake::quote;
using Lock = std::lock_guard<std::recursive_mutex>;

namespace {
// Used by each entry point below before it takes the lock; the first use builds the fake.
kel::fake::Platform::Impl &state() { return platform().impl(); }
}  // namespace

int kel_comminit(const char *client) {
    auto &d = state();
    Lock lock(d.mu);
    std::string line = "kel_comminit " + quote(client);
    if (d.comminit_result != 0) line += " -> " + std::to_string(d.comminit_result);
    d.add(line);
    return d.comminit_result;
}

void kel_commexit(void) {
    auto &d = state();
    Lock lock(d.mu);
    d.add("kel_commexit");
}

// NULL removes the calling thread's handler and leaves last_recv as it was, which is what
// deliver_to_last_handler depends on.
int kel_commsetrecvcb(kel_recv_handler handler) {
    auto &d = state();
    Lock lock(d.mu);
    d.add(std::string("kel_commsetrecvcb ") + (handler != nullptr ? "handler" : "NULL"));
    d.recv[d.thread_index()] = handler;
    if (handler != nullptr) d.last_recv = handler;
    return 0;
}

// The text belongs to the fake and lives as long as the program, so the library may keep the
// pointer. client_name() gives a test the same text without a log line.
const char *kel_commgetname(void) {
    auto &d = state();
    Lock lock(d.mu);
    d.add("kel_commgetname");
    return d.name.c_str();
}

TransQuery *msgr_makeTransQuery(const char *sender, const char *addressee, int flags,
                                const char *query) {
    auto &d = state();
    Lock lock(d.mu);
    std::string line = "msgr_makeTransQuery " + quote(sender) + " " + quote(addressee) + " " +
                       std::to_string(flags) + " " + quote(query);
    // Recorded before the checks, so a test can see the texts of a call that fails.
    d.last_query_text = query;
    d.last_sender = sender;
    if (sender == nullptr || addressee == nullptr || query == nullptr)
        d.fault("msgr_makeTransQuery with a NULL text");
    // should_fail stands first because the other conditions would cut it off; this way a call with
    // a NULL text still counts as one allocation attempt.
    if (d.should_fail(Op::kMakeTransQuery) || sender == nullptr || addressee == nullptr ||
        query == nullptr) {
        d.add(line + " -> NULL");
        return nullptr;
    }
    d.add(line);
    kel::fake::QueryInfo info;
    info.query = std::make_unique<TransQuery>();
    info.sender = sender;
    info.addressee = addressee;
    info.text = query;
    // Only a successful call takes a number, so the ids run T1, T2, T3 without gaps, and start
    // again at T1 after reset().
    info.trans_id = "T" + std::to_string(++d.trans_counter);
    info.flags = flags;
    TransQuery *q = info.query.get();
    auto &stored = d.queries[q];
    stored = std::move(info);
    // The pointers are set from the stored copies, after the move, so they stay right until
    // reset() drops the entry.
    q->sender = stored.sender.data();
    q->addressee = stored.addressee.data();
    q->query = stored.text.data();
    q->trans_id = stored.trans_id.data();
    q->flags = flags;
    q->length = kel::fake::kQueryLengthFill;
    std::memset(q->reserved, kel::fake::kReservedFill, sizeof q->reserved);
    q->expect_reply = kel::fake::kExpectReplyFill;
    return q;
}

int msg_send(TransQuery *query) {
    auto &d = state();
    Lock lock(d.mu);
    // An unknown pointer is only looked up and not read, since it may point anywhere. Both fault
    // paths still return the scripted result.
    auto it = d.queries.find(query);
    if (it == d.queries.end()) {
        d.add("msg_send unknown-query");
        d.fault("msg_send of a query msgr_makeTransQuery never made");
        return d.send_result;
    }
    auto &info = it->second;
    if (!info.live) {
        d.add("msg_send " + info.trans_id + " again");
        d.fault("msg_send of query " + info.trans_id + " that was sent already");
        return d.send_result;
    }
    // Compares pointers, not texts: replacing a field with an equal text elsewhere counts as a
    // change too. The reserved bytes and expect_reply are left out because the log line below
    // shows them.
    if (query->sender != info.sender.data() || query->addressee != info.addressee.data() ||
        query->query != info.text.data() || query->trans_id != info.trans_id.data() ||
        query->flags != info.flags || query->length != kel::fake::kQueryLengthFill)
        d.fault("fields of query " + info.trans_id + " outside the cleared bytes changed");
    std::ostringstream line;
    line << "msg_send " << info.trans_id << " reserved=";
    for (unsigned char b : query->reserved) {
        static const char kHex[] = "0123456789abcdef";
        // Two hex digits per byte: 0xA5 gives 'a' from the upper four bits and '5' from the lower
        // four.
        line << kHex[b >> 4] << kHex[b & 15];
    }
    line << " expect_reply=" << query->expect_reply;
    if (d.send_result != 0) line << " -> " << d.send_result;
    d.add(line.str());
    info.live = false;  // the messaging library owns it now, whatever the result
    d.sent.emplace_back(d.thread_index(), info.trans_id);
    return d.send_result;
}

Message *msg_parse(char *data, int length) {
    auto &d = state();
    Lock lock(d.mu);
    std::string text;
    // Stops at the first NUL or at length, so a buffer without a terminator is not read past its
    // end.
    for (int i = 0; i < length && data[i] != '\0'; ++i) text += data[i];
    std::string line = "msg_parse \"" + text + "\" " + std::to_string(length);
    auto it = d.parts.find(data);
    if (it == d.parts.end() || !it->second.parseable) {
        d.add(line + " -> NULL");
        return nullptr;
    }
    d.delivery_parsed = true;
    // Records whether the handler had put the terminator on the last byte before parsing. A length
    // of 0 counts as not terminated and reads nothing.
    d.delivery_nul = length > 0 && data[length - 1] == '\0';
    d.add(line);
    Message *m = d.build_message(it->second);
    // Each delivery can be parsed once; another msg_parse of the same buffer gives NULL.
    d.parts.erase(it);
    return m;
}

void msg_free(Message *message) {
    auto &d = state();
    Lock lock(d.mu);
    if (message == nullptr) {
        d.add("msg_free NULL");
        return;
    }
    auto it = d.messages.find(message);
    if (it == d.messages.end()) {
        d.add("msg_free unknown-message");
        d.fault("msg_free of a message msg_parse never made");
        return;
    }
    auto &info = it->second;
    d.add("msg_free " + info.label);
    if (!info.live) {
        d.fault("second release of message " + info.label);
        return;
    }
    info.live = false;
    // To keep values beyond the message, the library has to take them off the record first, by
    // setting its values pointer to NULL. It then owes them to msg_free_values; freeing them
    // without detaching them would be noted as a second release.
    if (info.record != nullptr) {
        // Values still attached go with the message.
        d.release_values(info.record->values, "msg_free " + info.label);
        info.record->values = nullptr;
        info.record->trans_state = kel::fake::kFreedState;
    }
    message->type = kel::fake::kFreedState;
}

void msg_free_values(QueryValue *first) {
    auto &d = state();
    Lock lock(d.mu);
    // The label is made before the release, while the nodes are still marked live; otherwise the
    // list would be cut after its first value.
    d.add("msg_free_values " + d.list_label(first));
    d.release_values(first, "msg_free_values");
}

int ctimer_setup_internal(int a0, unsigned long *timer, int a2, int a3, int timeout, int a5,
                          ctimer_handler handler, void *a7, void *a8, void *a9) {
    auto &d = state();
    Lock lock(d.mu);
    // Pointers are logged only as "0" or "ptr", since their values differ from run to run and
    // could not be compared.
    auto word = [](const void *p) { return p == nullptr ? std::string("0") : std::string("ptr"); };
    std::ostringstream line;
    line << "ctimer_setup_internal " << a0 << " "
         << (timer != nullptr ? d.describe_address(timer) : "NULL") << " " << a2 << " " << a3 << " "
         << timeout << " " << a5 << " " << (handler != nullptr ? "handler" : "NULL") << " "
         << word(a7) << " " << word(a8) << " " << word(a9);
    if (d.timer_setup_result != 0) {
        // A failed arming leaves the handle as it was, armed or not.
        line << " -> " << d.timer_setup_result;
        d.add(line.str());
        return d.timer_setup_result;
    }
    d.add(line.str());
    if (timer == nullptr || handler == nullptr) {
        d.fault("ctimer_setup_internal without a handle or a handler");
        return -1;
    }
    // The handle word says whether the timer is new. A word of 0 gets the next number, from 100
    // on; arming again with 100 in the word keeps that handle and replaces handler, context and
    // thread. Another number is a fault, though the timer is still armed.
    auto it = d.timers.find(timer);
    if (*timer == 0) {
        *timer = d.next_handle++;
    } else if (it == d.timers.end() || it->second.handle != *timer) {
        d.fault("ctimer_setup_internal on a handle the timer service never gave out");
    }
    d.timers[timer] = kel::fake::Timer{*timer, true, handler, a7, d.thread_index()};
    // a7 is the context: fire_timer and fire_last_timer_anyway pass it to the handler.
    d.last_timer[d.thread_index()] = {handler, a7};
    return 0;
}

int ctimer_unsetup_internal(unsigned long *timer, int a1) {
    auto &d = state();
    Lock lock(d.mu);
    d.add("ctimer_unsetup_internal " + (timer != nullptr ? d.describe_address(timer) : "NULL") +
          " " + std::to_string(a1));
    if (timer == nullptr) return -1;
    auto it = d.timers.find(timer);
    // Only the armed mark is cleared. The entry and the caller's handle word stay, so the same
    // timer can be armed again without a fault. A timer that was never armed gives 0 as well.
    if (it != d.timers.end()) it->second.armed = false;
    return 0;
}

int cthreadmem_create_key(unsigned long *key, int size, void *(*alloc)(void),
                          void (*release)(void *record)) {
    auto &d = state();
    Lock lock(d.mu);
    // The number is used up even if the call then fails, so a key number is not given out twice.
    const unsigned long id = d.next_key++;
    d.add("cthreadmem_create_key key=" + std::to_string(id) + " size=" + std::to_string(size));
    if (key == nullptr || alloc == nullptr || release == nullptr) {
        d.fault("cthreadmem_create_key without a key or a callback");
        return -1;
    }
    kel::fake::Key k;
    k.size = size;
    k.alloc = alloc;
    k.release = release;
    d.keys[id] = std::move(k);
    *key = id;
    // The key made last is taken as the library's own, and thread_record() looks under that one.
    d.library_key = id;
    d.have_library_key = true;
    return 0;
}

// Returns the calling thread's record and makes it on the first request. The alloc callback runs
// without the lock, because it is library code that calls the allocator of this fake.
void *cthreadmem_get_specific(unsigned long key) {
    auto &d = state();
    void *(*alloc)(void) = nullptr;
    int thread;
    {
        Lock lock(d.mu);
        thread = d.thread_index();
        d.add("cthreadmem_get_specific key=" + std::to_string(key), true);
        auto it = d.keys.find(key);
        if (it == d.keys.end() || it->second.deleted) {
            d.fault("cthreadmem_get_specific with a key that is not alive");
            return nullptr;
        }
        auto rec = it->second.records.find(thread);
        if (rec != it->second.records.end()) return rec->second;
        alloc = it->second.alloc;
    }
    // First request of this thread (or the first after a failed one).
    void *record = alloc();
    Lock lock(d.mu);
    // A failed allocation is not remembered, so the library gets NULL now and the next request of
    // the thread tries again.
    if (record == nullptr) return nullptr;
    auto it = d.keys.find(key);
    it->second.records[thread] = record;
    auto block = d.blocks.find(record);
    // The block was logged as "calloc" when it was made. From here on its release is logged as
    // "record", whatever its size.
    if (block != d.blocks.end()) block->second.label = "record";
    // From now on the end of this thread releases its records.
    kel::fake::t_guard.armed = true;
    return record;
}

// Ends the records of all threads, and the releases all run on the thread that deletes the key,
// after the lock is given up. Their log lines therefore belong to that thread.
int cthreadmem_delete_key(unsigned long key) {
    auto &d = state();
    std::vector<void *> records;
    void (*release)(void *) = nullptr;
    {
        Lock lock(d.mu);
        d.add("cthreadmem_delete_key key=" + std::to_string(key));
        auto it = d.keys.find(key);
        if (it == d.keys.end() || it->second.deleted) {
            d.fault("cthreadmem_delete_key with a key that is not alive");
            return -1;
        }
        it->second.deleted = true;
        release = it->second.release;
        // The pointers are copied and the timers dropped before any release runs, so a release
        // callback that calls the fake finds the key already empty.
        for (auto &[thread, record] : it->second.records) {
            records.push_back(record);
            d.forget_timers_in(record, it->second.size);
        }
        it->second.records.clear();
    }
    for (void *record : records) release(record);
    return 0;
}

void *slab_dcalloc(int count, int size, const char *file, int line) {
    auto &d = state();
    Lock lock(d.mu);
    const std::string at = kel::fake::origin(file, line);
    std::string text =
        "slab_dcalloc " + std::to_string(count) + " " + std::to_string(size) + " " + at;
    if (count < 0 || size < 0) d.fault("slab_dcalloc with a negative count or size");
    // should_fail is asked first so that a bad call also counts as an allocation attempt. A count
    // or size of 0 is allowed and gives a block of its own.
    if (d.should_fail(Op::kDcalloc) || count < 0 || size < 0) {
        d.add(text + " -> NULL");
        return nullptr;
    }
    d.add(text);
    // Both numbers are widened before the multiplication, so the product is not computed in int,
    // where it could overflow.
    const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(size);
    return d.new_block(bytes, "calloc", at);
}

char *slab_dstrdup(const char *text, const char *file, int line) {
    auto &d = state();
    Lock lock(d.mu);
    const std::string at = kel::fake::origin(file, line);
    std::string entry = "slab_dstrdup " + quote(text) + " " + at;
    if (text == nullptr) d.fault("slab_dstrdup of NULL at " + at);
    if (d.should_fail(Op::kDstrdup) || text == nullptr) {
        d.add(entry + " -> NULL");
        return nullptr;
    }
    d.add(entry);
    char *copy = d.new_text(text, std::strlen(text));
    // new_text leaves the origin empty, so it is filled in here for a leak report to name the
    // caller's file and line.
    d.blocks[copy].made_at = at;
    return copy;
}

void slab_cbcontext_free(void *block, const char *file, int line) {
    auto &d = state();
    Lock lock(d.mu);
    const std::string at = kel::fake::origin(file, line);
    // Logged before the release is judged, so even a faulty one leaves its line. NULL is logged as
    // NULL and is otherwise ignored.
    d.add("slab_cbcontext_free " + d.block_label(block) + " " + at);
    d.release_block(block, at);
}

int str___set_text(char **var, const char *text) {
    auto &d = state();
    Lock lock(d.mu);
    std::string line = "str___set_text " + d.describe_address(var) + " " + quote(text);
    // Setting NULL only releases the old text. It returns before should_fail, so it does not count
    // as an allocation in a sweep.
    if (text == nullptr) {
        d.add(line);
        d.release_block(*var, "str___set_text");
        *var = nullptr;
        return 0;
    }
    char *old = *var;
    // On failure the old text is gone too: the variable ends as NULL, and the caller cannot fall
    // back on the former value.
    if (d.should_fail(Op::kSetText)) {
        d.add(line + " -> fails");
        d.release_block(old, "str___set_text");
        *var = nullptr;
        return -1;
    }
    d.add(line);
    // The copy is made before the old text is released, so text may point into the old value. With
    // "abc" stored, setting the variable to its own address plus 1 gives "bc".
    char *copy = d.new_text(text, std::strlen(text));
    d.blocks[copy].made_at = "str___set_text";
    d.release_block(old, "str___set_text");
    *var = copy;
    return 0;
}

int str___set_n_text(char **var, const char *text, int n) {
    auto &d = state();
    Lock lock(d.mu);
    // The variable keeps its old text here, unlike after a failed allocation, and the call does
    // not count as one.
    if (text == nullptr || n < 0) {
        d.add("str___set_n_text " + d.describe_address(var) + " NULL " + std::to_string(n));
        d.fault("str___set_n_text with a NULL text or a negative count");
        return -1;
    }
    // Takes n bytes even if a NUL comes earlier, so the caller must have that many readable. With
    // "k0=1" and n = 2 the stored text is "k0".
    const std::string part(text, static_cast<size_t>(n));
    std::string line = "str___set_n_text " + d.describe_address(var) + " " + quote(part.c_str()) +
                       " " + std::to_string(n);
    char *old = *var;
    if (d.should_fail(Op::kSetNText)) {
        d.add(line + " -> fails");
        d.release_block(old, "str___set_n_text");
        *var = nullptr;
        return -1;
    }
    d.add(line);
    // As in str___set_text, the copy comes first, so the source may be part of the text being
    // replaced.
    char *copy = d.new_text(text, static_cast<size_t>(n));
    d.blocks[copy].made_at = "str___set_n_text";
    d.release_block(old, "str___set_n_text");
    *var = copy;
    return 0;
}

void str___clear_text(char **var) {
    auto &d = state();
    Lock lock(d.mu);
    // An empty variable is logged as NULL and stays NULL, so clearing twice is no fault.
    d.add("str___clear_text " + d.block_label(*var));
    d.release_block(*var, "str___clear_text");
    *var = nullptr;
}

int strcmp_safe(const char *a, const char *b) {
    auto &d = state();
    Lock lock(d.mu);
    d.add("strcmp_safe " + quote(a) + " " + quote(b));
    // NULL sorts before each text, the empty one included, and two NULLs are equal. NULL against
    // "a" gives -1 and "a" against NULL gives 1.
    if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
    return std::strcmp(a, b);
}
