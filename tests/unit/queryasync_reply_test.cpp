// The receive handler, the timeout and QueryAsyncExit: gathering a reply from its
// parts, turning away what is not a part of it, and tearing down.

#include <cstring>

#include "unit_support.h"

namespace kel::unit {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A thread attached and waiting for the reply to "svc:q" (transaction T1).
class Reply : public LibraryTest {
   protected:
    void SetUp() override {
        LibraryTest::SetUp();
        ASSERT_EQ(QueryAsyncInit(on_done), 0);
        ASSERT_EQ(QueryAsync("svc:q"), 0);
        fake.clear_calls();
    }
    void TearDown() override {
        QueryAsyncExit(0);
        LibraryTest::TearDown();
    }
    // Starts the next row of a table afresh.
    void next_row() {
        QueryAsyncExit(0);
        EXPECT_THAT(fake.problems(), IsEmpty());
        fake.reset();
        recorder() = Recorder{};
        ASSERT_EQ(QueryAsyncInit(on_done), 0);
        ASSERT_EQ(QueryAsync("svc:q"), 0);
        fake.clear_calls();
    }
    static Calls part_calls(const std::string &label) {
        const std::string id = label.substr(0, label.find('/'));
        const std::string state = label.substr(label.find('/') + 1);
        return {"msg_parse \"part " + id + " " + state + "\" " + std::to_string(8 + id.size()),
                "strcmp_safe \"" + id + "\" \"T1\"", "msg_free " + label};
    }
};

TEST_F(Reply, ThreePartsCompleteOnceWithAllValuesInOrder) {
    fake::Delivery d = fake.deliver(part(KEL_TRANS_STATE_MORE, {value("a"), value("b")}));
    EXPECT_EQ(d.result, 1);
    EXPECT_THAT(fake.calls(), ElementsAreArray(part_calls("T1/3")));
    // The terminator went into the last byte, and only there.
    EXPECT_TRUE(d.nul_at_end_when_parsed);
    EXPECT_EQ(std::string(d.data.data()), "part T1 3");

    fake.clear_calls();
    EXPECT_EQ(fake.deliver(part(KEL_TRANS_STATE_MORE, {value("c")})).result, 1);
    EXPECT_THAT(fake.calls(), ElementsAreArray(part_calls("T1/3")));
    EXPECT_THAT(recorder().completions, IsEmpty());

    fake.clear_calls();
    EXPECT_EQ(fake.deliver(part(KEL_TRANS_STATE_LAST, {value("d"), value("e")})).result, 1);
    Calls expected = part_calls("T1/2");
    expected.push_back("on_done a b c d e");
    expected.push_back("msg_free_values [a b c d e]");
    EXPECT_THAT(fake.calls(), ElementsAreArray(expected));
    ASSERT_EQ(recorder().completions.size(), 1u);
    EXPECT_TRUE(recorder().completions[0].links_ok);
    EXPECT_THAT(fake.live_values(), IsEmpty());
}

TEST_F(Reply, CompletionCarriesEveryValueThatCame) {
    struct Shape {
        const char *name;
        std::vector<std::pair<int, std::vector<const char *>>> parts;
        std::vector<std::string> expected;  // empty: on_done(NULL)
    };
    constexpr int kLast = KEL_TRANS_STATE_LAST, kMore = KEL_TRANS_STATE_MORE;
    const Shape kShapes[] = {
        {"one part", {{kLast, {"a", "b"}}}, {"a", "b"}},
        {"last part without values", {{kMore, {"a"}}, {kLast, {}}}, {"a"}},
        {"first part without values", {{kMore, {}}, {kLast, {"a"}}}, {"a"}},
        {"empty middle part", {{kMore, {"a"}}, {kMore, {}}, {kLast, {"b", "c"}}}, {"a", "b", "c"}},
        {"only part, no values", {{kLast, {}}}, {}},
        {"no part with values", {{kMore, {}}, {kMore, {}}, {kLast, {}}}, {}},
    };
    for (const Shape &s : kShapes) {
        SCOPED_TRACE(s.name);
        for (const auto &[state, contents] : s.parts) {
            std::vector<fake::Value> values;
            for (const char *c : contents) values.push_back(value(c));
            EXPECT_EQ(fake.deliver(part(state, values)).result, 1);
        }
        ASSERT_EQ(recorder().completions.size(), 1u);
        const Completion &c = recorder().completions[0];
        EXPECT_EQ(c.null, s.expected.empty());
        EXPECT_EQ(c.contents, s.expected);
        EXPECT_TRUE(c.links_ok);
        next_row();
    }
}

TEST_F(Reply, WhatIsNoPartOfTheReplyIsTurnedAwayAndChangesNothing) {
    struct Reject {
        const char *name;
        Part bad;
        Calls calls;
    };
    auto bad = [](int state, const char *id, int type, bool record, bool parseable) {
        Part p;
        p.trans_state = state;
        p.trans_id = id;
        p.type = type;
        p.has_record = record;
        p.parseable = parseable;
        p.values = {value("stray")};
        return p;
    };
    const Reject kRejects[] = {
        {"not parseable",
         bad(KEL_TRANS_STATE_LAST, "T1", KEL_MSG_TYPE_REPLY, true, false),
         {"msg_parse \"part T1 2\" 10 -> NULL"}},
        {"type 9",
         bad(KEL_TRANS_STATE_LAST, "T1", 9, true, true),
         {"msg_parse \"part T1 2\" 10", "msg_free T1/2"}},
        {"type 11",
         bad(KEL_TRANS_STATE_LAST, "T1", 11, true, true),
         {"msg_parse \"part T1 2\" 10", "msg_free T1/2"}},
        {"no transaction record",
         bad(KEL_TRANS_STATE_LAST, "T1", KEL_MSG_TYPE_REPLY, false, true),
         {"msg_parse \"part T1 2\" 10", "msg_free T1/2"}},
        {"other transaction",
         bad(KEL_TRANS_STATE_LAST, "T9", KEL_MSG_TYPE_REPLY, true, true),
         {"msg_parse \"part T9 2\" 10", "strcmp_safe \"T9\" \"T1\"", "msg_free T9/2"}},
        {"part state 1",
         bad(1, "T1", KEL_MSG_TYPE_REPLY, true, true),
         {"msg_parse \"part T1 1\" 10", "strcmp_safe \"T1\" \"T1\"", "msg_free T1/1"}},
        {"part state 4",
         bad(4, "T1", KEL_MSG_TYPE_REPLY, true, true),
         {"msg_parse \"part T1 4\" 10", "strcmp_safe \"T1\" \"T1\"", "msg_free T1/4"}},
        {"part state 0",
         bad(0, "T1", KEL_MSG_TYPE_REPLY, true, true),
         {"msg_parse \"part T1 0\" 10", "strcmp_safe \"T1\" \"T1\"", "msg_free T1/0"}},
    };
    for (const Reject &r : kRejects) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_MORE, {value("a")})).result, 1);
        fake.clear_calls();
        EXPECT_EQ(fake.deliver(r.bad).result, -1);
        EXPECT_THAT(fake.calls(), ElementsAreArray(r.calls));
        // The stray value went with its message; the collected one is still ours.
        EXPECT_THAT(fake.live_values(), ElementsAre("a"));
        EXPECT_THAT(recorder().completions, IsEmpty());
        ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_LAST, {value("b")})).result, 1);
        ASSERT_EQ(recorder().completions.size(), 1u);
        EXPECT_THAT(recorder().completions[0].contents, ElementsAre("a", "b"));
        next_row();
    }
}

