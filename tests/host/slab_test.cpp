// Allocator of the host platform, through its exported interface: tracking by
// file and line, the report, fault injection, and use from many threads.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kelhost.h"
#include "no_blocks_left.h"

#if defined(__SANITIZE_ADDRESS__)
#define KEL_TEST_ASAN 1
#elif defined(__has_feature)
// Clang has no __SANITIZE_ADDRESS__ in its older form of the check and answers through
// __has_feature instead. The macro expands in the #if that uses it, so KEL_TEST_ASAN must stay
// confined to preprocessor conditions.
#define KEL_TEST_ASAN __has_feature(address_sanitizer)
#else
#define KEL_TEST_ASAN 0
#endif

namespace {

// These are macros, not functions, so that __LINE__ is the line of the call; the report tests look
// for exactly that line.
#define ALLOC(size) slab_dcalloc(1, (size), __FILE_NAME__, __LINE__)
#define ALLOC_N(count, size) slab_dcalloc((count), (size), __FILE_NAME__, __LINE__)
#define FREE(block) slab_cbcontext_free((block), __FILE_NAME__, __LINE__)

// Runs the report with stderr redirected, so that the text can be searched while the returned
// number of live blocks goes to *count. Google Test allows one stderr capture at a time, so this
// must not be called inside another.
std::string captured_report(std::size_t *count) {
    testing::internal::CaptureStderr();
    *count = kel_slab_report();
    return testing::internal::GetCapturedStderr();
}

class Slab : public NoBlocksLeft {};

TEST_F(Slab, ReportListsLiveBlocksByFileAndLine) {
    std::vector<void *> blocks;
    // The + 1 names the line that follows, so the allocation must stay directly below, on one
    // line; the same goes for line_copy.
    const int line_three = __LINE__ + 1;
    for (int i = 0; i < 3; ++i) blocks.push_back(ALLOC(24));
    const int line_copy = __LINE__ + 1;
    blocks.push_back(slab_dstrdup("text", __FILE_NAME__, __LINE__));
    blocks.push_back(slab_dcalloc(1, 100000, "large.cpp", 5));  // beyond the size classes
    // The same name in two places of memory is one file.
    const char name_a[] = "grouped.cpp";
    // Two arrays have two addresses, where equal string literals might share one. Grouping by
    // pointer alone would give two entries of 1 instead of the single entry of 2 expected below.
    const char name_b[] = "grouped.cpp";
    blocks.push_back(slab_dcalloc(2, 8, name_a, 9));
    blocks.push_back(slab_dcalloc(2, 8, name_b, 9));
    for (void *b : blocks) ASSERT_NE(b, nullptr);

    std::size_t count = 0;
    std::string report = captured_report(&count);
    // Seven blocks: three from the loop, the copied text, the large one and two under grouped.cpp.
    // The base count is added because the fixture does not demand that a test starts with none
    // alive.
    EXPECT_EQ(count, live_before_ + 7);
    EXPECT_EQ(kel_slab_live(), live_before_ + 7);
    const std::string file = __FILE_NAME__;
    EXPECT_NE(report.find(file + ":" + std::to_string(line_three) + ": 3\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find(file + ":" + std::to_string(line_copy) + ": 1\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("large.cpp:5: 1\n"), std::string::npos) << report;
    EXPECT_NE(report.find("grouped.cpp:9: 2\n"), std::string::npos) << report;

    for (void *b : blocks) FREE(b);
    report = captured_report(&count);
    EXPECT_EQ(count, live_before_);
    // A place whose blocks are all released must vanish from the report, not stay listed with a
    // count of 0.
    EXPECT_EQ(report.find(file + ":"), std::string::npos) << report;
    EXPECT_EQ(report.find("grouped.cpp"), std::string::npos) << report;
}

TEST_F(Slab, CallocArguments) {
    struct Case {
        int count, size;
        bool block;
    };
    // Each argument has to be checked by itself: INT_MIN times INT_MIN is positive. 65536 x 32768
    // is 2147483648, one more than INT_MAX. A count or size of zero is no error and still yields a
    // block that must be released.
    const Case cases[] = {
        {-1, 8, false},
        {8, -1, false},
        {INT_MIN, INT_MIN, false},
        {INT_MAX, INT_MAX, false},
        {65536, 32768, false},  // beyond an int
        {0, 8, true},
        {1, 0, true},
        {3, 5, true},
        {1, 4096, true},
        {1, 4097, true},
        {1000, 100, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.size));
        auto *block = static_cast<unsigned char *>(ALLOC_N(c.count, c.size));
        EXPECT_EQ(block != nullptr, c.block);
        if (block == nullptr) continue;
        // The cast comes before the multiplication, which is therefore done in size_t. For zero
        // bytes the range is empty and the check for zeroes holds without reading anything.
        const std::size_t bytes = static_cast<std::size_t>(c.count) * c.size;
        EXPECT_TRUE(std::all_of(block, block + bytes, [](unsigned char b) { return b == 0; }));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u);
        FREE(block);
    }
    EXPECT_EQ(slab_dstrdup(nullptr, __FILE_NAME__, __LINE__), nullptr);
    FREE(nullptr);
}

