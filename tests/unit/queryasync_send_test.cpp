// QueryAsyncInit and QueryAsync: attaching, splitting the query string, building,
// preparing and sending the transaction query, arming the timeout.

#include <cerrno>
#include <climits>
#include <cstring>

#include "unit_support.h"

namespace kel::unit {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class QueryAsyncInitTest : public LibraryTest {};
class QueryAsyncSend : public LibraryTest {
   protected:
    void SetUp() override {
        LibraryTest::SetUp();
        ASSERT_EQ(QueryAsyncInit(on_done), 0);
        fake.clear_calls();
    }
    // Ends the thread's use and checks that nothing is left, for tables whose rows
    // share one test.
    void end_row() {
        QueryAsyncExit(0);
        EXPECT_THAT(fake.problems(), IsEmpty());
        fake.reset();
        recorder() = Recorder{};
        ASSERT_EQ(QueryAsyncInit(on_done), 0);
        fake.clear_calls();
    }
};

TEST_F(QueryAsyncInitTest, AttachesAsExternAndInstallsTheReceiveHandler) {
    ASSERT_EQ(QueryAsyncInit(on_done), 0);
    EXPECT_THAT(fake.calls(), ElementsAre(record_alloc_line(), "kel_comminit \"extern\"",
                                          "kel_commsetrecvcb handler"));
    EXPECT_TRUE(fake.has_recv_handler());
    QueryAsyncExit(0);
}

TEST_F(QueryAsyncInitTest, AttachFailureFailsButKeepsTheCallback) {
    for (int result : {-1, 1, -ENOENT}) {
        SCOPED_TRACE(result);
        fake.set_comminit_result(result);
        fake.clear_calls();
        recorder() = Recorder{};
        EXPECT_EQ(QueryAsyncInit(on_done), -1);
        EXPECT_EQ(fake.calls().back(), "kel_comminit \"extern\" -> " + std::to_string(result));
        EXPECT_FALSE(fake.has_recv_handler());

        // The callback is in place all the same: a query's timeout reaches it.
        ASSERT_EQ(QueryAsync("svc:q"), 0);
        ASSERT_TRUE(fake.fire_timer());
        ASSERT_EQ(recorder().completions.size(), 1u);
        EXPECT_TRUE(recorder().completions[0].null);
        QueryAsyncExit(0);
    }
}

TEST_F(QueryAsyncInitTest, EveryInitAttachesAgain) {
    ASSERT_EQ(QueryAsyncInit(on_done), 0);
    fake.clear_calls();
    ASSERT_EQ(QueryAsyncInit(on_done), 0);
    EXPECT_THAT(fake.calls(), ElementsAre("kel_comminit \"extern\"", "kel_commsetrecvcb handler"));
    QueryAsyncExit(1);
}

struct SplitCase {
    const char *query;
    const char *addressee;
    const char *text;
};

TEST_F(QueryAsyncSend, SplitsAtTheFirstColonAndPassesTheRestUnchanged) {
    constexpr SplitCase kCases[] = {
        {"sysinfo:uptime", "sysinfo", "uptime"},
        {"svc:a:b::c", "svc", "a:b::c"},  // further colons belong to the query text
        {"svc:", "svc", ""},              // an empty query text is still sent
        {":text", "", "text"},
        {"svc: spaced text ", "svc", " spaced text "},
    };
    for (const SplitCase &c : kCases) {
        SCOPED_TRACE(c.query);
        ASSERT_EQ(QueryAsync(c.query), 0);
        EXPECT_THAT(fake.calls(), ElementsAreArray(query_calls(c.addressee, c.text, "T1")));
        // The query text is the caller's own bytes, just behind the colon.
        EXPECT_EQ(fake.last_query_text(), std::strchr(c.query, ':') + 1);
        EXPECT_EQ(fake.last_sender(), fake.client_name());
        end_row();
    }
}

TEST_F(QueryAsyncSend, WithoutAColonNothingIsSent) {
    for (const char *query : {"sysinfo", "", "svc;uptime"}) {
        SCOPED_TRACE(query);
        EXPECT_EQ(QueryAsync(query), -1);
        EXPECT_THAT(fake.calls(), IsEmpty());
        EXPECT_FALSE(fake.timer_armed());
    }
    // No string at all is refused the same way, not read.
    EXPECT_EQ(QueryAsync(nullptr), -1);
    EXPECT_THAT(fake.calls(), IsEmpty());
    EXPECT_FALSE(fake.timer_armed());
    QueryAsyncExit(0);
}

TEST_F(QueryAsyncSend, AddresseeCopyFailureSendsNothing) {
    fake.fail_nth(fake::Op::kSetNText);
    EXPECT_EQ(QueryAsync("svc:q"), -1);
    EXPECT_THAT(fake.calls(), ElementsAre("str___set_n_text &local \"svc\" 3 -> fails"));
    EXPECT_FALSE(fake.timer_armed());
    QueryAsyncExit(0);
}

TEST_F(QueryAsyncSend, BuildFailureSendsNothingAndChangesNoState) {
    ASSERT_EQ(QueryAsync("svc:first"), 0);
    ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_MORE, {value("a")})).result, 1);
    fake.clear_calls();

    fake.fail_nth(fake::Op::kMakeTransQuery);
    EXPECT_EQ(QueryAsync("svc:second"), -1);
    // The local addressee is released whatever the build gave.
    EXPECT_THAT(fake.calls(),
                ElementsAre("str___set_n_text &local \"svc\" 3", "kel_commgetname",
                            "msgr_makeTransQuery \"extern.test\" \"svc\" 0 \"second\" -> NULL",
                            "str___clear_text \"svc\""));

    // The first query is still the one waiting, with its values.
    ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_LAST, {value("b")})).result, 1);
    ASSERT_EQ(recorder().completions.size(), 1u);
    EXPECT_THAT(recorder().completions[0].contents, ElementsAre("a", "b"));
    QueryAsyncExit(0);
}

