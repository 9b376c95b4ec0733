// Load and soak against a service in a child process. The sizes are those of a
// short run by default; KEL_SOAK=long selects the full ones:
//   one client, many queries in a row: 20,000 (long: 1,000,000), resident memory
//     flat after warm-up (growth under 1 MiB) and no allocator block left;
//   16 client threads at once, each with its own texts: 300 queries each (long:
//     10,000), each thread receives exactly its own values;
//   a table refreshed completely twice: 3,000 entries (long: 100,000).

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kel_slab.h"
#include "query_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define REL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define REL_SANITIZED 1
#endif
#endif
#ifndef REL_SANITIZED
#define REL_SANITIZED 0
#endif

namespace kel::test {
namespace {

bool long_run() {
    const char *soak = std::getenv("KEL_SOAK");
    return soak != nullptr && std::strcmp(soak, "long") == 0;
}

class Load : public ::testing::Test {
   protected:
    static void SetUpTestSuite() { ASSERT_TRUE(service_.start("load")); }
    static void TearDownTestSuite() { service_.stop(); }
    static ServiceProcess service_;
};
ServiceProcess Load::service_;

// Sends query, retrying while the service's queue is full (the platform says so
// with -EAGAIN or -ENOBUFS rather than waiting); counts the retries.
int send_query(const char *query, long *retries) {
    for (;;) {
        const int rc = QueryAsync(query);
        if (rc != -EAGAIN && rc != -ENOBUFS) return rc;
        ++*retries;
        std::this_thread::yield();
    }
}

// One thread's queries: "load:echo <tag>-<i>" in a row, each checked for exactly
// its own value. Returns the number of wrong or missing replies.
long query_in_a_row(const std::string &tag, long count, long *retries,
                    const std::function<void(long)> &after_each = nullptr) {
    Outcome outcome;
    capture_into(&outcome);
    if (QueryAsyncInit(capture) != 0) return count;
    long wrong = 0;
    std::string query;
    std::string expected;
    const auto limit = query_timeout() + 10s;
    for (long i = 0; i < count; ++i) {
        expected = tag + "-" + std::to_string(i);
        query = "load:echo " + expected;
        outcome = {};
        if (send_query(query.c_str(), retries) != 0 ||
            !run_until([&] { return outcome.calls > 0; }, limit) || outcome.values.size() != 1 ||
            outcome.values[0].second != expected) {
            ++wrong;
        }
        if (after_each) after_each(i);
    }
    QueryAsyncExit(1);
    capture_into(nullptr);
    return wrong;
}

TEST_F(Load, OneClientManyQueriesKeepsMemoryFlat) {
    const long count = long_run() ? 1000000 : 20000;
    const long warm_up = count / 10;
    const size_t baseline = kel_slab_live();
    long rss_warm = 0;
    long rss_end = 0;
    long wrong = 0;
    long retries = 0;
    const auto start = std::chrono::steady_clock::now();
    std::thread([&] {
        wrong = query_in_a_row("soak", count, &retries, [&](long i) {
            if (i == warm_up) rss_warm = resident_bytes();
            if (i == count - 1) rss_end = resident_bytes();
        });
    }).join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "[ soak     ] %ld queries in %.1f s (%.0f/s), RSS %ld KiB after warm-up, %ld KiB "
        "at the end, %ld send retries\n",
        count, seconds, count / seconds, rss_warm / 1024, rss_end / 1024, retries);
    EXPECT_EQ(wrong, 0);
    if (!REL_SANITIZED) {
        EXPECT_LT(rss_end - rss_warm, 1L << 20) << "resident memory grew";
    }
    EXPECT_EQ(kel_slab_live(), baseline);
    EXPECT_EQ(kel_slab_report(), baseline) << "allocator report not empty";
}

TEST_F(Load, SixteenThreadsAtOnceEachReceiveTheirOwnValues) {
    constexpr int kThreads = 16;
    const long count = long_run() ? 10000 : 300;
    const size_t baseline = kel_slab_live();
    std::mutex mutex;
    std::condition_variable go;
    int ready = 0;
    std::vector<long> wrong(kThreads, 0);
    std::vector<long> retries(kThreads, 0);
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                ++ready;
                go.notify_all();
                go.wait(lock, [&] { return ready == kThreads; });
            }
            wrong[t] = query_in_a_row("thread" + std::to_string(t), count, &retries[t]);
        });
    }
    for (std::thread &t : threads) t.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long total_retries = 0;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
        total_retries += retries[t];
    }
    std::printf("[ threads  ] %d threads x %ld queries in %.1f s (%.0f/s), %ld send retries\n",
                kThreads, count, seconds, kThreads * count / seconds, total_retries);
    EXPECT_EQ(kel_slab_live(), baseline);
}

// Two runs over the same table; the service is restarted in between as a new
// generation, so a complete second run changes and marks every entry.
TEST_F(Load, LargeTableIsRefreshedCompletely) {
    const int entries = long_run() ? 100000 : 3000;
    static bool done;
    std::vector<std::string> queries;
    std::vector<WebVar> table(static_cast<size_t>(entries) + 1);
    for (int i = 0; i < entries; ++i) queries.push_back("load:tag e" + std::to_string(i));
    for (int i = 0; i < entries; ++i)
        table[static_cast<size_t>(i)] = {queries[i].c_str(), nullptr, 0};
    table[static_cast<size_t>(entries)] = {nullptr, nullptr, 0};
    const size_t baseline = kel_slab_live();

    for (int generation = 1; generation <= 2; ++generation) {
        SCOPED_TRACE("run " + std::to_string(generation));
        ASSERT_TRUE(service_.start("load", generation));
        const auto start = std::chrono::steady_clock::now();
        std::thread([&] {
            done = false;
            ASSERT_EQ(query_webvars(table.data(), [] { done = true; }), 0);
            ASSERT_TRUE(run_until([] { return done; }, 600s));
            query_webvars_exit();
        }).join();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("[ table    ] %d entries refreshed in %.1f s\n", entries, seconds);
        long wrong = 0;
        for (int i = 0; i < entries; ++i) {
            const WebVar &e = table[static_cast<size_t>(i)];
            const std::string want = std::to_string(generation) + ":e" + std::to_string(i);
            if (e.value == nullptr || want != e.value || e.changed != (generation == 2 ? 1 : 0))
                ++wrong;
        }
        EXPECT_EQ(wrong, 0) << "entries not refreshed as they should be";
    }
    for (WebVar &e : table) slab_cbcontext_free(e.value, __FILE_NAME__, __LINE__);
    EXPECT_EQ(kel_slab_live(), baseline);
}

}  // namespace
}  // namespace kel::test
