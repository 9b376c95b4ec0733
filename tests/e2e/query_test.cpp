// End to end: libkelquery.so.1 on libkelplatform.so.1, over real sockets, with
// the test service in another process. Each test's client runs on
// a thread of its own, so that when it has ended the library's per-thread
// record is gone too and the allocator must hold nothing.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kelhost.h"
#include "kelquery.h"
#include "query_support.h"

namespace kel::test {
namespace {

constexpr char kService[] = "svc";

// Runs body on a client thread of its own and waits for it to end.
void on_client_thread(const std::function<void()> &body) {
    std::thread client(body);
    client.join();
}

class QueryEndToEnd : public ::testing::Test {
   protected:
    void SetUp() override {
        dir_ = std::make_unique<RuntimeDir>();
        ASSERT_TRUE(service_.start(kService)) << "the test service did not start";
    }

    void TearDown() override {
        EXPECT_EQ(service_.stop(), 0) << "the service failed, leaked or did not end";
        EXPECT_EQ(kel_slab_live(), 0u) << "allocator blocks left alive";
        if (kel_slab_live() != 0) kel_slab_report();
        dir_.reset();
    }

    std::unique_ptr<RuntimeDir> dir_;
    ServiceProcess service_;
};

TEST_F(QueryEndToEnd, OnePartRepliesCarryTheTextUnchanged) {
    // Texts with every kind of byte the wire form must escape, and the empty one.
    const std::vector<std::string> texts = {"hello world",         "",
                                            "back\\slash",         "tab\there",
                                            "two\nlines",          "colon: and more: colons",
                                            "\x01\x1f\x7f bytes",  "caf\xc3\xa9",
                                            std::string(3000, 'z')};
    on_client_thread([&] {
        ASSERT_EQ(QueryAsyncInit(capture), 0);
        for (const std::string &text : texts) {
            SCOPED_TRACE(text);
            Outcome r;
            ASSERT_EQ(ask(std::string(kService) + ":echo " + text, &r), 0);
            EXPECT_EQ(r.calls, 1);
            ASSERT_EQ(r.values.size(), 1u);
            EXPECT_EQ(r.values[0], std::make_pair(1, text));
        }
        QueryAsyncExit(1);
    });
}

TEST_F(QueryEndToEnd, MultiPartRepliesArriveWholeAndInOrder) {
    struct Case {
        const char *query;
        std::size_t count;
        std::size_t size;  // 0: values are "1".."N"; otherwise "<i>:" padded to size
    };
    // 10,000 short values need two datagrams; 400 values of 3000 bytes need about
    // twenty, more than a receiver's queue holds at once, so the service may have
    // to wait for room; then three separate answers of one value each.
    const Case cases[] = {{"count 10000", 10000, 0}, {"bulk 400 3000", 400, 3000}};
    on_client_thread([&] {
        ASSERT_EQ(QueryAsyncInit(capture), 0);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.query);
            Outcome r;
            ASSERT_EQ(ask(std::string(kService) + ":" + c.query, &r), 0);
            EXPECT_EQ(r.calls, 1);
            EXPECT_TRUE(r.links_ok);
            ASSERT_EQ(r.values.size(), c.count);
            for (std::size_t i = 0; i < c.count; ++i) {
                std::string want = std::to_string(i + 1);
                if (c.size != 0) {
                    want += ":";
                    want.resize(c.size, 'x');
                }
                ASSERT_EQ(r.values[i], std::make_pair(1, want)) << "value " << i;
            }
        }
        Outcome r;
        ASSERT_EQ(ask(std::string(kService) + ":parts 3 1", &r), 0);
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.values, (Values{{1, "p0.v0"}, {1, "p1.v0"}, {1, "p2.v0"}}));
        QueryAsyncExit(1);
    });
}

