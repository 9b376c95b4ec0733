// The allocator's steady state calls no malloc: this program replaces the C
// heap functions by counting forwards to the C library's own, warms the
// allocator up, and counts what a steady stream of allocations costs.

#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelhost.h"

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *block, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void *block);
}

namespace {
std::atomic<unsigned long> g_heap_calls{0};
}  // namespace

extern "C" {
void *malloc(std::size_t size) {
    g_heap_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void *calloc(std::size_t count, std::size_t size) {
    g_heap_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void *realloc(void *block, std::size_t size) {
    g_heap_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(block, size);
}
void *memalign(std::size_t alignment, std::size_t size) {
    g_heap_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}
void *aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }
int posix_memalign(void **ret, std::size_t alignment, std::size_t size) {
    void *block = memalign(alignment, size);
    if (block == nullptr) return 12;  // ENOMEM
    *ret = block;
    return 0;
}
void free(void *block) { __libc_free(block); }
}

namespace {

#define ALLOC(size) slab_dcalloc(1, (size), __FILE_NAME__, __LINE__)
#define FREE(block) slab_cbcontext_free((block), __FILE_NAME__, __LINE__)

// Allocates kHeld blocks of every small size and releases them, rounds times.
void churn(int rounds) {
    constexpr int kHeld = 64;
    void *blocks[kHeld];
    for (int r = 0; r < rounds; ++r) {
        for (int size = 0; size <= 4096; size += 37) {
            for (void *&b : blocks) b = ALLOC(size);
            for (void *b : blocks) FREE(b);
        }
    }
}

TEST(SlabSteadyState, OneThreadCallsNoMalloc) {
    churn(2);  // warm-up
    const unsigned long before = g_heap_calls.load();
    churn(20);
    EXPECT_EQ(g_heap_calls.load() - before, 0u);

    // The count works: a block beyond the size classes takes a malloc of its own.
    void *large = ALLOC(100000);
    EXPECT_EQ(g_heap_calls.load() - before, 1u);
    FREE(large);
    EXPECT_EQ(kel_slab_live(), 0u);
}

// Blocks made on one thread and released on another flow back through the
// shared pool. New memory is taken only while the blocks in circulation (the
// ring, what the releasing thread caches before it hands a batch back) reach a
// new high-water mark, which is bounded: a handful of chunks per size class over
// all rounds, where a malloc per block would be millions.
TEST(SlabSteadyState, ProducerAndConsumerReachASteadyState) {
    constexpr int kRing = 256;
    constexpr int kRounds = 10;
    constexpr int kPerRound = 100000;
    void *ring[kRing];
    int head = 0, tail = 0;  // guarded by mutex
    std::mutex mutex;
    std::condition_variable cv;

    std::thread consumer([&] {
        for (int i = 0; i < kRounds * kPerRound; ++i) {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [&] { return head != tail; });
            void *b = ring[tail++ % kRing];
            cv.notify_all();
            lock.unlock();
            FREE(b);
        }
    });
    unsigned long heap_per_round[kRounds] = {};
    for (int round = 0; round < kRounds; ++round) {
        const unsigned long before = g_heap_calls.load();
        for (int i = 0; i < kPerRound; ++i) {
            void *b = ALLOC(48 + i % 900);
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [&] { return head - tail < kRing; });
            ring[head++ % kRing] = b;
            cv.notify_all();
        }
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return head == tail; });
        heap_per_round[round] = g_heap_calls.load() - before;
    }
    consumer.join();
    // The first round fills the pools; the later ones add a chunk now and then
    // as the circulation reaches a new high-water mark (seen here: up to 9 over
    // the nine rounds), where a malloc per block would be 900000.
    unsigned long later = 0;
    std::string rounds;
    for (unsigned long n : heap_per_round) rounds += " " + std::to_string(n);
    for (int round = 1; round < kRounds; ++round) later += heap_per_round[round];
    EXPECT_LE(later, 64u) << "heap calls per round:" << rounds;
    EXPECT_EQ(kel_slab_live(), 0u);
}

// A thread's cached blocks and its shard outlive it for the next threads to use:
// thread after thread allocating the same blocks holds on to no more memory.
TEST(SlabSteadyState, EndedThreadsLeaveTheirBlocksToOthers) {
    auto run_threads = [](int n) {
        for (int t = 0; t < n; ++t) {
            std::thread([] {
                void *blocks[500];
                for (void *&b : blocks) b = ALLOC(100);
                for (void *b : blocks) FREE(b);
            }).join();
        }
    };
    run_threads(10);  // warm-up
    const std::size_t before = mallinfo2().uordblks;
    run_threads(200);
    const std::size_t after = mallinfo2().uordblks;
    // One chunk per thread kept would be some 6 MiB.
    EXPECT_LT(after > before ? after - before : 0, 256u * 1024);
    EXPECT_EQ(kel_slab_live(), 0u);
}

}  // namespace

// A client disarms its timeout after every run of queries and arms it again for
// the next query: the timer service reuses what it had, as the allocator does.
TEST(TimerSteadyState, ArmingAgainAfterDisarmCallsNoMalloc) {
    const ctimer_handler never = [](void *) {};
    unsigned long timer = 0;
    // Warm up: the thread's timer set, its timerfd and a first timer.
    ASSERT_EQ(ctimer_setup_internal(0, &timer, 2, 0, 25, 1, never, nullptr, nullptr, nullptr), 0);
    ctimer_unsetup_internal(&timer, 2);
    const unsigned long before = g_heap_calls.load();
    for (int run = 0; run < 1000; ++run) {
        for (int query = 0; query < 3; ++query)
            ASSERT_EQ(
                ctimer_setup_internal(0, &timer, 2, 0, 25, 1, never, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(ctimer_unsetup_internal(&timer, 2), 0);
    }
    EXPECT_EQ(g_heap_calls.load() - before, 0u);
}