TEST_F(Reply, DataWithoutALengthIsNotTouched) {
    for (int length : {0, -1, -8}) {
        SCOPED_TRACE(length);
        fake::Delivery d = fake.deliver_raw("abc", length);
        EXPECT_EQ(d.result, -1);
        EXPECT_FALSE(d.parsed);
        EXPECT_EQ(std::string(d.data.begin(), d.data.end()), "abc");  // guards checked by the fake
        EXPECT_THAT(fake.calls(), IsEmpty());
    }
    // Still waiting.
    ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_LAST, {value("a")})).result, 1);
    EXPECT_EQ(recorder().completions.size(), 1u);
}

TEST_F(Reply, NothingIsTakenWhileNoQueryWaits) {
    struct Idle {
        const char *name;
        void (*enter)(fake::Platform &);
    };
    const Idle kIdle[] = {
        {"after the reply completed",
         [](fake::Platform &f) {
             ASSERT_EQ(f.deliver(part(KEL_TRANS_STATE_LAST, {value("a")})).result, 1);
         }},
        {"after the timeout", [](fake::Platform &f) { ASSERT_TRUE(f.fire_timer()); }},
    };
    for (const Idle &i : kIdle) {
        SCOPED_TRACE(i.name);
        i.enter(fake);
        const size_t completions = recorder().completions.size();
        fake.clear_calls();
        fake::Delivery d = fake.deliver(part(KEL_TRANS_STATE_LAST, {value("late")}));
        EXPECT_EQ(d.result, -1);
        EXPECT_FALSE(d.parsed);
        EXPECT_EQ(d.data.back(), 'Z');  // the data is not touched
        EXPECT_THAT(fake.calls(), IsEmpty());
        EXPECT_EQ(recorder().completions.size(), completions);
        next_row();
    }
}