TEST_F(QueryAsyncSend, SendResultGoesUpUnchanged) {
    struct SendCase {
        int send_result;
        int expected;
    };
    constexpr SendCase kCases[] = {
        {-ENOENT, -ENOENT}, {-EAGAIN, -EAGAIN}, {-1, -1}, {INT_MIN, INT_MIN}, {1, 0}, {7, 0}};
    for (const SendCase &c : kCases) {
        SCOPED_TRACE(c.send_result);
        fake.set_send_result(c.send_result);
        EXPECT_EQ(QueryAsync("svc:q"), c.expected);
        Calls expected = query_calls("svc", "q", "T1");
        expected[5] += " -> " + std::to_string(c.send_result);
        if (c.expected < 0) expected.pop_back();  // no timeout armed
        EXPECT_THAT(fake.calls(), ElementsAreArray(expected));
        EXPECT_EQ(fake.timer_armed(), c.expected == 0);

        // A failed send leaves nothing waiting: even a reply with the new id is
        // turned away untouched.
        if (c.expected < 0) {
            fake::Delivery d = fake.deliver(part(KEL_TRANS_STATE_LAST, {value("x")}));
            EXPECT_EQ(d.result, -1);
            EXPECT_FALSE(d.parsed);
            EXPECT_THAT(recorder().completions, IsEmpty());
        }
        fake.clear_calls();
        QueryAsyncExit(0);
        // The new transaction id was stored before the send and is released now.
        EXPECT_EQ(fake.calls()[2], "slab_cbcontext_free \"T1\" " + trans_id_free_at());
        end_row();
    }
}

