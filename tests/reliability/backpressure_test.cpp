// A service under pressure, end to end against the scripted service in a child
// process: a client that stops reading in the middle of a large answer, many
// clients sending at the same instant, many clients back to back, and a flood
// of junk from a peer of the same user. No query may fail to be sent, and every
// reply must be right.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peer_socket.h"
#include "query_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Pressure : public ::testing::Test {
   protected:
    static void SetUpTestSuite() { ASSERT_TRUE(service_.start("busy")); }
    static void TearDownTestSuite() { service_.stop(); }
    static kel::test::ServiceProcess service_;
};
kel::test::ServiceProcess Pressure::service_;

// Releases every waiting thread at once when the last of count arrives.
class Barrier {
   public:
    explicit Barrier(int count) : left_(count) {}
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--left_ == 0) {
            all_.notify_all();
        } else {
            all_.wait(lock, [&] { return left_ == 0; });
        }
    }

   private:
    std::mutex mutex_;
    std::condition_variable all_;
    int left_;
};

// One thread's queries "busy:echo <tag>-<i>", back to back; counts sends that
// failed and replies that were wrong or missing.
struct Tally {
    long failed_sends = 0;
    long wrong = 0;
    long done = 0;
};

void query_in_a_row(const std::string &tag, long count, Tally *tally,
                    Clock::time_point until = Clock::time_point::max()) {
    kel::test::Outcome outcome;
    kel::test::capture_into(&outcome);
    if (QueryAsyncInit(kel::test::capture) != 0) {
        tally->failed_sends += count;
        return;
    }
    const auto limit = kel::test::query_timeout() + 10s;
    for (long i = 0; i < count && Clock::now() < until; ++i) {
        const std::string expected = tag + "-" + std::to_string(i);
        const std::string query = "busy:echo " + expected;
        outcome = {};
        if (QueryAsync(query.c_str()) != 0) {
            ++tally->failed_sends;
            continue;
        }
        if (!kel::test::run_until([&] { return outcome.calls > 0; }, limit) ||
            outcome.values.size() != 1 || outcome.values[0].second != expected)
            ++tally->wrong;
        ++tally->done;
    }
    QueryAsyncExit(1);
    kel::test::capture_into(nullptr);
}

// Round trips one client completes in the given time.
long round_trips_in(std::chrono::milliseconds span, Tally *tally) {
    std::thread([&] { query_in_a_row("rate", LONG_MAX, tally, Clock::now() + span); }).join();
    return tally->done;
}

TEST_F(Pressure, AClientThatStopsReadingStallsNobodyElse) {
    Tally alone;
    const long baseline = round_trips_in(1s, &alone);
    ASSERT_EQ(alone.failed_sends + alone.wrong, 0);

    // A client that asks for a large answer (about 200 parts, far more than its
    // queue holds) and never reads.
    kel::test::PeerSocket stuck("stuck.1.1");
    ASSERT_TRUE(stuck.bound());
    ASSERT_EQ(stuck.send("busy",
                         kel::test::PeerSocket::query("stuck.1.1", "busy", "x1", "parts 200 2000")),
              0);
    Tally beside;
    const long with_stuck = round_trips_in(1s, &beside);
    std::printf(
        "[ stall    ] round trips in 1 s: %ld alone, %ld beside a client that stopped "
        "reading (ratio %.2f)\n",
        baseline, with_stuck, baseline > 0 ? double(with_stuck) / baseline : 0.0);
    EXPECT_EQ(beside.failed_sends, 0);
    EXPECT_EQ(beside.wrong, 0);
    // A stalled service manages a handful; the bound is loose because other
    // tests share the machine. The figure above is the measurement.
    EXPECT_GE(with_stuck, baseline / 10);
}

TEST_F(Pressure, SixtyFourThreadsAtABarrierAllGetThrough) {
    constexpr int kThreads = 64;
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Barrier start(kThreads);
        std::vector<int> rc(kThreads, 1);
        std::vector<std::string> got(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                kel::test::Outcome outcome;
                kel::test::capture_into(&outcome);
                if (QueryAsyncInit(kel::test::capture) != 0) return;
                const std::string query = "busy:echo t" + std::to_string(t);
                start.arrive_and_wait();
                rc[t] = QueryAsync(query.c_str());
                if (rc[t] == 0 &&
                    kel::test::run_until([&] { return outcome.calls > 0; },
                                         kel::test::query_timeout() + 10s) &&
                    outcome.values.size() == 1)
                    got[t] = outcome.values[0].second;
                QueryAsyncExit(1);
                kel::test::capture_into(nullptr);
            });
        }
        for (std::thread &t : threads) t.join();
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_EQ(rc[t], 0) << "thread " << t;
            EXPECT_EQ(got[t], "t" + std::to_string(t)) << "thread " << t;
        }
    }
}

TEST_F(Pressure, FiftyClientsBackToBackLoseNoQuery) {
    constexpr int kClients = 50;
    constexpr long kQueries = 50;
    std::vector<Tally> tallies(kClients);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c)
        threads.emplace_back(
            [&, c] { query_in_a_row("c" + std::to_string(c), kQueries, &tallies[c]); });
    for (std::thread &t : threads) t.join();
    long failed = 0, wrong = 0;
    for (const Tally &t : tallies) {
        failed += t.failed_sends;
        wrong += t.wrong;
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(wrong, 0);
}

TEST_F(Pressure, AJunkFloodFromTheSameUserFailsNoRealQuery) {
    kel::test::PeerSocket flooder("flood.1.1");
    ASSERT_TRUE(flooder.bound());
    std::atomic<bool> stop{false};
    std::atomic<long> junk{0};
    std::thread flood([&] {
        const std::string bytes(512, 'j');
        while (!stop.load()) {
            if (flooder.send("busy", bytes, MSG_DONTWAIT) == 0) junk.fetch_add(1);
        }
    });
    Tally tally;
    std::thread([&] { query_in_a_row("real", 145, &tally); }).join();
    stop = true;
    flood.join();
    std::printf("[ flood    ] %ld junk datagrams taken during 145 real queries\n", junk.load());
    EXPECT_GT(junk.load(), 0);
    EXPECT_EQ(tally.failed_sends, 0);
    EXPECT_EQ(tally.wrong, 0);
}

}  // namespace