// Released blocks come back for the next allocations; they must come back zeroed,
// aligned and whole. The sizes straddle the class limits, the large classes
// included: a block smaller than asked for would overwrite its neighbour's header.
TEST_F(Slab, ReusedBlocksAreZeroedAndAligned) {
    for (int size : {1, 16, 17, 100, 1000, 4096, 4097, 5000, 8192, 8193, 32769, 65536, 65537}) {
        SCOPED_TRACE("size " + std::to_string(size));
        std::vector<unsigned char *> blocks;
        for (int round = 0; round < 2; ++round) {
            // All 300 blocks are held together before any is released, so a block handed out twice
            // would show the first holder's 0xa5 bytes in the check for zeroes.
            for (int i = 0; i < 300; ++i) {
                auto *b = static_cast<unsigned char *>(ALLOC(size));
                ASSERT_NE(b, nullptr);
                ASSERT_EQ(reinterpret_cast<std::uintptr_t>(b) % alignof(std::max_align_t), 0u);
                ASSERT_TRUE(std::all_of(b, b + size, [](unsigned char x) { return x == 0; }));
                // Dirties the whole block. Without this, a reused block that the allocator had
                // failed to clear could pass the check in the second round.
                std::memset(b, 0xa5, static_cast<std::size_t>(size));
                blocks.push_back(b);
            }
            for (unsigned char *b : blocks) FREE(b);
            blocks.clear();
        }
    }
}

TEST_F(Slab, CopiesText) {
    const std::string long_text(10000, 'l');
    for (const std::string &text : {std::string(), std::string("abc"), long_text}) {
        char *copy = slab_dstrdup(text.c_str(), __FILE_NAME__, __LINE__);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy, text);
        // Both sides are char pointers here, so this compares addresses: the copy must have memory
        // of its own. The line above compares the text, because one side is a std::string.
        EXPECT_NE(copy, text.c_str());
        FREE(copy);
    }
}

TEST_F(Slab, NthAllocationFromNowFails) {
    const unsigned long before = kel_slab_allocations();
    // Counts from here over every kind of allocation: a is the first, the text copy b the second,
    // the large block c the third and so the one that fails. The fourth, d, succeeds again.
    kel_slab_fail_after(3);
    void *a = ALLOC(8);
    void *b = slab_dstrdup("b", __FILE_NAME__, __LINE__);
    void *c = ALLOC(100000);
    void *d = ALLOC(8);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr) << "only the nth fails";
    EXPECT_EQ(kel_slab_allocations() - before, 4u) << "failed allocations count too";
    FREE(a);
    FREE(b);
    FREE(d);

    kel_slab_fail_after(2);
    kel_slab_fail_after(0);  // turned off before it hit
    // Ten allocations go well past the second, where the cancelled failure would have struck.
    std::vector<void *> blocks;
    for (int i = 0; i < 10; ++i) blocks.push_back(ALLOC(8));
    EXPECT_EQ(std::count(blocks.begin(), blocks.end(), nullptr), 0);
    for (void *x : blocks) FREE(x);
}