TEST_F(Reply, TimeoutReleasesTheCollectedValuesThenReportsNothing) {
    ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_MORE, {value("a"), value("b")})).result, 1);
    ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_MORE, {value("c")})).result, 1);
    const Part late = part(KEL_TRANS_STATE_LAST, {value("d")});
    fake.clear_calls();
    ASSERT_TRUE(fake.fire_timer());
    EXPECT_THAT(fake.calls(),
                ElementsAre("timer fires", "msg_free_values [a b c]", "on_done NULL"));
    ASSERT_EQ(recorder().completions.size(), 1u);
    EXPECT_TRUE(recorder().completions[0].null);
    // The rest of the reply is late.
    EXPECT_EQ(fake.deliver(late).result, -1);
    EXPECT_EQ(recorder().completions.size(), 1u);
}

TEST_F(Reply, TimerAfterCompletionDoesNothing) {
    ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_LAST, {value("a")})).result, 1);
    // Completion leaves the timer armed; its expiry must find nothing to do.
    ASSERT_TRUE(fake.timer_armed());
    fake.clear_calls();
    ASSERT_TRUE(fake.fire_timer());
    EXPECT_THAT(fake.calls(), ElementsAre("timer fires"));
    EXPECT_EQ(recorder().completions.size(), 1u);
}

TEST_F(Reply, ExitWhileWaitingMeansNoCallbackEver) {
    for (int close : {0, 1}) {
        SCOPED_TRACE(close);
        ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_MORE, {value("a")})).result, 1);
        const Part rest = part(KEL_TRANS_STATE_LAST, {value("b")});
        fake.clear_calls();
        QueryAsyncExit(close);
        EXPECT_THAT(fake.calls(), ElementsAreArray(exit_calls(close != 0, "T1", "[a]")));
        EXPECT_FALSE(fake.has_recv_handler());
        EXPECT_FALSE(fake.timer_armed());

        // Even a platform that still delivers, or a timer that fires late, finds
        // nothing waiting.
        fake::Delivery d = fake.deliver_to_last_handler(rest);
        EXPECT_EQ(d.result, -1);
        EXPECT_FALSE(d.parsed);
        ASSERT_TRUE(fake.fire_last_timer_anyway());
        EXPECT_THAT(recorder().completions, IsEmpty());
        next_row();
    }
}

