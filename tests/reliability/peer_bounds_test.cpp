// What one peer may make a service or a client do: a service answers only the
// socket a query really came from, a transaction id has a bounded length, and
// one reply is bounded in values and bytes (this program runs with small bounds,
// KEL_REPLY_MAX_VALUES=1000 and KEL_REPLY_MAX_BYTES=1000000).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kel_slab.h"
#include "peer_socket.h"
#include "query_support.h"

namespace {

using namespace std::chrono_literals;

class PeerBounds : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(service_.start("svc"));
        // The thread's query record lives as long as the thread: made before
        // any test counts blocks.
        ASSERT_EQ(QueryAsyncInit(kel::test::capture), 0);
        QueryAsyncExit(1);
    }
    static void TearDownTestSuite() { service_.stop(); }
    static kel::test::ServiceProcess service_;
};
kel::test::ServiceProcess PeerBounds::service_;

// A reply is recognised by its transaction id line.
bool is_reply_to(const std::string &datagram, const std::string &id) {
    return datagram.rfind("KQ1 10 ", 0) == 0 &&
           datagram.find("\n" + id + "\n") != std::string::npos;
}

TEST_F(PeerBounds, AQueryNamingAnotherSenderIsNotAnswered) {
    kel::test::PeerSocket asker("asker.1.1");
    kel::test::PeerSocket victim("victim.1.1");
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
        ASSERT_EQ(asker.send("svc", kel::test::PeerSocket::query(c.named, "svc", forged, "echo x")),
                  0);
        // The service takes queries in order: once the honest one is answered,
        // the forged one has been dealt with.
        ASSERT_EQ(
            asker.send("svc", kel::test::PeerSocket::query("asker.1.1", "svc", honest, "echo y")),
            0);
        const std::string reply = asker.receive(30000);
        EXPECT_TRUE(is_reply_to(reply, honest)) << reply;
        EXPECT_EQ(victim.receive(0), "") << "a forged sender was answered";
        EXPECT_EQ(asker.receive(0), "");
    }
}

TEST_F(PeerBounds, ATransactionIdTooLongIsRefused) {
    kel::test::PeerSocket asker("asker.2.2");
    ASSERT_TRUE(asker.bound());
    const std::string longest(255, 'i');
    const std::string too_long(256, 'i');
    ASSERT_EQ(
        asker.send("svc", kel::test::PeerSocket::query("asker.2.2", "svc", too_long, "echo x")), 0);
    ASSERT_EQ(
        asker.send("svc", kel::test::PeerSocket::query("asker.2.2", "svc", longest, "echo y")), 0);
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
        {"svc:parts 3 400", false, 0},    // 1200 values
        {"svc:bulk 10 60000", true, 10},  // 600 kB in parts
        {"svc:bulk 20 60000", false, 0},  // 1.2 MB in parts
    };
    const size_t baseline = kel_slab_live();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        const kel::test::QueryResult r =
            kel::test::query_once(c.query, kel::test::query_timeout() + 10s);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.outcome.calls, 1);
        EXPECT_EQ(r.outcome.null, !c.whole);
        EXPECT_EQ(r.outcome.values.size(), c.values);
    }
    QueryAsyncExit(1);
    EXPECT_EQ(kel_slab_live(), baseline);
}

}  // namespace