TEST_F(QueryEndToEnd, ReplyWithoutValuesAndUnknownQueries) {
    on_client_thread([&] {
        ASSERT_EQ(QueryAsyncInit(capture), 0);
        Outcome r;
        ASSERT_EQ(ask(std::string(kService) + ":none", &r), 0);
        EXPECT_EQ(r.calls, 1);
        EXPECT_TRUE(r.null);
        // A value with a negative state is still handed over, state and all.
        ASSERT_EQ(ask(std::string(kService) + ":no such thing", &r), 0);
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.values, (Values{{-1, "unknown query"}}));
        QueryAsyncExit(1);
    });
}

TEST_F(QueryEndToEnd, TimeoutGivesNullAfterTheTimeoutAndNotBefore) {
    on_client_thread([&] {
        ASSERT_EQ(QueryAsyncInit(capture), 0);
        // Nothing at all, and only an answer to another transaction.
        for (const char *query : {"silent", "onlywrongid"}) {
            SCOPED_TRACE(query);
            Outcome r;
            const auto start = std::chrono::steady_clock::now();
            ASSERT_EQ(ask(std::string(kService) + ":" + query, &r), 0);
            const long took = elapsed_ms(start);
            EXPECT_EQ(r.calls, 1);
            EXPECT_TRUE(r.null);
            EXPECT_GE(took, query_timeout().count() - 1);  // timers never fire early
            EXPECT_LT(took, query_timeout().count() + kPatienceMs / 2);
        }
        QueryAsyncExit(1);
    });
}

TEST_F(QueryEndToEnd, LateReplyAfterTheTimeoutIsIgnored) {
    on_client_thread([&] {
        ASSERT_EQ(QueryAsyncInit(capture), 0);
        Outcome r;
        ASSERT_EQ(ask(std::string(kService) + ":hold", &r), 0);
        ASSERT_TRUE(r.null);
        // The service answers the held query first ("late"), then this one: the
        // late answer arrives while this query is pending and must not count.
        ASSERT_EQ(ask(std::string(kService) + ":release", &r), 0);
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.values, (Values{{1, "released"}}));
        run_ready();
        EXPECT_EQ(r.calls, 1);
        QueryAsyncExit(1);
    });
}

TEST_F(QueryEndToEnd, LateReplyWithNothingPendingIsIgnored) {
    // Client A times out; client B then makes the service answer A's query.
    // B's answer is sent after A's, so once B has it, A's is queued at A.
    std::promise<void> a_timed_out, b_done;
    std::thread a([&] {
        ASSERT_EQ(QueryAsyncInit(capture), 0);
        Outcome r;
        ASSERT_EQ(ask(std::string(kService) + ":hold", &r), 0);
        EXPECT_TRUE(r.null);
        a_timed_out.set_value();
        b_done.get_future().wait();
        run_ready();
        EXPECT_EQ(r.calls, 1) << "a callback for a query that had timed out";
        QueryAsyncExit(1);
    });
    std::thread b([&] {
        a_timed_out.get_future().wait();
        ASSERT_EQ(QueryAsyncInit(capture), 0);
        Outcome r;
        ASSERT_EQ(ask(std::string(kService) + ":release", &r), 0);
        EXPECT_EQ(r.values, (Values{{1, "released"}}));
        QueryAsyncExit(1);
        b_done.set_value();
    });
    a.join();
    b.join();
}

TEST_F(QueryEndToEnd, ReplyToAnotherTransactionIsIgnored) {
    on_client_thread([&] {
        ASSERT_EQ(QueryAsyncInit(capture), 0);
        Outcome r;
        ASSERT_EQ(ask(std::string(kService) + ":wrongid right", &r), 0);
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.values, (Values{{1, "right"}}));
        QueryAsyncExit(1);
    });
}

// What the callback of a nested wait saw: the outer callback's list before and
// after it waited for the next reply inside itself, and the inner reply.
struct Nested {
    std::vector<std::string> outer_before, outer_after, inner;
    int outer_calls = 0, inner_calls = 0;
};
thread_local Nested *t_nested = nullptr;

std::vector<std::string> contents(const QueryValue *values) {
    std::vector<std::string> out;
    for (const QueryValue *v = values; v != nullptr; v = v->next)
        out.emplace_back(v->content != nullptr ? v->content : "(null)");
    return out;
}