TEST_F(Reply, CallbackMaySendTheNextQuery) {
    recorder().inside = [](QueryValue *values) {
        recorder().inside = nullptr;
        EXPECT_EQ(QueryAsync("svc:next"), 0);
        // The list handed over stays intact until the callback returns.
        EXPECT_STREQ(values->content, "a");
    };
    ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_MORE, {value("a")})).result, 1);
    fake.clear_calls();
    ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_LAST, {})).result, 1);
    Calls expected = part_calls("T1/2");
    expected.push_back("on_done a");
    for (const std::string &line : query_calls("svc", "next", "T2")) expected.push_back(line);
    expected.push_back("msg_free_values [a]");
    EXPECT_THAT(fake.calls(), ElementsAreArray(expected));

    // The new query starts with an empty list.
    ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_LAST, {value("b")})).result, 1);
    ASSERT_EQ(recorder().completions.size(), 2u);
    EXPECT_THAT(recorder().completions[1].contents, ElementsAre("b"));
}

TEST_F(Reply, CallbackMayReplaceTheQueryItSent) {
    // The list handed over belongs to the callback until it returns, also when the
    // callback replaces a query it sent itself.
    recorder().inside = [this](QueryValue *values) {
        recorder().inside = nullptr;
        EXPECT_EQ(QueryAsync("svc:first"), 0);
        EXPECT_EQ(QueryAsync("svc:second"), 0);
        EXPECT_STREQ(values->content, "a");
        EXPECT_EQ(fake.calls().back(), timer_setup_line());  // nothing released meanwhile
    };
    ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_LAST, {value("a")})).result, 1);
    EXPECT_EQ(fake.calls().back(), "msg_free_values [a]");  // once, after the callback

    ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_LAST, {value("b")})).result, 1);
    ASSERT_EQ(recorder().completions.size(), 2u);
    EXPECT_THAT(recorder().completions[1].contents, ElementsAre("b"));
}

TEST_F(Reply, CallbackMayWaitForTheReplyToItsNextQuery) {
    // The callback sends the next query and runs its loop until that query ends,
    // so the handlers run again inside it. The inner callback gets the new reply
    // alone; the outer one keeps the list it was handed until it returns.
    struct Nested {
        const char *name;
        void (*wait)(fake::Platform &);  // what the inner dispatch does
        bool inner_exits;                // the inner callback calls QueryAsyncExit
        std::vector<std::string> inner;  // empty: the inner callback gets NULL
    };
    const Nested kNested[] = {
        {"reply in two parts",
         [](fake::Platform &f) {
             ASSERT_EQ(f.deliver(part(KEL_TRANS_STATE_MORE, {value("second")})).result, 1);
             ASSERT_EQ(f.deliver(part(KEL_TRANS_STATE_LAST, {value("third")})).result, 1);
         },
         false,
         {"second", "third"}},
        {"timeout",
         [](fake::Platform &f) {
             ASSERT_EQ(f.deliver(part(KEL_TRANS_STATE_MORE, {value("second")})).result, 1);
             ASSERT_TRUE(f.fire_timer());
         },
         false,
         {}},
        {"inner callback ends the thread's use",
         [](fake::Platform &f) {
             ASSERT_EQ(f.deliver(part(KEL_TRANS_STATE_LAST, {value("second")})).result, 1);
         },
         true,
         {"second"}},
    };
    for (const Nested &n : kNested) {
        SCOPED_TRACE(n.name);
        int depth = 0;
        recorder().inside = [&](QueryValue *values) {
            if (++depth == 1) {
                ASSERT_EQ(QueryAsync("svc:next"), 0);
                n.wait(fake);
                // The handed list is whole and untouched after the inner dispatch.
                ASSERT_NE(values, nullptr);
                EXPECT_STREQ(values->content, "first");
                EXPECT_EQ(values->value_state, 1);
                EXPECT_EQ(values->next, nullptr);
                EXPECT_THAT(fake.live_values(), ElementsAre("first"));
            } else if (n.inner_exits) {
                QueryAsyncExit(0);
                // Released at once; the outer list stays the outer callback's.
                EXPECT_THAT(fake.live_values(), ElementsAre("first"));
            }
            --depth;
        };
        ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_LAST, {value("first")})).result, 1);
        ASSERT_EQ(recorder().completions.size(), 2u);
        EXPECT_THAT(recorder().completions[0].contents, ElementsAre("first"));
        EXPECT_EQ(recorder().completions[1].null, n.inner.empty());
        EXPECT_EQ(recorder().completions[1].contents, n.inner);
        EXPECT_EQ(fake.calls().back(), "msg_free_values [first]");  // after the outer callback
        EXPECT_THAT(fake.live_values(), IsEmpty());
        next_row();
    }
}

