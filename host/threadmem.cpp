// Thread memory: one record per thread under each key, on pthread keys.
//
// Every record alive is registered twice under one mutex: in its key's list, so
// that deleting the key releases every record still alive, and in its thread's
// list, so that the thread-exit destructor can tell whether the record it is
// handed is still registered. The destructor looks its argument up in the
// calling thread's own list before touching it: a key deletion racing with the
// thread's end may have released and freed the record already, and then the
// destructor must do nothing.
//
// A key word names a slot and a generation, so that a deleted key's word (or any
// other word) is refused instead of reaching a later key's records.

#include <pthread.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "context.h"
#include "kel_threadmem.h"

namespace kel::host {

struct ThreadRecord {
    void *record;
    void (*release)(void *);
    int slot;
    ThreadRecord *key_prev;  // records of the same key
    ThreadRecord *key_next;
    ThreadRecord *thread_prev;  // records of the same thread
    ThreadRecord *thread_next;
    ThreadRecord **thread_head;  // the owning thread's list head
};

namespace {

constexpr int kMaxKeys = 64;
constexpr int kSlotBits = 8;
constexpr unsigned long kGenerationMask = ULONG_MAX >> kSlotBits;

using AllocFn = void *(*)();
using ReleaseFn = void (*)(void *);

struct Slot {
    std::atomic<unsigned long> word{0};  // the key's word, 0 while the slot is free
    unsigned long generation = 0;
    pthread_key_t pkey{};
    AllocFn alloc = nullptr;
    ReleaseFn release = nullptr;
    ThreadRecord *entries = nullptr;
};

std::mutex g_mutex;  // guards the slots' fields but word, and every list
Slot g_slots[kMaxKeys];
// The calling thread's records: the head of its list, in the thread's context.
ThreadRecord *&thread_records() { return thread_context().thread_records; }

// The slot of a live key word, or nullptr.
Slot *find(unsigned long word) {
    const unsigned long index = (word & ((1ul << kSlotBits) - 1)) - 1;
    if (word == 0 || index >= static_cast<unsigned long>(kMaxKeys)) return nullptr;
    Slot *slot = &g_slots[index];
    return slot->word.load(std::memory_order_acquire) == word ? slot : nullptr;
}

void link(Slot *slot, ThreadRecord *e) {
    e->key_prev = nullptr;
    e->key_next = slot->entries;
    if (e->key_next != nullptr) e->key_next->key_prev = e;
    slot->entries = e;
    e->thread_head = &thread_records();
    e->thread_prev = nullptr;
    e->thread_next = thread_records();
    if (e->thread_next != nullptr) e->thread_next->thread_prev = e;
    thread_records() = e;
}

void unlink_from_thread(ThreadRecord *e) {
    if (e->thread_prev != nullptr) {
        e->thread_prev->thread_next = e->thread_next;
    } else {
        *e->thread_head = e->thread_next;
    }
    if (e->thread_next != nullptr) e->thread_next->thread_prev = e->thread_prev;
}

void unlink(Slot *slot, ThreadRecord *e) {
    if (e->key_prev != nullptr) {
        e->key_prev->key_next = e->key_next;
    } else {
        slot->entries = e->key_next;
    }
    if (e->key_next != nullptr) e->key_next->key_prev = e->key_prev;
    unlink_from_thread(e);
}

void discard(ThreadRecord *e) {
    if (e->release != nullptr) e->release(e->record);
    std::free(e);
}

void thread_exit(int slot_index, void *data) {
    ThreadRecord *found = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (ThreadRecord *e = thread_records(); e != nullptr; e = e->thread_next) {
            if (e == data && e->slot == slot_index) {
                found = e;
                break;
            }
        }
        if (found != nullptr) unlink(&g_slots[slot_index], found);
    }
    if (found != nullptr) discard(found);
}

template <std::size_t I>
void on_thread_exit(void *data) {
    thread_exit(static_cast<int>(I), data);
}

template <std::size_t... I>
constexpr std::array<ReleaseFn, sizeof...(I)> make_exit_table(std::index_sequence<I...>) {
    return {&on_thread_exit<I>...};
}

// One pthread destructor per slot, so that each knows which key it serves.
constexpr auto kExitFns = make_exit_table(std::make_index_sequence<kMaxKeys>{});

int create_key(unsigned long *key, int size, AllocFn alloc, ReleaseFn release) noexcept {
    if (key == nullptr) return -EINVAL;
    *key = 0;
    if (size < 0 || alloc == nullptr) return -EINVAL;
    std::lock_guard<std::mutex> lock(g_mutex);
    for (int i = 0; i < kMaxKeys; ++i) {
        Slot &slot = g_slots[i];
        if (slot.word.load(std::memory_order_relaxed) != 0) continue;
        const int rc = pthread_key_create(&slot.pkey, kExitFns[i]);
        if (rc != 0) return -rc;
        slot.alloc = alloc;
        slot.release = release;
        slot.entries = nullptr;
        slot.generation = (slot.generation + 1) & kGenerationMask;
        if (slot.generation == 0) slot.generation = 1;
        const unsigned long word =
            (slot.generation << kSlotBits) | static_cast<unsigned long>(i + 1);
        slot.word.store(word, std::memory_order_release);
        *key = word;
        return 0;
    }
    return -EAGAIN;
}

void *get_specific(unsigned long key) noexcept {
    Slot *slot = find(key);
    if (slot == nullptr) return nullptr;
    if (auto *e = static_cast<ThreadRecord *>(pthread_getspecific(slot->pkey))) return e->record;

    // First request of this thread: make the record outside the lock, since the
    // callback may do anything, then register it unless the key ended meanwhile.
    AllocFn alloc;
    ReleaseFn release;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (slot->word.load(std::memory_order_relaxed) != key) return nullptr;
        alloc = slot->alloc;
        release = slot->release;
    }
    void *record = alloc();
    if (record == nullptr) return nullptr;  // asked again on the next request
    auto *e = static_cast<ThreadRecord *>(std::malloc(sizeof(ThreadRecord)));
    if (e == nullptr) {
        if (release != nullptr) release(record);
        return nullptr;
    }
    *e = ThreadRecord{record,  release, static_cast<int>(slot - g_slots), nullptr, nullptr, nullptr,
                      nullptr, nullptr};
    void *existing = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (slot->word.load(std::memory_order_relaxed) == key) {
            auto *current = static_cast<ThreadRecord *>(pthread_getspecific(slot->pkey));
            if (current != nullptr) {
                existing = current->record;  // the callback itself asked for the record
            } else if (pthread_setspecific(slot->pkey, e) == 0) {
                link(slot, e);
                return record;
            }
        }
    }
    discard(e);
    return existing;
}