TEST_F(Slab, InjectedFailureHitsWhicheverThreadAllocatesNext) {
    kel_slab_fail_after(1);
    // Starts as some non-null pointer, so that null afterwards proves the thread stored a failed
    // result.
    void *on_thread = this;
    std::thread([&] { on_thread = ALLOC(8); }).join();
    EXPECT_EQ(on_thread, nullptr);
    // The failure was used up on the other thread; the countdown is shared by all threads and
    // strikes once.
    void *after = ALLOC(8);
    EXPECT_NE(after, nullptr);
    FREE(after);
}

TEST_F(Slab, BlocksMayBeReleasedOnAnotherThread) {
    std::vector<void *> made_there;
    std::thread([&] {
        for (int i = 0; i < 2000; ++i) made_there.push_back(ALLOC(1 + i % 5000));
    }).join();  // the thread has ended before its blocks are released
    EXPECT_EQ(kel_slab_live(), live_before_ + 2000);
    for (void *b : made_there) FREE(b);
    EXPECT_EQ(kel_slab_live(), live_before_);

    std::vector<void *> made_here;
    for (int i = 0; i < 2000; ++i) made_here.push_back(ALLOC(1 + i % 5000));
    // The opposite direction: the releasing thread made none of these blocks and ends right after.
    // The fixture's TearDown checks that the live count has come back down.
    std::thread([&] {
        for (void *b : made_here) FREE(b);
    }).join();
}

