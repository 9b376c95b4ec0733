// What one peer may make a service or a client do: a service answers only the
// socket a query really came from, a transaction id has a bounded length, and
// one reply is bounded in values and bytes (this program runs with small bounds,
// KEL_REPLY_MAX_VALUES=1000 and KEL_REPLY_MAX_BYTES=1000000).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kel_slab.h"
#include "peer_socket.h"
#include "rel_support.h"

namespace {

using namespace std::chrono_literals;

// A service on a thread of this process answering "bigparts P N" with P parts of
// one value of N bytes each.
class BigParts {
   public:
    BigParts() {
        thread_ = std::thread([this] {
            kel_service *service = nullptr;
            opened_ = kel_service_open("bigparts", on_query, nullptr, &service) == 0 ? 1 : -1;
            if (opened_ < 0) return;
            while (!stop_.load()) kel_loop_run_once(20);
            kel_service_close(service);
        });
        while (opened_.load() == 0) std::this_thread::yield();
    }
    ~BigParts() {
        stop_ = true;
        thread_.join();
    }
    bool open() const { return opened_.load() > 0; }

   private:
    static void on_query(kel_service *service, const kel_query *q, void *) {
        int parts = 0, size = 0;
        if (std::sscanf(q->text, "bigparts %d %d", &parts, &size) != 2) return;
        const std::string content(static_cast<size_t>(size), 'b');
        const kel_value value{1, content.c_str()};
        for (int p = 0; p < parts; ++p)
            kel_service_reply(service, q->sender, q->trans_id, &value, 1, p == parts - 1);
    }
    std::thread thread_;
    std::atomic<int> opened_{0};
    std::atomic<bool> stop_{false};
};

class PeerBounds : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(service_.start("svc"));
        // The thread's query record lives as long as the thread: made before
        // any test counts blocks.
        ASSERT_EQ(QueryAsyncInit(rel::capture), 0);
        QueryAsyncExit(1);
    }
    static void TearDownTestSuite() { service_.stop(); }
    static rel::ServiceProcess service_;
};
rel::ServiceProcess PeerBounds::service_;

// A reply is recognised by its transaction id line.
bool is_reply_to(const std::string &datagram, const std::string &id) {
    return datagram.rfind("KQ1 10 ", 0) == 0 && datagram.find("\n" + id + "\n") != std::string::npos;
}

TEST_F(PeerBounds, AQueryNamingAnotherSenderIsNotAnswered) {
    rel::PeerSocket asker("asker.1.1");
    rel::PeerSocket victim("victim.1.1");
    ASSERT_TRUE(asker.bound() && victim.bound());
    struct Case {
        const char *what;
        std::string named;
    };
    const Case cases[] = {{"another client", "victim.1.1"}, {"the service itself", "svc"}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string forged = "forged" + std::to_string(n);
        const std::string honest = "honest" + std::to_string(n++);
        ASSERT_EQ(asker.send("svc", rel::PeerSocket::query(c.named, "svc", forged, "echo x")), 0);
        // The service takes queries in order: once the honest one is answered,
        // the forged one has been dealt with.
        ASSERT_EQ(asker.send("svc", rel::PeerSocket::query("asker.1.1", "svc", honest, "echo y")),
                  0);
        const std::string reply = asker.receive(30000);
        EXPECT_TRUE(is_reply_to(reply, honest)) << reply;
        EXPECT_EQ(victim.receive(0), "") << "a forged sender was answered";
        EXPECT_EQ(asker.receive(0), "");
    }
}

TEST_F(PeerBounds, ATransactionIdTooLongIsRefused) {
    rel::PeerSocket asker("asker.2.2");
    ASSERT_TRUE(asker.bound());
    const std::string longest(255, 'i');
    const std::string too_long(256, 'i');
    ASSERT_EQ(asker.send("svc", rel::PeerSocket::query("asker.2.2", "svc", too_long, "echo x")), 0);
    ASSERT_EQ(asker.send("svc", rel::PeerSocket::query("asker.2.2", "svc", longest, "echo y")), 0);
    const std::string reply = asker.receive(30000);
    EXPECT_TRUE(is_reply_to(reply, longest)) << reply.substr(0, 80);
    EXPECT_EQ(asker.receive(0), "");
}

// A reply past the bounds ends as the timeout's NULL, even when its last part
// comes; one within them is whole.
TEST_F(PeerBounds, OneReplyIsBoundedInValuesAndBytes) {
    struct Case {
        const char *query;
        bool whole;
        size_t values;
    };
    const Case cases[] = {
        {"svc:parts 2 400", true, 800},
        {"svc:parts 3 400", false, 0},     // 1200 values
        {"bigparts:bigparts 10 60000", true, 10},   // 600 kB in parts
        {"bigparts:bigparts 20 60000", false, 0},   // 1.2 MB in parts
    };
    BigParts bigparts;
    ASSERT_TRUE(bigparts.open());
    const size_t baseline = kel_slab_live();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        const rel::QueryResult r = rel::query_once(c.query, rel::query_timeout() + 10s);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.outcome.calls, 1);
        EXPECT_EQ(r.outcome.null, !c.whole);
        EXPECT_EQ(r.outcome.values.size(), c.values);
    }
    QueryAsyncExit(1);
    EXPECT_EQ(kel_slab_live(), baseline);
}

}  // namespace
