// Allocator of the host platform: every block carries the file and line that
// asked for it, and the blocks still alive can be listed at any time.
//
// Small blocks come from size classes. Each thread keeps a free list per class,
// refilled in batches from a process-wide pool or from a fresh chunk of memory,
// so that a steady stream of allocations and releases calls malloc no more.
// Against a malloc per block (what AddressSanitizer builds do), measured by
// callgrind over kelbench: 5,322 -> 4,937 client and 3,044 -> 2,968 service
// instructions per round trip, and no malloc per query in steady state. A
// block is recorded in the live list of the shard of the thread that made it;
// every thread has a shard of its own, guarded by a mutex that only a release
// from another thread (or a report) contends for. Blocks larger than the biggest
// class are malloc'ed one by one behind the same header.
//
// A thread's cached blocks go back to the pool when the thread ends, and its
// shard goes to a pool of shards for the next thread to take over; shards and
// chunks are never returned, so a header may point to its shard for as long as
// the block lives.

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include "kel_slab.h"
#include "kelhost.h"
#include "slab_internal.h"

namespace kel::host {
namespace {

constexpr std::uint32_t kMagicLive = 0x4b4c5631u;  // block handed out
constexpr std::uint32_t kMagicFree = 0x4b4c4630u;  // block in a free list or pool

// Classes up to 64 KiB: decoded reply values are cut from blocks of that size.
// Against 4 KiB as the largest class, a 1,000,000-value reply took 768 blocks
// instead of 10,087 and the client's CPU per reply fell from 13.1 to 8.2 ms
// (kelbench, bulk 1000000, one run each; docs/performance.md).
constexpr std::size_t kClassSize[] = {16,  32,   48,   64,   96,   128,  192,  256,   384,   512,
                                      768, 1024, 1536, 2048, 3072, 4096, 8192, 16384, 32768, 65536};
constexpr int kClasses = sizeof(kClassSize) / sizeof(kClassSize[0]);
constexpr std::size_t kMaxSmall = kClassSize[kClasses - 1];
constexpr std::uint16_t kLargeClass = 0xffff;

// Under AddressSanitizer every block is malloc'ed on its own, so that the
// sanitizer sees a read or write past any block.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kBlocksOfTheirOwn = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kBlocksOfTheirOwn = true;
#else
constexpr bool kBlocksOfTheirOwn = false;
#endif
#else
constexpr bool kBlocksOfTheirOwn = false;
#endif

struct Shard;

// Precedes every block; its size keeps the block behind it aligned for any type.
struct alignas(alignof(std::max_align_t)) Header {
    Header *prev;  // live list of the shard
    Header *next;  // live list of the shard, or the free list while cached
    Shard *shard;  // shard whose live list holds the block
    const char *file;
    std::int32_t line;
    std::uint16_t size_class;  // index into kClassSize, or kLargeClass
    std::uint32_t magic;
};

// A lock for the short stretches of list work on a shard: one atomic exchange to
// take and a plain store to give back, where a mutex costs two atomic updates.
// It is contended only by a release from another thread or a report.
class SpinLock {
   public:
    void lock() noexcept {
        while (locked_.exchange(true, std::memory_order_acquire)) {
            for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
                if (spins >= 64) sched_yield();  // the holder may have been preempted
            }
        }
    }
    void unlock() noexcept { locked_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> locked_{false};
};

// A cache line of its own each, so that threads do not slow each other down
// through shards that happen to sit side by side.
struct alignas(64) Shard {
    SpinLock mutex;  // guards the fields below but the links to other shards
    Header *live_head = nullptr;
    std::size_t live_count = 0;
    unsigned long allocations = 0;  // attempts, successful or not
    Shard *next_all = nullptr;      // every shard ever made; never unlinked
    Shard *next_free = nullptr;     // shards whose thread ended, for reuse
};

// Blocks of a class, linked through Header::next.
struct FreeList {
    Header *head;
    std::uint32_t count;
};

enum CacheState : int { kFresh = 0, kActive = 1, kEnded = 2 };

// Per-thread state, trivially constructed and destroyed so that it stays usable
// while other thread-exit destructors run after it has been flushed.
struct ThreadCache {
    FreeList lists[kClasses];
    Shard *shard;
    int state;
};

thread_local ThreadCache t_cache;

// The shard of allocations made on threads without a shard of their own (an
// ended thread, or one whose shard could not be made).
Shard g_orphan;
std::atomic<Shard *> g_all_shards{&g_orphan};
std::mutex g_shards_mutex;  // guards the pool of free shards and pushes to the list
Shard *g_free_shards = nullptr;

// Process-wide pool of cached blocks per class, and the chunks they were cut from.
std::mutex g_pool_mutex;
FreeList g_pool[kClasses];
void *g_chunks = nullptr;  // chunks linked through their first word, kept reachable

std::atomic<long> g_fail_after{0};

pthread_key_t g_exit_key;
std::atomic<bool> g_exit_key_made{false};
pthread_once_t g_exit_key_once = PTHREAD_ONCE_INIT;

constexpr std::size_t block_bytes(int c) { return sizeof(Header) + kClassSize[c]; }

// Number of blocks moved at once between a thread's list and the pool, and cut
// from one chunk: about 32 KiB of blocks, at least 8.
constexpr std::uint32_t batch_of(int c) {
    const std::size_t n = 32768 / block_bytes(c);
    return static_cast<std::uint32_t>(n < 8 ? 8 : n);
}

// The classes up to 4 KiB by table, in steps of 16 bytes; above, the classes
// are the powers of two, found from the size's bit width.
constexpr std::size_t kTabled = 4096;
constexpr int kTabledBits = 12;       // 4096 == 1 << 12
constexpr int kFirstPowerClass = 16;  // kClassSize[16] == 8192
static_assert(kTabled == std::size_t{1} << kTabledBits &&
                  kClassSize[kFirstPowerClass - 1] == kTabled &&
                  kClassSize[kFirstPowerClass] == 2 * kTabled &&
                  kClassSize[kClasses - 1] == kTabled << (kClasses - kFirstPowerClass),
              "classes above 4 KiB are the powers of two");

struct ClassTable {
    std::uint8_t of[kTabled / 16 + 1];
    constexpr ClassTable() : of{} {
        int c = 0;
        for (std::size_t i = 0; i <= kTabled / 16; ++i) {
            while (kClassSize[c] < i * 16) ++c;
            of[i] = static_cast<std::uint8_t>(c);
        }
    }
};
constexpr ClassTable kClassOf;

int class_of(std::size_t size) {
    if (size <= kTabled) return kClassOf.of[(size + 15) / 16];
    // 4097..8192 -> 16, 8193..16384 -> 17, ...: one more class per bit of size - 1.
    const int bits = static_cast<int>(sizeof(unsigned long) * 8) -
                     __builtin_clzl(static_cast<unsigned long>(size - 1));
    return kFirstPowerClass + bits - (kTabledBits + 1);
}

// True when an injected failure hits this allocation.
bool injected_failure() {
    long n = g_fail_after.load(std::memory_order_relaxed);
    while (n > 0) {
        if (g_fail_after.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return n == 1;
    }
    return false;
}

// Takes up to max blocks off the front of list into a chain; returns its head
// and stores its length.
Header *take_chain(FreeList &list, std::uint32_t max, std::uint32_t *taken) {
    Header *head = list.head;
    Header *last = nullptr;
    std::uint32_t n = 0;
    for (Header *h = head; h != nullptr && n < max; h = h->next) {
        last = h;
        ++n;
    }
    if (last != nullptr) {
        list.head = last->next;
        last->next = nullptr;
    }
    list.count -= n;
    *taken = n;
    return n != 0 ? head : nullptr;
}

// Puts a chain of n blocks ending at last in front of list.
void put_chain(FreeList &list, Header *head, Header *last, std::uint32_t n) {
    last->next = list.head;
    list.head = head;
    list.count += n;
}

void flush_to_pool(ThreadCache &cache, int c, std::uint32_t keep) {
    FreeList &list = cache.lists[c];
    if (list.count <= keep) return;
    std::uint32_t n = 0;
    Header *head = take_chain(list, list.count - keep, &n);
    Header *last = head;
    while (last->next != nullptr) last = last->next;
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    put_chain(g_pool[c], head, last, n);
}

// Fills the thread's empty list of class c: from the pool when it has blocks,
// else from a new chunk. False when no memory was to be had.
bool refill(ThreadCache &cache, int c) {
    FreeList &list = cache.lists[c];
    {
        std::lock_guard<std::mutex> lock(g_pool_mutex);
        std::uint32_t n = 0;
        Header *head = take_chain(g_pool[c], batch_of(c), &n);
        if (head != nullptr) {
            list.head = head;
            list.count = n;
            return true;
        }
    }
    const std::uint32_t n = batch_of(c);
    constexpr std::size_t kChunkLink = sizeof(Header);  // keeps the blocks aligned
    auto *chunk = static_cast<unsigned char *>(std::malloc(kChunkLink + n * block_bytes(c)));
    if (chunk == nullptr) return false;
    Header *head = nullptr;
    for (std::uint32_t i = n; i-- > 0;) {
        auto *h = reinterpret_cast<Header *>(chunk + kChunkLink + i * block_bytes(c));
        h->next = head;
        h->size_class = static_cast<std::uint16_t>(c);
        h->magic = kMagicFree;
        head = h;
    }
    list.head = head;
    list.count = n;
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    std::memcpy(chunk, &g_chunks, sizeof g_chunks);
    g_chunks = chunk;
    return true;
}

// Runs when a thread that used the allocator ends: its cached blocks go to the
// pool and its shard to the pool of shards. Later use on this thread (from other
// thread-exit destructors) takes the slow paths.
void on_thread_exit(void *arg) {
    auto *cache = static_cast<ThreadCache *>(arg);
    for (int c = 0; c < kClasses; ++c) flush_to_pool(*cache, c, 0);
    if (cache->shard != &g_orphan) {
        std::lock_guard<std::mutex> lock(g_shards_mutex);
        cache->shard->next_free = g_free_shards;
        g_free_shards = cache->shard;
    }
    cache->shard = &g_orphan;
    cache->state = kEnded;
}

void make_exit_key() {
    if (pthread_key_create(&g_exit_key, on_thread_exit) == 0)
        g_exit_key_made.store(true, std::memory_order_release);
}

Shard *acquire_shard() {
    std::lock_guard<std::mutex> lock(g_shards_mutex);
    if (g_free_shards != nullptr) {
        Shard *s = g_free_shards;
        g_free_shards = s->next_free;
        s->next_free = nullptr;
        return s;
    }
    Shard *s = new (std::nothrow) Shard;
    if (s == nullptr) return &g_orphan;
    s->next_all = g_all_shards.load(std::memory_order_relaxed);
    g_all_shards.store(s, std::memory_order_release);
    return s;
}

// Gives the calling thread a shard and arranges for its cache to be flushed when
// it ends. Without the thread-exit hook the thread keeps to the slow paths.
void activate(ThreadCache &cache) {
    pthread_once(&g_exit_key_once, make_exit_key);
    if (!g_exit_key_made.load(std::memory_order_acquire) ||
        pthread_setspecific(g_exit_key, &cache) != 0) {
        cache.shard = &g_orphan;
        cache.state = kEnded;
        return;
    }
    cache.shard = acquire_shard();
    cache.state = kActive;
}

void *track(Header *h, Shard *shard, const char *file, int line) {
    h->shard = shard;
    h->file = file;
    h->line = line;
    h->magic = kMagicLive;
    h->prev = nullptr;
    {
        std::lock_guard<SpinLock> lock(shard->mutex);
        h->next = shard->live_head;
        if (h->next != nullptr) h->next->prev = h;
        shard->live_head = h;
        ++shard->live_count;
        ++shard->allocations;
    }
    return h + 1;
}

// Counts an allocation that failed.
void *failed(Shard *shard) {
    std::lock_guard<SpinLock> lock(shard->mutex);
    ++shard->allocations;
    return nullptr;
}

void *allocate(std::size_t size, const char *file, int line) {
    ThreadCache &cache = t_cache;
    if (cache.state == kFresh) activate(cache);
    Shard *shard = cache.shard;
    if (injected_failure()) return failed(shard);

    Header *h;
    if (size > kMaxSmall || cache.state != kActive || kBlocksOfTheirOwn) {
        // One malloc per block: large blocks, and threads past their end.
        if (size > SIZE_MAX - sizeof(Header)) return failed(shard);
        h = static_cast<Header *>(std::malloc(sizeof(Header) + size));
        if (h == nullptr) return failed(shard);
        h->size_class = kLargeClass;
    } else {
        const int c = class_of(size);
        FreeList &list = cache.lists[c];
        if (list.head == nullptr && !refill(cache, c)) return failed(shard);
        h = list.head;
        list.head = h->next;
        --list.count;
    }
    return track(h, shard, file, line);
}

[[noreturn]] void bad_release(const void *block, const Header *h) {
    std::fprintf(stderr, "kel_slab: release of %p, which is no live block of this allocator%s\n",
                 block, h->magic == kMagicFree ? " (released before)" : "");
    std::abort();
}

void release(void *block) {
    if (block == nullptr) return;
    Header *h = static_cast<Header *>(block) - 1;
    if (h->magic != kMagicLive) bad_release(block, h);
    Shard *shard = h->shard;
    {
        std::lock_guard<SpinLock> lock(shard->mutex);
        if (h->prev != nullptr) {
            h->prev->next = h->next;
        } else {
            shard->live_head = h->next;
        }
        if (h->next != nullptr) h->next->prev = h->prev;
        --shard->live_count;
    }
    h->magic = kMagicFree;
    if (h->size_class == kLargeClass) {
        std::free(h);
        return;
    }
    const int c = h->size_class;
    ThreadCache &cache = t_cache;
    if (cache.state == kFresh) activate(cache);  // a thread that only releases caches too
    if (cache.state == kActive) {
        FreeList &list = cache.lists[c];
        h->next = list.head;
        list.head = h;
        if (++list.count > 2 * batch_of(c)) flush_to_pool(cache, c, batch_of(c));
        return;
    }
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    put_chain(g_pool[c], h, h, 1);
}

struct Site {
    const char *file;
    int line;
};

bool site_less(const Site &a, const Site &b) {
    const int order = std::strcmp(a.file, b.file);
    return order != 0 ? order < 0 : a.line < b.line;
}

bool site_equal(const Site &a, const Site &b) {
    return a.line == b.line && std::strcmp(a.file, b.file) == 0;
}

std::size_t report() noexcept {
    std::vector<Site> sites;
    std::size_t total = 0;
    bool complete = true;
    for (Shard *s = g_all_shards.load(std::memory_order_acquire); s != nullptr; s = s->next_all) {
        std::lock_guard<SpinLock> lock(s->mutex);
        total += s->live_count;
        try {
            for (const Header *h = s->live_head; h != nullptr; h = h->next)
                sites.push_back({h->file != nullptr ? h->file : "?", h->line});
        } catch (const std::bad_alloc &) {
            complete = false;
        }
    }
    std::sort(sites.begin(), sites.end(), site_less);
    std::fprintf(stderr, "kel_slab: %zu block%s alive\n", total, total == 1 ? "" : "s");
    for (std::size_t i = 0; i < sites.size();) {
        std::size_t j = i + 1;
        while (j < sites.size() && site_equal(sites[i], sites[j])) ++j;
        std::fprintf(stderr, "kel_slab:   %s:%d: %zu\n", sites[i].file, sites[i].line, j - i);
        i = j;
    }
    if (!complete) std::fprintf(stderr, "kel_slab:   (list incomplete: out of memory)\n");
    return total;
}

std::size_t live() noexcept {
    std::size_t total = 0;
    for (Shard *s = g_all_shards.load(std::memory_order_acquire); s != nullptr; s = s->next_all) {
        std::lock_guard<SpinLock> lock(s->mutex);
        total += s->live_count;
    }
    return total;
}

unsigned long allocations() noexcept {
    unsigned long total = 0;
    for (Shard *s = g_all_shards.load(std::memory_order_acquire); s != nullptr; s = s->next_all) {
        std::lock_guard<SpinLock> lock(s->mutex);
        total += s->allocations;
    }
    return total;
}

void report_at_exit() { report(); }

// A fork copies the locks as they are, and a lock that another thread held would
// stay taken for ever in the child. Taken around the fork (in the one order the
// allocator nests them), every lock is free on both sides afterwards.
void before_fork() {
    g_shards_mutex.lock();
    for (Shard *s = g_all_shards.load(std::memory_order_acquire); s != nullptr; s = s->next_all)
        s->mutex.lock();
    g_pool_mutex.lock();
}

void after_fork() {
    g_pool_mutex.unlock();
    for (Shard *s = g_all_shards.load(std::memory_order_acquire); s != nullptr; s = s->next_all)
        s->mutex.unlock();
    g_shards_mutex.unlock();
}

// The exit report is registered before any static object of this library is
// made, so that it runs after their destructors have released what they held
// (exit handlers run in the reverse order of their registration).
__attribute__((constructor(101))) void slab_module_init() {
    pthread_atfork(before_fork, after_fork, after_fork);
    const char *setting = std::getenv("KEL_SLAB_REPORT");
    if (setting != nullptr && std::strcmp(setting, "1") == 0) std::atexit(report_at_exit);
}

// When the library is unloaded, no thread may call into it at its end any more.
__attribute__((destructor)) void slab_module_exit() {
    if (g_exit_key_made.exchange(false)) pthread_key_delete(g_exit_key);
}

// Size of count blocks of size bytes; false for negative arguments, and for a
// product that overflows the int the arguments come in.
bool array_bytes(int count, int size, std::size_t *ret) {
    int bytes = 0;
    if (count < 0 || size < 0 || __builtin_mul_overflow(count, size, &bytes)) return false;
    *ret = static_cast<std::size_t>(bytes);
    return true;
}

// A NUL-terminated copy of the length bytes at text.
char *copy_text(const char *text, std::size_t length, const char *file, int line) {
    if (length == SIZE_MAX) return nullptr;
    auto *copy = static_cast<char *>(allocate(length + 1, file, line));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

static_assert(std::is_trivially_destructible_v<Shard>, "shards outlive every static destructor");

}  // namespace

void *slab_alloc(std::size_t size, const char *file, int line) noexcept {
    return allocate(size, file, line);
}

void *slab_zalloc(std::size_t size, const char *file, int line) noexcept {
    void *block = allocate(size, file, line);
    if (block != nullptr) std::memset(block, 0, size);
    return block;
}

char *slab_strndup(const char *text, std::size_t n, const char *file, int line) noexcept {
    const void *nul = std::memchr(text, '\0', n);
    return copy_text(text, nul != nullptr ? static_cast<const char *>(nul) - text : n, file, line);
}

void slab_free(void *block) noexcept { release(block); }

}  // namespace kel::host

void *slab_dcalloc(int count, int size, const char *file, int line) {
    std::size_t bytes = 0;
    if (!kel::host::array_bytes(count, size, &bytes)) return nullptr;
    return kel::host::slab_zalloc(bytes, file, line);
}

char *slab_dstrdup(const char *text, const char *file, int line) {
    if (text == nullptr) return nullptr;
    return kel::host::copy_text(text, std::strlen(text), file, line);
}

void slab_cbcontext_free(void *block, const char * /*file*/, int /*line*/) {
    kel::host::slab_free(block);
}

size_t kel_slab_live(void) { return kel::host::live(); }

size_t kel_slab_report(void) { return kel::host::report(); }

void kel_slab_fail_after(long n) {
    kel::host::g_fail_after.store(n > 0 ? n : 0, std::memory_order_relaxed);
}

unsigned long kel_slab_allocations(void) { return kel::host::allocations(); }