// Threads allocate, fill, check and release blocks of every size, handing a share
// to other threads to release. Every block holds its owner's pattern to the end
// (no block is handed out twice), and the counts come out right: while the
// threads wait with blocks in hand, and after they are done.
TEST_F(Slab, ManyThreadsAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kOps = 20000;
    constexpr int kKept = 500;
    // Size and pattern travel with the block, so whichever thread releases it can check it without
    // knowing who filled it.
    struct Handed {
        unsigned char *block;
        std::size_t size;
        unsigned char pattern;
    };
    // Guards exchange, waiting, go_on and held. The one condition variable serves both the workers
    // and the main thread, which wait for different things, hence notify_all throughout.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Handed> exchange;
    int waiting = 0;
    bool go_on = false;
    std::atomic<unsigned long> attempts{0};
    std::size_t held[kThreads] = {};
    const unsigned long allocations_before = kel_slab_allocations();

    auto check = [](const Handed &h) {
        return std::all_of(h.block, h.block + h.size,
                           [&](unsigned char b) { return b == h.pattern; });
    };
    auto worker = [&](int id) {
        std::mt19937 random(static_cast<unsigned>(id));
        std::vector<Handed> mine;
        bool intact = true;
        // Checks the pattern before the release, since the memory may belong to another thread
        // right after it. Damage is only noted in intact and reported once per thread at the end.
        auto release = [&](const Handed &h) {
            intact = intact && check(h);
            FREE(h.block);
        };
        for (int op = 0; op < kOps; ++op) {
            // Of 100 draws, 0 to 54 allocate, 55 to 84 release a block of the thread's own, 85 to
            // 92 hand one over and 93 to 99 release one that was handed over. With nothing of its
            // own the thread allocates whatever the draw, so the other branches may use
            // mine.back(); with an empty exchange the last group hands over instead.
            const unsigned r = random() % 100;
            if (r < 55 || mine.empty()) {
                const std::size_t size = r == 0 ? 20000 : random() % 4200;
                auto *b = static_cast<unsigned char *>(ALLOC(static_cast<int>(size)));
                attempts.fetch_add(1);
                if (b == nullptr) {
                    intact = false;
                    continue;
                }
                // The upper four bits are the thread and the lower four the operation: thread 3 at
                // operation 20 writes 3 * 16 + 4 = 52. With eight threads the largest value is
                // 127, which fits the byte.
                const auto pattern = static_cast<unsigned char>(id * 16 + op % 16);
                std::memset(b, pattern, size);
                mine.push_back({b, size, pattern});
            } else if (r < 85) {
                // Moving a random block to the end makes the release order random and the removal
                // cheap.
                std::swap(mine[random() % mine.size()], mine.back());
                release(mine.back());
                mine.pop_back();
            } else {
                std::lock_guard<std::mutex> lock(mutex);
                if (r < 93 || exchange.empty()) {
                    exchange.push_back(mine.back());
                    mine.pop_back();
                } else {
                    release(exchange.back());
                    exchange.pop_back();
                }
            }
        }
        while (mine.size() > kKept) {
            release(mine.back());
            mine.pop_back();
        }
        {
            // Meeting point: each worker records what it holds and then stays idle until go_on, so
            // the main thread can compare counts while nothing is being allocated or released.
            std::unique_lock<std::mutex> lock(mutex);
            held[id] = mine.size();
            ++waiting;
            cv.notify_all();
            cv.wait(lock, [&] { return go_on; });
        }
        for (const Handed &h : mine) release(h);
        EXPECT_TRUE(intact) << "thread " << id;
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, i);
    std::size_t in_hand = 0;
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return waiting == kThreads; });
        // Blocks in the exchange belong to no worker's held count, so they are added separately to
        // get the expected number alive.
        in_hand = exchange.size();
        std::size_t reported = 0;
        testing::internal::CaptureStderr();
        reported = kel_slab_report();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(reported, kel_slab_live());
        for (std::size_t h : held) in_hand += h;
        EXPECT_EQ(kel_slab_live(), live_before_ + in_hand);
        go_on = true;
        cv.notify_all();
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(kel_slab_live(), live_before_ + exchange.size());
    for (const Handed &h : exchange) {
        EXPECT_TRUE(check(h));
        FREE(h.block);
    }
    // Holds only because workers count an attempt before looking at its result, as the allocator
    // counts failed allocations too.
    EXPECT_EQ(kel_slab_allocations() - allocations_before, attempts.load());
}

// Record maker for the thread-memory keys below, paired with drop_record. The records come from
// the allocator under test, so one that is never dropped would show in the fixture's live count.
void *keep_record() { return slab_dcalloc(1, 8, __FILE_NAME__, __LINE__); }
void drop_record(void *record) { FREE(record); }

// A child forked while other threads allocate (and make and delete thread-memory
// keys) can allocate, release and use thread memory: no lock of the parent's
// other threads stays taken in it. A child that hangs is ended by its alarm.
TEST_F(Slab, ForkWhileOtherThreadsAllocate) {
#if KEL_TEST_ASAN
    // Seen here: the child hangs inside the sanitizer's own malloc, whose locks it
    // does not take around a fork.
    GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe";
#endif
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 2; ++t) {
        busy.emplace_back([&] {
            std::vector<void *> blocks;
            while (!stop.load()) {
                for (int i = 0; i < 300; ++i) blocks.push_back(ALLOC(i % 2 ? 24 : 700));
                for (void *b : blocks) FREE(b);
                blocks.clear();
                unsigned long key = 0;
                if (cthreadmem_create_key(&key, 8, keep_record, drop_record) == 0) {
                    cthreadmem_get_specific(key);
                    cthreadmem_delete_key(key);
                }
            }
        });
    }
    int hung = 0, failed = 0;
    // Whether another thread is inside the allocator at the moment of a fork is chance, so one
    // fork would prove little.
    for (int i = 0; i < 100; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The alarm's default action kills the child, which the parent then sees as
            // WIFSIGNALED. Death by another signal is counted under hung as well.
            alarm(10);
            std::vector<void *> blocks;
            for (int n = 0; n < 2000; ++n) blocks.push_back(ALLOC(n % 2 ? 24 : 700));
            for (void *b : blocks) FREE(b);
            unsigned long key = 0;
            const bool ok = cthreadmem_create_key(&key, 8, keep_record, drop_record) == 0 &&
                            cthreadmem_get_specific(key) != nullptr &&
                            cthreadmem_delete_key(key) == 0;
            // _exit skips exit handlers and does not flush stdio buffers copied from the parent,
            // so the child cannot repeat the parent's output.
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        hung += WIFSIGNALED(status);
        failed += WIFEXITED(status) && WEXITSTATUS(status) != 0;
        if (hung != 0) break;  // one is enough
    }
    // The threads must be joined before the test ends: they release their last blocks on the way
    // out, and TearDown compares the live count.
    stop = true;
    for (std::thread &t : busy) t.join();
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
}