void on_done_waiting_inside(QueryValue *values) {
    Nested &n = *t_nested;
    if (n.outer_calls != 0) {  // the reply to the query sent below
        ++n.inner_calls;
        n.inner = contents(values);
        return;
    }
    ++n.outer_calls;
    n.outer_before = contents(values);
    ASSERT_EQ(QueryAsync((std::string(kService) + ":count 3").c_str()), 0);
    run_until([&n] { return n.inner_calls > 0; });
    n.outer_after = contents(values);
}

TEST_F(QueryEndToEnd, CallbackMayRunTheLoopUntilItsNextReplyCame) {
    on_client_thread([&] {
        Nested n;
        t_nested = &n;
        ASSERT_EQ(QueryAsyncInit(on_done_waiting_inside), 0);
        ASSERT_EQ(QueryAsync((std::string(kService) + ":echo first").c_str()), 0);
        ASSERT_TRUE(run_until([&n] { return n.outer_calls > 0; }));
        EXPECT_EQ(n.inner_calls, 1);
        EXPECT_EQ(n.inner, (std::vector<std::string>{"1", "2", "3"}));
        EXPECT_EQ(n.outer_before, std::vector<std::string>{"first"});
        EXPECT_EQ(n.outer_after, n.outer_before);
        QueryAsyncExit(1);
        t_nested = nullptr;
    });
}

TEST_F(QueryEndToEnd, AClientOnTheServicesOwnThreadGetsALargeReply) {
    // Service and client share one thread and loop: the reply's parts beyond
    // what the client's queue holds wait while the loop goes on, so that the
    // client can read them. A reply that waited for room could never end.
    on_client_thread([&] {
        // 31 calls of 30 values of 4 kB: about 57 parts, six times the queue.
        constexpr int kCalls = 31;
        constexpr int kPerCall = 30;
        static const std::string content(4000, 'v');
        kel_service *local = nullptr;
        ASSERT_EQ(
            kel_service_open(
                "local",
                [](kel_service *service, const kel_query *q, void *) {
                    const std::vector<kel_value> values(kPerCall, kel_value{1, content.c_str()});
                    for (int i = 0; i < kCalls; ++i)
                        kel_service_reply(service, q->sender, q->trans_id, values.data(), kPerCall,
                                          i == kCalls - 1);
                },
                nullptr, &local),
            0);
        const QueryResult r = query_once("local:big", kPatience);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.outcome.calls, 1);
        EXPECT_FALSE(r.outcome.null);
        EXPECT_EQ(r.outcome.values.size(), static_cast<size_t>(kCalls * kPerCall));
        EXPECT_EQ(kel_service_dropped(local), 0u);
        QueryAsyncExit(1);
        kel_service_close(local);
    });
}

TEST_F(QueryEndToEnd, UnreachableServicesFailTheSend) {
    // A socket file that nobody receives on: a service that died.
    const std::string stale = dir_->socket("stale");
    {
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, stale.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    struct Case {
        const char *query;
        int result;
    };
    const Case cases[] = {{"nosuch:x", -ENOENT},
                          {"stale:x", -ECONNREFUSED},
                          {"../svc:echo x", -1},  // not a name: no query is made
                          {"no colon", -1}};
    on_client_thread([&] {
        ASSERT_EQ(QueryAsyncInit(capture), 0);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.query);
            Outcome r;
            capture_into(&r);
            EXPECT_EQ(QueryAsync(c.query), c.result);
        }
        // The thread still works afterwards.
        Outcome r;
        ASSERT_EQ(ask(std::string(kService) + ":echo still here", &r), 0);
        EXPECT_EQ(r.values, (Values{{1, "still here"}}));
        QueryAsyncExit(1);
    });
}

