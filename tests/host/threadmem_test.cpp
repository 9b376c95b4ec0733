// Thread memory: a record per thread made on its first request, handed back at
// the thread's end or at the key's deletion, each exactly once.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "kelhost.h"

namespace {

// What the callbacks saw. Plain function pointers carry no context, so this is
// process-wide and reset by each test.
struct Recorder {
    std::mutex mutex;
    std::vector<void *> made;
    std::vector<void *> released;
    int failures_to_come = 0;
    int alloc_calls = 0;

    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        made.clear();
        released.clear();
        failures_to_come = 0;
        alloc_calls = 0;
    }
    std::vector<void *> released_copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return released;
    }
    int calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return alloc_calls;
    }
};
Recorder g_recorder;

void *record_alloc() {
    std::lock_guard<std::mutex> lock(g_recorder.mutex);
    ++g_recorder.alloc_calls;
    if (g_recorder.failures_to_come > 0) {
        --g_recorder.failures_to_come;
        return nullptr;
    }
    void *record = slab_dcalloc(1, 24, __FILE_NAME__, __LINE__);
    g_recorder.made.push_back(record);
    return record;
}

void record_release(void *record) {
    {
        std::lock_guard<std::mutex> lock(g_recorder.mutex);
        g_recorder.released.push_back(record);
    }
    slab_cbcontext_free(record, __FILE_NAME__, __LINE__);
}

// Makes a thread that does its work, then waits until released before it ends.
class Parked {
   public:
    template <typename Work>
    explicit Parked(Work work)
        : thread_([this, work] {
              work();
              std::unique_lock<std::mutex> lock(mutex_);
              done_ = true;
              cv_.notify_all();
              cv_.wait(lock, [this] { return go_on_; });
          }) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return done_; });
    }
    // Lets the thread end and waits for it.
    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            go_on_ = true;
            cv_.notify_all();
        }
        thread_.join();
    }
    ~Parked() {
        if (thread_.joinable()) finish();
    }

   private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    bool go_on_ = false;
    std::thread thread_;
};

class ThreadMem : public testing::Test {
   protected:
    void SetUp() override {
        live_before_ = kel_slab_live();
        g_recorder.reset();
        ASSERT_EQ(cthreadmem_create_key(&key_, 24, record_alloc, record_release), 0);
        ASSERT_NE(key_, 0u);
    }
    void TearDown() override {
        if (key_ != 0) {
            EXPECT_EQ(cthreadmem_delete_key(key_), 0);
        }
        // Each record made was released, and only once.
        std::vector<void *> made = g_recorder.made;
        std::vector<void *> released = g_recorder.released_copy();
        std::sort(made.begin(), made.end());
        std::sort(released.begin(), released.end());
        EXPECT_EQ(released, made);
        EXPECT_EQ(kel_slab_live(), live_before_);
    }
    void delete_key() {
        ASSERT_EQ(cthreadmem_delete_key(key_), 0);
        key_ = 0;
    }
    unsigned long key_ = 0;
    std::size_t live_before_ = 0;
};

TEST_F(ThreadMem, OneRecordPerThreadMadeOnFirstRequest) {
    EXPECT_EQ(g_recorder.calls(), 0) << "nothing is made before it is asked for";
    void *mine = cthreadmem_get_specific(key_);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(cthreadmem_get_specific(key_), mine);
    EXPECT_EQ(g_recorder.calls(), 1);

    void *theirs = nullptr;
    void *theirs_again = nullptr;
    std::thread([&] {
        theirs = cthreadmem_get_specific(key_);
        theirs_again = cthreadmem_get_specific(key_);
    }).join();
    ASSERT_NE(theirs, nullptr);
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(theirs_again, theirs);
    EXPECT_EQ(g_recorder.released_copy(), std::vector<void *>{theirs}) << "released at its end";
    EXPECT_EQ(cthreadmem_get_specific(key_), mine) << "this thread's record is untouched";
}

TEST_F(ThreadMem, ThreadWithoutARecordReleasesNothing) {
    std::thread([] {}).join();
    EXPECT_TRUE(g_recorder.released_copy().empty());
}

TEST_F(ThreadMem, FailedAllocationIsTriedAgainOnTheNextRequest) {
    g_recorder.failures_to_come = 2;
    EXPECT_EQ(cthreadmem_get_specific(key_), nullptr);
    EXPECT_EQ(cthreadmem_get_specific(key_), nullptr);
    void *record = cthreadmem_get_specific(key_);
    EXPECT_NE(record, nullptr);
    EXPECT_EQ(cthreadmem_get_specific(key_), record);
    EXPECT_EQ(g_recorder.calls(), 3);
}