TEST_F(QueryAsyncSend, SendFailureWhileWaitingKeepsTheTimerButTurnsAwayTheOldReply) {
    ASSERT_EQ(QueryAsync("svc:first"), 0);
    ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_MORE, {value("a")})).result, 1);
    const Part old_last = part(KEL_TRANS_STATE_LAST, {value("b")});

    fake.set_send_result(-ENOENT);
    EXPECT_EQ(QueryAsync("svc:second"), -ENOENT);
    // The new id is in place: the first query's parts no longer match.
    fake::Delivery d = fake.deliver(old_last);
    EXPECT_EQ(d.result, -1);
    EXPECT_TRUE(d.parsed);
    EXPECT_THAT(recorder().completions, IsEmpty());

    // Still waiting, on the first query's timer: the timeout ends it.
    fake.clear_calls();
    ASSERT_TRUE(fake.fire_timer());
    EXPECT_THAT(fake.calls(), ElementsAre("timer fires", "msg_free_values [a]", "on_done NULL"));
    QueryAsyncExit(0);
}

TEST_F(QueryAsyncSend, TransactionIdCopyFailureHandsTheQueryOverAndFails) {
    // msg_send is the only way to give a built query back; without an id of our
    // own no reply can be matched, so nothing waits for one. A failed send still
    // reports its own result.
    struct Case {
        int send_result;
        int expected;
    };
    constexpr Case kCases[] = {{0, -1}, {3, -1}, {-1, -1}, {-ENOENT, -ENOENT}, {-EAGAIN, -EAGAIN}};
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.send_result);
        fake.set_send_result(c.send_result);
        fake.fail_nth(fake::Op::kSetText);
        EXPECT_EQ(QueryAsync("svc:q"), c.expected);
        Calls expected = query_calls("svc", "q", "T1");
        expected[4] += " -> fails";
        if (c.send_result != 0) expected[5] += " -> " + std::to_string(c.send_result);
        expected.pop_back();
        EXPECT_THAT(fake.calls(), ElementsAreArray(expected));
        EXPECT_FALSE(fake.timer_armed());
        fake::Delivery d = fake.deliver(part(KEL_TRANS_STATE_LAST, {value("x")}));
        EXPECT_EQ(d.result, -1);
        EXPECT_FALSE(d.parsed);
        fake.set_send_result(0);
        end_row();
    }
}

TEST_F(QueryAsyncSend, TimeoutThatCannotBeArmedFailsTheQueryAndNothingOfItArrives) {
    for (int arm_result : {-EMFILE, -ENOMEM, -1}) {
        SCOPED_TRACE(arm_result);
        fake.set_timer_setup_result(arm_result);
        EXPECT_EQ(QueryAsync("svc:q"), arm_result);
        Calls expected = query_calls("svc", "q", "T1");
        expected.back() += " -> " + std::to_string(arm_result);
        EXPECT_THAT(fake.calls(), ElementsAreArray(expected));
        EXPECT_FALSE(fake.timer_armed());
        // The query went out, but nothing waits for its reply: it is turned away
        // untouched and no callback comes.
        fake::Delivery d = fake.deliver(part(KEL_TRANS_STATE_LAST, {value("x")}));
        EXPECT_EQ(d.result, -1);
        EXPECT_FALSE(d.parsed);
        EXPECT_THAT(recorder().completions, IsEmpty());
        fake.set_timer_setup_result(0);
        end_row();
    }
}

TEST_F(QueryAsyncSend, TimeoutThatCannotBeArmedWhileWaitingEndsBothQueriesSilently) {
    ASSERT_EQ(QueryAsync("svc:first"), 0);
    ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_MORE, {value("a")})).result, 1);
    const Part first_rest = part(KEL_TRANS_STATE_LAST, {value("b")});

    fake.set_timer_setup_result(-EMFILE);
    EXPECT_EQ(QueryAsync("svc:second"), -EMFILE);
    fake.set_timer_setup_result(0);
    // The first query was replaced and its values released; the second one waits
    // for nothing. The first query's timer, still armed, finds nothing to end.
    EXPECT_EQ(fake.deliver(first_rest).result, -1);
    EXPECT_EQ(fake.deliver(part(KEL_TRANS_STATE_LAST, {value("x")})).result, -1);
    ASSERT_TRUE(fake.fire_timer());
    EXPECT_THAT(recorder().completions, IsEmpty());
    EXPECT_THAT(fake.live_values(), IsEmpty());

    // The next query works as usual.
    ASSERT_EQ(QueryAsync("svc:third"), 0);
    ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_LAST, {value("c")})).result, 1);
    ASSERT_EQ(recorder().completions.size(), 1u);
    EXPECT_THAT(recorder().completions[0].contents, ElementsAre("c"));
    QueryAsyncExit(0);
}