int delete_key(unsigned long key) noexcept {
    ThreadRecord *entries;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Slot *slot = find(key);
        if (slot == nullptr) return -EINVAL;
        slot->word.store(0, std::memory_order_release);
        pthread_key_delete(slot->pkey);
        entries = slot->entries;
        slot->entries = nullptr;
        for (ThreadRecord *e = entries; e != nullptr; e = e->key_next) unlink_from_thread(e);
    }
    while (entries != nullptr) {
        ThreadRecord *next = entries->key_next;
        discard(entries);
        entries = next;
    }
    return 0;
}

// A fork copies g_mutex as it is; held around the fork, it is free on both sides
// afterwards, also when another thread had it.
void before_fork() { g_mutex.lock(); }
void after_fork() { g_mutex.unlock(); }

__attribute__((constructor)) void threadmem_module_init() {
    pthread_atfork(before_fork, after_fork, after_fork);
}

// When the library itself is unloaded, no thread may run a destructor of it at
// its end any more. The records left are not released: their callbacks may
// belong to code that is gone already.
__attribute__((destructor)) void threadmem_module_exit() {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (Slot &slot : g_slots) {
        if (slot.word.exchange(0) != 0) pthread_key_delete(slot.pkey);
    }
}

}  // namespace
}  // namespace kel::host

int cthreadmem_create_key(unsigned long *key, int size, void *(*alloc)(void),
                          void (*release)(void *record)) {
    return kel::host::create_key(key, size, alloc, release);
}

void *cthreadmem_get_specific(unsigned long key) { return kel::host::get_specific(key); }

int cthreadmem_delete_key(unsigned long key) { return kel::host::delete_key(key); }