TEST(SlabDeathTest, SecondReleaseOfABlockStopsTheProcess) {
    // The statement runs in a child process, so neither the block nor the abort touches this one.
    EXPECT_DEATH(
        {
            void *b = ALLOC(32);
            FREE(b);
            FREE(b);
        },
        "released before|use-after-free");  // the latter: AddressSanitizer saw it first
}

// Written by the child only if execl returns, so output equal to this text means the program could
// not be started again.
constexpr char kExecFailed[] = "exec failed";

// Runs this program again, leaking a block and running no test, with or without
// the report setting; returns what it wrote on stderr.
std::string run_self(bool report_setting) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        // Stderr goes into the pipe and stdout to /dev/null, which keeps Google Test's own output
        // out of the returned text.
        dup2(fds[1], 2);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 1);
        close(fds[0]);
        close(fds[1]);
        // The child inherits the environment, so the setting is removed explicitly in the other
        // case; the caller may have it set.
        if (report_setting) {
            setenv("KEL_SLAB_REPORT", "1", 1);
        } else {
            unsetenv("KEL_SLAB_REPORT");
        }
        setenv("KEL_TEST_LEAK_ONE", "1", 1);
        execl("/proc/self/exe", "slab_test", "--gtest_filter=-*", static_cast<char *>(nullptr));
        ssize_t ignored = write(2, kExecFailed, sizeof kExecFailed - 1);
        (void)ignored;
        _exit(127);
    }
    // The parent's copy of the write end must go first, or read would never report the end of the
    // stream.
    close(fds[1]);
    std::string out;
    char buffer[4096];
    // Reads to the end before waiting: a child blocked on a full pipe would never exit if waitpid
    // came first.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

// A fixed number passed in place of __LINE__, so the expected report entry does not move when the
// code does.
constexpr int kLeakLine = 4242;
bool leak_one() { return slab_dcalloc(1, 40, __FILE_NAME__, kLeakLine) != nullptr; }

// The program run again by ReportAtExitWhenAsked leaks one block as it starts.
const bool g_leaked = std::getenv("KEL_TEST_LEAK_ONE") != nullptr && leak_one();

TEST(SlabAtExit, ReportAtExitWhenAsked) {
    // If the variable were set for this process too, it would have leaked a block itself.
    ASSERT_FALSE(g_leaked);
    const int line = kLeakLine;
    const std::string with = run_self(true);
    if (with == kExecFailed) GTEST_SKIP() << "cannot run this program again here";
    EXPECT_NE(with.find("kel_slab: 1 block alive\n"), std::string::npos) << with;
    EXPECT_NE(with.find(std::string(__FILE_NAME__) + ":" + std::to_string(line) + ": 1\n"),
              std::string::npos)
        << with;
    // The same block leaks in this run, so silence shows that the setting alone decides about the
    // report.
    const std::string without = run_self(false);
    EXPECT_EQ(without.find("kel_slab"), std::string::npos) << without;
}

}  // namespace
