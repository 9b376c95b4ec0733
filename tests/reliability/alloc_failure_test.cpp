// Allocator failure at every site, end to end on the host platform: a query, a
// reply in several parts, a timeout and a whole table run, each with the 1st,
// 2nd, ... allocation made to fail in turn, until a run needs fewer allocations
// than the one that would fail and so completes untouched.
//
// Each step runs on a thread of its own, so that the thread's query record, its
// connection and its loop are made and released within the step; the service
// lives in a child process with an allocator of its own. At every step: no crash,
// the caller sees a clean failure (a negative result, or NULL at the callback)
// or exactly the right values, never other values, and once the thread has ended
// the allocator holds exactly what it held before.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kel_slab.h"
#include "query_support.h"

namespace kel::test {
namespace {

constexpr long kMaxSteps = 2000;  // far more allocations than any run here makes

class AllocatorFailure : public ::testing::Test {
   protected:
    static void SetUpTestSuite() { ASSERT_TRUE(service_.start("sweep")); }
    static void TearDownTestSuite() { service_.stop(); }
    static ServiceProcess service_;
};
ServiceProcess AllocatorFailure::service_;

// Runs body on a fresh thread with the nth allocation from now failing; returns
// the number of allocations the body made.
template <typename Body>
unsigned long step_with_failure(long n, Body body) {
    unsigned long made = 0;
    std::thread([&] {
        const unsigned long before = kel_slab_allocations();
        kel_slab_fail_after(n);
        body();
        kel_slab_fail_after(0);
        made = kel_slab_allocations() - before;
    }).join();
    return made;
}

struct QueryCase {
    const char *name;
    const char *query;
    Values expected;  // empty: the right outcome is NULL at the timeout
};

void sweep_query(const QueryCase &c) {
    SCOPED_TRACE(c.name);
    const size_t baseline = kel_slab_live();
    const auto limit = query_timeout() * 4 + 2s;
    long clean_at = 0;
    int failed_cleanly = 0;
    for (long n = 1; n <= kMaxSteps && clean_at == 0; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        QueryResult r;
        const unsigned long made = step_with_failure(n, [&] {
            r = query_once(c.query, limit);
            QueryAsyncExit(1);
        });
        const bool injected = made >= static_cast<unsigned long>(n);
        EXPECT_EQ(kel_slab_live(), baseline) << "blocks left alive";
        if (!injected) clean_at = n;
        if (r.rc != 0) {
            EXPECT_LT(r.rc, 0);
            EXPECT_TRUE(injected) << "a run without a failure was refused";
            EXPECT_EQ(r.outcome.calls, 0) << "a refused query completed";
            ++failed_cleanly;
            continue;
        }
        ASSERT_EQ(r.outcome.calls, 1) << "a sent query never completed, not even by its timeout";
        if (r.outcome.null) {
            EXPECT_TRUE(injected || c.expected.empty()) << "NULL without a failure";
            if (!c.expected.empty()) ++failed_cleanly;
        } else {
            EXPECT_EQ(r.outcome.values, c.expected) << "values other than the reply's";
        }
    }
    ASSERT_GT(clean_at, 1) << "the sweep never reached a run without failure";
    std::printf("[ sweep    ] %s: %ld allocations, %d clean failures\n", c.name, clean_at - 1,
                failed_cleanly);
}

TEST_F(AllocatorFailure, EverySiteOfAQuery) {
    sweep_query({"query", "sweep:echo hello", {{1, "hello"}}});
}

TEST_F(AllocatorFailure, EverySiteOfAReplyInSeveralParts) {
    sweep_query(
        {"three parts",
         "sweep:parts 3 2",
         {{1, "p0.v0"}, {1, "p0.v1"}, {1, "p1.v0"}, {1, "p1.v1"}, {1, "p2.v0"}, {1, "p2.v1"}}});
}

TEST_F(AllocatorFailure, EverySiteOfATimeout) { sweep_query({"timeout", "sweep:silent", {}}); }

// A table run: the reply of one entry, one in parts, one that never comes, and
// one more after it.
TEST_F(AllocatorFailure, EverySiteOfATableRun) {
    static const char *const kQueries[] = {"sweep:echo a", "sweep:parts 2 2", "sweep:silent",
                                           "sweep:echo d"};
    static const char *const kStored[] = {"a", "p0.v0", nullptr, "d"};
    constexpr int kEntries = 4;
    static bool done;
    static int done_calls;
    const size_t baseline = kel_slab_live();
    const auto limit = (query_timeout() + 1s) * kEntries * 2;
    long clean_at = 0;
    int early_ends = 0;
    for (long n = 1; n <= kMaxSteps && clean_at == 0; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        WebVar table[kEntries + 1] = {};
        for (int i = 0; i < kEntries; ++i) table[i].query = kQueries[i];
        int rc = 0;
        done = false;
        done_calls = 0;
        const unsigned long made = step_with_failure(n, [&] {
            rc = query_webvars(table, [] {
                done = true;
                ++done_calls;
            });
            if (rc == 0) run_until([] { return done; }, limit);
            query_webvars_exit();
        });
        const bool injected = made >= static_cast<unsigned long>(n);
        if (!injected) clean_at = n;

        if (rc != 0) {
            EXPECT_LT(rc, 0);
            EXPECT_TRUE(injected);
            EXPECT_EQ(done_calls, 0);
        } else {
            EXPECT_EQ(done_calls, 1) << "a started run never ended";
        }
        bool complete = true;
        for (int i = 0; i < kEntries; ++i) {
            SCOPED_TRACE(kQueries[i]);
            if (table[i].value == nullptr) {
                complete = complete && kStored[i] == nullptr;
            } else {
                ASSERT_NE(kStored[i], nullptr) << "a value stored for an entry without one";
                EXPECT_STREQ(table[i].value, kStored[i]);
            }
            EXPECT_EQ(table[i].changed, 0);
            slab_cbcontext_free(table[i].value, __FILE_NAME__, __LINE__);
        }
        if (!complete) ++early_ends;
        if (!injected) {
            EXPECT_TRUE(complete) << "a run without failure left entries out";
        }
        EXPECT_EQ(kel_slab_live(), baseline) << "blocks left alive";
    }
    ASSERT_GT(clean_at, 1);
    std::printf("[ sweep    ] table run: %ld allocations, %d runs with entries left out\n",
                clean_at - 1, early_ends);
}

}  // namespace
}  // namespace kel::test