TEST_F(ThreadMem, DeletionReleasesTheRecordsOfEveryThread) {
    constexpr int kThreads = 6;
    std::vector<std::unique_ptr<Parked>> threads;
    std::vector<void *> records(kThreads, nullptr);
    for (int i = 0; i < kThreads; ++i)
        threads.push_back(
            std::make_unique<Parked>([&, i] { records[i] = cthreadmem_get_specific(key_); }));
    records.push_back(cthreadmem_get_specific(key_));
    for (void *r : records) ASSERT_NE(r, nullptr);

    const unsigned long old_key = key_;
    delete_key();
    std::vector<void *> released = g_recorder.released_copy();
    std::sort(released.begin(), released.end());
    std::sort(records.begin(), records.end());
    EXPECT_EQ(released, records);
    EXPECT_EQ(kel_slab_live(), live_before_);

    EXPECT_EQ(cthreadmem_get_specific(old_key), nullptr);
    for (auto &t : threads) t->finish();  // their ends must not release anything again
    EXPECT_EQ(g_recorder.released_copy().size(), records.size());
}

// Threads end while the key is being deleted: every record is released once,
// by one side or the other.
TEST_F(ThreadMem, ThreadEndsRacingTheDeletion) {
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (key_ == 0) {
            ASSERT_EQ(cthreadmem_create_key(&key_, 24, record_alloc, record_release), 0);
        }
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&, key = key_] {
                cthreadmem_get_specific(key);  // NULL once the deletion came first
                ready.fetch_add(1);
            });
        }
        while (ready.load() < 1 + round % 4) std::this_thread::yield();
        delete_key();
        for (std::thread &t : threads) t.join();
    }
}

TEST_F(ThreadMem, KeysAreIndependent) {
    unsigned long other = 0;
    ASSERT_EQ(cthreadmem_create_key(&other, 24, record_alloc, record_release), 0);
    EXPECT_NE(other, key_);
    void *a = cthreadmem_get_specific(key_);
    void *b = cthreadmem_get_specific(other);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_NE(a, b);
    ASSERT_EQ(cthreadmem_delete_key(other), 0);
    EXPECT_EQ(g_recorder.released_copy(), std::vector<void *>{b});
    EXPECT_EQ(cthreadmem_get_specific(key_), a);
}

TEST_F(ThreadMem, UnknownKeysAreRefused) {
    for (unsigned long word : {0ul, 1ul, 12345ul, ~0ul, key_ + 1, key_ ^ (1ul << 12)}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(cthreadmem_get_specific(word), nullptr);
        EXPECT_LT(cthreadmem_delete_key(word), 0);
    }
    const unsigned long old_key = key_;
    delete_key();
    EXPECT_LT(cthreadmem_delete_key(old_key), 0) << "deleted twice";
    EXPECT_EQ(cthreadmem_get_specific(old_key), nullptr);

    // A new key may take the old one's place inside; the old word stays dead.
    ASSERT_EQ(cthreadmem_create_key(&key_, 24, record_alloc, record_release), 0);
    EXPECT_NE(key_, old_key);
    EXPECT_EQ(cthreadmem_get_specific(old_key), nullptr);
    EXPECT_EQ(g_recorder.calls(), 0);

    unsigned long bad = 99;
    EXPECT_LT(cthreadmem_create_key(nullptr, 24, record_alloc, record_release), 0);
    EXPECT_LT(cthreadmem_create_key(&bad, 24, nullptr, record_release), 0);
    EXPECT_EQ(bad, 0u) << "a failed creation leaves no usable word";
    EXPECT_LT(cthreadmem_create_key(&bad, -1, record_alloc, record_release), 0);
}

// The library makes its key when loaded and deletes it when unloaded: unloading
// it must release the records of every thread, and the threads' later ends must
// not call into the unloaded code.
TEST(ThreadMemLibrary, UnloadingTheLibraryReleasesEveryRecord) {
    const std::size_t before = kel_slab_live();
    void *library = dlopen(KEL_LIBKELQUERY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using QueryFn = int (*)(const char *);
    auto query = reinterpret_cast<QueryFn>(dlsym(library, "QueryAsync"));
    ASSERT_NE(query, nullptr);

    // A query string without a colon is refused, after the thread's state was made.
    EXPECT_EQ(query("no colon"), -1);
    std::vector<std::unique_ptr<Parked>> threads;
    for (int i = 0; i < 3; ++i)
        threads.push_back(std::make_unique<Parked>([&] { EXPECT_EQ(query("no colon"), -1); }));
    EXPECT_EQ(kel_slab_live(), before + 4);

    ASSERT_EQ(dlclose(library), 0);
    EXPECT_EQ(kel_slab_live(), before);
    for (auto &t : threads) t->finish();
}

}  // namespace