TEST_F(Reply, CallbackThatStartsAfreshKeepsWhatItsNextQueryCollected) {
    // The callback ends the thread's use, attaches again and sends a query whose
    // first part arrives before it returns: that part is the new query's.
    recorder().inside = [this](QueryValue *) {
        recorder().inside = nullptr;
        QueryAsyncExit(0);
        EXPECT_THAT(fake.live_values(), IsEmpty());  // released at once
        ASSERT_EQ(QueryAsyncInit(on_done), 0);
        ASSERT_EQ(QueryAsync("svc:next"), 0);
        ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_MORE, {value("second")})).result, 1);
    };
    ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_LAST, {value("first")})).result, 1);
    EXPECT_THAT(fake.live_values(), ElementsAre("second"));
    ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_LAST, {value("third")})).result, 1);
    ASSERT_EQ(recorder().completions.size(), 2u);
    EXPECT_THAT(recorder().completions[1].contents, ElementsAre("second", "third"));
}

TEST_F(Reply, CallbackMaySendAQueryAndThenEndTheThreadsUse) {
    recorder().inside = [](QueryValue *) {
        ASSERT_EQ(QueryAsync("svc:next"), 0);
        QueryAsyncExit(0);
    };
    ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_LAST, {value("a")})).result, 1);
    // The handed list is released at once, inside QueryAsyncExit.
    Calls expected = query_calls("svc", "next", "T2");
    for (const std::string &line : exit_calls(false, "T2", "[a]")) expected.push_back(line);
    expected.push_back("msg_free_values NULL");
    const Calls calls = fake.calls();
    ASSERT_GE(calls.size(), expected.size());
    EXPECT_EQ(Calls(calls.end() - expected.size(), calls.end()), expected);
}

TEST_F(Reply, CallbackMayEndTheThreadsUse) {
    recorder().inside = [](QueryValue *) { QueryAsyncExit(0); };
    ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_MORE, {value("a")})).result, 1);
    fake.clear_calls();
    ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_LAST, {value("b")})).result, 1);
    Calls expected = part_calls("T1/2");
    expected.push_back("on_done a b");
    for (const std::string &line : exit_calls(false, "T1", "[a b]")) expected.push_back(line);
    expected.push_back("msg_free_values NULL");  // released once, inside the callback
    EXPECT_THAT(fake.calls(), ElementsAreArray(expected));
}

TEST_F(Reply, ReplyWithoutACallbackIsTakenAndReleased) {
    // A query made on a thread that never called QueryAsyncInit, its reply reaching
    // the handler another thread's init installed.
    QueryAsyncExit(0);
    fake.discard_thread_records();
    ASSERT_EQ(QueryAsync("svc:q"), 0);
    fake.clear_calls();
    EXPECT_EQ(fake.deliver_to_last_handler(part(KEL_TRANS_STATE_LAST, {value("a")})).result, 1);
    EXPECT_EQ(fake.calls().back(), "msg_free_values [a]");
}

}  // namespace
}  // namespace kel::unit