TEST_F(QueryAsyncSend, TransactionIdCopyFailureWhileWaitingMatchesNoReply) {
    ASSERT_EQ(QueryAsync("svc:first"), 0);
    ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_MORE, {value("a")})).result, 1);
    const Part first_rest = part(KEL_TRANS_STATE_LAST, {value("b")});
    fake.fail_nth(fake::Op::kSetText);
    EXPECT_EQ(QueryAsync("svc:second"), -1);

    // Without an id of our own nothing matches: neither the earlier transaction
    // nor a reply whose record carries no id at all.
    Part no_id = part(KEL_TRANS_STATE_LAST, {value("x")});
    no_id.has_trans_id = false;
    EXPECT_EQ(fake.deliver(first_rest).result, -1);
    EXPECT_EQ(fake.deliver(no_id).result, -1);
    EXPECT_THAT(recorder().completions, IsEmpty());
    // The earlier query's timer still ends the wait.
    ASSERT_TRUE(fake.fire_timer());
    ASSERT_EQ(recorder().completions.size(), 1u);
    EXPECT_TRUE(recorder().completions[0].null);
    QueryAsyncExit(0);
}

TEST_F(QueryAsyncSend, EachQueryArmsTheSameTimerAgain) {
    ASSERT_EQ(QueryAsync("svc:one"), 0);
    ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_LAST, {})).result, 1);
    fake.clear_calls();
    // The completed query's timer was left armed; the next query re-arms the
    // same handle (the fake flags a handle it never gave out).
    ASSERT_EQ(QueryAsync("svc:two"), 0);
    EXPECT_THAT(fake.calls(), ElementsAreArray(query_calls("svc", "two", "T2")));
    QueryAsyncExit(0);
}

TEST_F(QueryAsyncSend, ReplacingAPendingQueryReleasesItsValuesOnceTheNewOneIsSent) {
    ASSERT_EQ(QueryAsync("svc:first"), 0);
    ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_MORE, {value("old1"), value("old2")})).result, 1);
    const Part old_last = part(KEL_TRANS_STATE_LAST, {value("old3")});
    fake.clear_calls();

    ASSERT_EQ(QueryAsync("svc:second"), 0);
    Calls expected = query_calls("svc", "second", "T2");
    expected.insert(expected.end() - 1, "msg_free_values [old1 old2]");
    EXPECT_THAT(fake.calls(), ElementsAreArray(expected));

    EXPECT_EQ(fake.deliver(old_last).result, -1);
    ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_LAST, {value("new")})).result, 1);
    ASSERT_EQ(recorder().completions.size(), 1u);
    EXPECT_THAT(recorder().completions[0].contents, ElementsAre("new"));
    QueryAsyncExit(0);
}

TEST_F(QueryAsyncSend, QueryWithoutInitTimesOutWithoutACallback) {
    // A thread that never called QueryAsyncInit has no callback to call.
    QueryAsyncExit(0);
    fake.discard_thread_records();
    ASSERT_EQ(QueryAsync("svc:q"), 0);
    fake.clear_calls();
    ASSERT_TRUE(fake.fire_timer());
    EXPECT_THAT(fake.calls(), ElementsAre("timer fires", "msg_free_values NULL"));
    QueryAsyncExit(0);
}

}  // namespace
}  // namespace kel::unit