TEST_F(QueryEndToEnd, TwoClientThreadsWithQueriesOutstandingAtOnce) {
    // The service answers a barrier query only once both have arrived, so both
    // threads wait at the same time; each must get its own text.
    std::string names[2];
    Outcome replies[2];
    auto client = [&](int i) {
        ASSERT_EQ(QueryAsyncInit(capture), 0);
        names[i] = kel_commgetname();
        ASSERT_EQ(ask(std::string(kService) + ":barrier 2 thread" + std::to_string(i), &replies[i]),
                  0);
        QueryAsyncExit(1);
    };
    std::thread a(client, 0), b(client, 1);
    a.join();
    b.join();
    EXPECT_NE(names[0], names[1]);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(replies[i].calls, 1);
        EXPECT_EQ(replies[i].values, (Values{{1, "thread" + std::to_string(i)}}));
    }
}

int g_runs_done = 0;
void on_table_done() { ++g_runs_done; }

TEST_F(QueryEndToEnd, TableRefreshStoresValuesAndMarksChanges) {
    on_client_thread([&] {
        ASSERT_EQ(QueryAsyncInit(capture), 0);
        Outcome r;
        ASSERT_EQ(ask("svc:set a 1", &r), 0);
        ASSERT_EQ(ask("svc:set b 2", &r), 0);

        WebVar table[] = {{"svc:get a", nullptr, 0},
                          {"svc:get b", nullptr, 0},
                          {"svc:silent", nullptr, 0},  // times out: keeps its value
                          {"svc:get missing", nullptr, 0},
                          {nullptr, nullptr, 0}};
        auto run = [&table] {
            const int before = g_runs_done;
            ASSERT_EQ(query_webvars(table, on_table_done), 0);
            ASSERT_TRUE(run_until([before] { return g_runs_done > before; }, 4 * kPatience));
            EXPECT_EQ(g_runs_done, before + 1);
        };
        auto value = [&table](int i) {
            return std::string(table[i].value != nullptr ? table[i].value : "(null)");
        };

        run();
        EXPECT_EQ(value(0), "1");
        EXPECT_EQ(value(1), "2");
        EXPECT_EQ(value(2), "(null)");
        EXPECT_EQ(value(3), "(null)");  // a negative state stores nothing
        for (int i = 0; i < 4; ++i) EXPECT_EQ(table[i].changed, 0) << i;

        // Between runs b changes; a does not.
        ASSERT_EQ(QueryAsyncInit(capture), 0);
        ASSERT_EQ(ask("svc:set b 20", &r), 0);
        run();
        EXPECT_EQ(value(0), "1");
        EXPECT_EQ(value(1), "20");
        EXPECT_EQ(table[0].changed, 0);
        EXPECT_EQ(table[1].changed, 1);
        EXPECT_EQ(table[2].changed, 0);

        // Nothing changes: the mark stays until the caller clears it.
        run();
        EXPECT_EQ(value(1), "20");
        EXPECT_EQ(table[0].changed, 0);
        EXPECT_EQ(table[1].changed, 1);

        const std::string socket = dir_->socket(kel_commgetname());
        query_webvars_exit();
        EXPECT_FALSE(exists(socket));
        for (WebVar *v = table; v->query != nullptr; ++v)
            slab_cbcontext_free(v->value, __FILE_NAME__, __LINE__);
    });
}

TEST_F(QueryEndToEnd, ExitWithCloseRemovesTheSocketFile) {
    on_client_thread([&] {
        ASSERT_EQ(QueryAsyncInit(capture), 0);
        const std::string name = kel_commgetname();
        const std::string socket = dir_->socket(name);
        struct stat st {};
        ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 077, 0u) << "socket reachable by other users";
        EXPECT_EQ(name.rfind("extern.", 0), 0u) << name;

        QueryAsyncExit(0);  // keeps the connection
        EXPECT_TRUE(exists(socket));
        ASSERT_EQ(QueryAsyncInit(capture), 0);
        EXPECT_EQ(kel_commgetname(), name);
        Outcome r;
        ASSERT_EQ(ask(std::string(kService) + ":echo again", &r), 0);
        EXPECT_EQ(r.values, (Values{{1, "again"}}));

        QueryAsyncExit(1);
        EXPECT_FALSE(exists(socket));
        EXPECT_EQ(kel_commgetname(), nullptr);
    });
}

}  // namespace
}  // namespace kel::test
