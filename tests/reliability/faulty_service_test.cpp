// Services that fail while a client waits, end to end with the service in a child
// process: one that dies after a part with "more follows", and one that dies and
// is restarted in the middle of a table run.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kel_slab.h"
#include "query_support.h"

namespace kel::test {
namespace {

// The caller gets NULL once the timeout has run out, not earlier; the values of
// the part that did arrive are released, and so is everything else once the
// thread has ended.
TEST(FaultyService, DyingAfterAPartWithMoreToFollowEndsInNullAtTheTimeout) {
    ServiceProcess service;
    ASSERT_TRUE(service.start("dying"));
    const size_t baseline = kel_slab_live();
    QueryResult r;
    std::chrono::steady_clock::duration waited{};
    std::thread([&] {
        const auto start = std::chrono::steady_clock::now();
        r = query_once("dying:die-after-more", query_timeout() * 4 + 5s);
        waited = std::chrono::steady_clock::now() - start;
        QueryAsyncExit(1);
    }).join();
    EXPECT_TRUE(service.wait_exit(10s)) << "the service did not die as scripted";
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.outcome.calls, 1);
    EXPECT_TRUE(r.outcome.null) << "the first part's values were handed over as a reply";
    EXPECT_GE(waited, query_timeout() * 9 / 10) << "completed before the timeout";
    EXPECT_EQ(kel_slab_live(), baseline);
}

// A service that dies unanswered on the 4th query of the second run and is
// started again while that entry waits: the entry keeps the value of the first
// run (its query timed out), every entry after it is refreshed by the new
// instance and marked changed, the entries before it are unchanged.
TEST(FaultyService, RestartInTheMiddleOfATableRunRefreshesTheEntriesAfterIt) {
    constexpr int kEntries = 8;
    constexpr int kDiesAt = 3;  // entry of the second run whose query kills the service
    static bool done;
    std::vector<std::string> queries;
    WebVar table[kEntries + 1] = {};
    for (int i = 0; i < kEntries; ++i) queries.push_back("restarting:tag v" + std::to_string(i));
    for (int i = 0; i < kEntries; ++i) table[i].query = queries[i].c_str();
    // The runs go on the test's own thread, so that the service can be forked
    // again from a process with one thread; its query record is made first.
    ASSERT_EQ(QueryAsyncInit(capture), 0);
    QueryAsyncExit(1);
    const size_t baseline = kel_slab_live();

    ServiceProcess service;
    ASSERT_TRUE(service.start("restarting", 1, kEntries + kDiesAt + 1));
    done = false;
    ASSERT_EQ(query_webvars(table, [] { done = true; }), 0);
    ASSERT_TRUE(run_until([] { return done; }, 30s));
    for (int i = 0; i < kEntries; ++i) {
        ASSERT_NE(table[i].value, nullptr);
        EXPECT_EQ(std::string(table[i].value), "1:v" + std::to_string(i));
    }

    done = false;
    ASSERT_EQ(query_webvars(table, [] { done = true; }), 0);
    // The restart has to be in place before the dead entry's timeout, or the
    // next entry's query finds no service and the run ends there.
    ASSERT_TRUE(run_until([&] { return service.exited(); }, 30s, 5ms));
    ASSERT_TRUE(service.start("restarting", 2));
    ASSERT_TRUE(run_until([] { return done; }, query_timeout() * 2 + 30s));
    query_webvars_exit();

    for (int i = 0; i < kEntries; ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        ASSERT_NE(table[i].value, nullptr);
        const int generation = i > kDiesAt ? 2 : 1;
        EXPECT_EQ(std::string(table[i].value),
                  std::to_string(generation) + ":v" + std::to_string(i));
        EXPECT_EQ(table[i].changed, generation == 2 ? 1 : 0);
        slab_cbcontext_free(table[i].value, __FILE_NAME__, __LINE__);
    }
    EXPECT_EQ(kel_slab_live(), baseline);
}

}  // namespace
}  // namespace kel::test
