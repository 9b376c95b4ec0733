// query_webvars and query_webvars_exit: walking a table entry by entry, storing
// the first value of each reply, marking changes across runs, ending the run.

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "unit_support.h"

namespace kel::unit {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

// A caller's table; its values are released when it goes.
class Table {
   public:
    // The entries keep the caller's query pointers without copying the text, so the strings must
    // outlive the table; the tests pass literals. The added entry with a NULL query ends the
    // table, so one built from no queries still has one entry.
    Table(std::initializer_list<const char *> queries) {
        for (const char *q : queries) entries_.push_back(WebVar{q, nullptr, 0});
        entries_.push_back(WebVar{nullptr, nullptr, 0});
    }
    // Copying is ruled out because the destructor releases the values: two tables sharing them
    // would release each block twice.
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;
    ~Table() {
        // The values come from the platform's allocator, whether the library stored them or seed()
        // did, so they go back to it here. Empty entries are passed as NULL, as the library does
        // when it first stores into one.
        for (WebVar &e : entries_) slab_cbcontext_free(e.value, "test", 0);
    }
    WebVar *data() { return entries_.data(); }
    WebVar &operator[](size_t i) { return entries_[i]; }
    // Gives an entry a value as if an earlier run had stored it. The block must come from
    // slab_dstrdup because the library releases it on the next store. The call is logged like the
    // library's own, so a test that inspects the log clears it afterwards.
    void seed(size_t i, const char *text, int16_t changed = 0) {
        entries_[i].value = slab_dstrdup(text, "test", 0);
        entries_[i].changed = changed;
    }
    std::vector<std::string> values() const {
        std::vector<std::string> out;
        // The bound leaves out the ending entry. Adding to i, instead of subtracting from size(),
        // keeps the unsigned arithmetic from wrapping.
        for (size_t i = 0; i + 1 < entries_.size(); ++i)
            out.push_back(entries_[i].value != nullptr ? entries_[i].value : "NULL");
        return out;
    }
    // The entry that ends the table, where a finished run rests, is never written.
    bool end_untouched() const {
        return entries_.back().value == nullptr && entries_.back().changed == 0;
    }
    std::vector<int> marks() const {
        std::vector<int> out;
        for (size_t i = 0; i + 1 < entries_.size(); ++i) out.push_back(entries_[i].changed);
        return out;
    }

   private:
    // Not resized after construction: the library walks the array from one delivery to the next,
    // so the pointer given by data() must stay valid for the whole run.
    std::vector<WebVar> entries_;
};

class WebVars : public LibraryTest {
   protected:
    // Ends whatever run the test left waiting before the base class tears down. Some tests have
    // called query_webvars_exit themselves by then, so a second call must do no harm.
    void TearDown() override {
        query_webvars_exit();
        LibraryTest::TearDown();
    }
    // Answers the query waiting now with one last part.
    void answer(std::vector<fake::Value> values) {
        // A result of 1 means the handler took the part; a refused one gives -1. A failed ASSERT
        // here leaves only this helper, and the test itself goes on.
        ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_LAST, std::move(values))).result, 1);
    }
    void answer(const char *content) { answer({value(content)}); }
    // One whole run over table, answering the entries in order.
    void run(Table &table, std::initializer_list<const char *> contents) {
        // Give one content for each entry. With fewer, the run is still waiting on return; with
        // more, the extra answer finds the receive handler gone and fails. The last answer calls
        // done before it returns.
        ASSERT_EQ(query_webvars(table.data(), done), 0);
        for (const char *c : contents) answer(c);
    }
    // The release of an entry's old value, labelled as the fake labels blocks.
    static std::string store_line(const std::string &old_label) {
        return "slab_cbcontext_free " + old_label + " " + value_free_at();
    }
    static std::string copy_line(const char *content) {
        return std::string("slab_dstrdup \"") + content + "\" " + value_copy_at();
    }
};

// Pins the complete order of platform calls for one run, from the thread's record to the release
// after done. A reordering inside the library shows up here first.
TEST_F(WebVars, OneEntryTableQueriesOnceThenEndsTheRunAndCallsDone) {
    Table table{"svc:key"};
    ASSERT_EQ(query_webvars(table.data(), done), 0);
    Calls expected{record_alloc_line(), "kel_comminit \"extern\"", "kel_commsetrecvcb handler"};
    for (const std::string &line : query_calls("svc", "key", "T1")) expected.push_back(line);
    EXPECT_THAT(fake.calls(), ElementsAreArray(expected));
    // Compares addresses, not text: "svc:" is 4 characters, so the query text handed on is the
    // tail "key" of the caller's own string, not a copy.
    EXPECT_EQ(fake.last_query_text(), table[0].query + 4);

    fake.clear_calls();
    answer("42");
    // The message is released before the entry is written, so the text must come from the values
    // collected out of it. The old value is released before the new one is copied. The 10 is one
    // more than the nine characters of the text.
    expected = {"msg_parse \"part T1 2\" 10", "strcmp_safe \"T1\" \"T1\"", "msg_free T1/2",
                store_line("NULL"), copy_line("42")};
    // The run ends: QueryAsyncExit(0) keeps the connection, then done, last.
    for (const std::string &line : exit_calls(false, "T1", "[42]")) expected.push_back(line);
    // With the exit already complete, done may start another run. The collected values went with
    // that exit, so the release that follows done finds NULL.
    expected.push_back("done");
    expected.push_back("msg_free_values NULL");
    EXPECT_THAT(fake.calls(), ElementsAreArray(expected));
    EXPECT_THAT(table.values(), ElementsAre("42"));
    EXPECT_THAT(table.marks(), ElementsAre(0));
    EXPECT_EQ(recorder().done_calls, 1);
}

// Each run compares with the one before: "2" to "two" marks the second entry, the equal third run
// leaves that 1 standing, and "1" to "one" adds the first. A caller that wants marks for a single
// run has to zero them itself.
TEST_F(WebVars, MarksFollowChangesAcrossRuns) {
    Table table{"svc:a", "svc:b", "svc:c"};
    run(table, {"1", "2", "3"});
    EXPECT_THAT(table.values(), ElementsAre("1", "2", "3"));
    EXPECT_THAT(table.marks(), ElementsAre(0, 0, 0));  // nothing to compare with yet

    run(table, {"1", "two", "3"});
    EXPECT_THAT(table.values(), ElementsAre("1", "two", "3"));
    EXPECT_THAT(table.marks(), ElementsAre(0, 1, 0));

    // Equal values leave a mark as it was; the library never clears one.
    run(table, {"1", "two", "3"});
    EXPECT_THAT(table.marks(), ElementsAre(0, 1, 0));
    run(table, {"one", "two", "3"});
    EXPECT_THAT(table.marks(), ElementsAre(1, 1, 0));
    EXPECT_EQ(recorder().done_calls, 4);
}

// An equal value is replaced too, so a pointer read from an entry is stale after the next run even
// when changed is still 0.
TEST_F(WebVars, EveryRefreshStoresAFreshCopy) {
    Table table{"svc:a"};
    run(table, {"same"});
    const char *first = table[0].value;
    fake.clear_calls();
    run(table, {"same"});
    // first points to a released block by now, so only the addresses may be compared.
    EXPECT_NE(table[0].value, first);
    EXPECT_STREQ(table[0].value, "same");
    EXPECT_EQ(table[0].changed, 0);
    EXPECT_THAT(fake.calls(), Contains(store_line("\"same\"")));
    EXPECT_THAT(fake.calls(), Contains(copy_line("same")));
}

// The timed-out query completes without values. The entry keeps its block and its mark, and the
// expiry itself sends the next query, so T2 is out before anything is answered.
TEST_F(WebVars, TimeoutKeepsTheEntryAndGoesOn) {
    Table table{"svc:a", "svc:b"};
    table.seed(0, "old", 1);
    const char *old = table[0].value;
    ASSERT_EQ(query_webvars(table.data(), done), 0);
    fake.clear_calls();
    ASSERT_TRUE(fake.fire_timer());
    EXPECT_THAT(fake.calls(), Not(Contains(::testing::StartsWith("slab_"))));
    EXPECT_EQ(fake.sent_ids(), (std::vector<std::string>{"T1", "T2"}));
    answer("b");
    EXPECT_EQ(table[0].value, old);
    EXPECT_THAT(table.values(), ElementsAre("old", "b"));
    EXPECT_THAT(table.marks(), ElementsAre(1, 0));
    EXPECT_EQ(recorder().done_calls, 1);
}

// A value is stored when it is the first of the reply, its state is above 0 and it has content.
// With {"new", state 0} followed by {"other", state 1}, the second is not tried and the entry
// stays "old".
TEST_F(WebVars, OnlyAUsableFirstValueIsStored) {
    struct Reply {
        const char *name;
        std::vector<fake::Value> values;
        const char *stored;  // NULL: the entry stays as it was
    };
    const Reply kReplies[] = {
        {"several values", {value("first"), value("second"), value("third")}, "first"},
        {"state 0", {value("new", 0)}, nullptr},
        {"state -1", {value("new", -1)}, nullptr},
        {"lowest state", {value("new", INT32_MIN)}, nullptr},
        {"unusable first, usable second", {value("new", 0), value("other")}, nullptr},
        {"positive state without content", {value(nullptr, 1)}, nullptr},
        {"large positive state", {value("new", INT32_MAX)}, "new"},
        {"no values", {}, nullptr},
    };
    for (const Reply &r : kReplies) {
        SCOPED_TRACE(r.name);
        Table table{"svc:a", "svc:b"};
        table.seed(0, "old");
        const char *old = table[0].value;
        ASSERT_EQ(query_webvars(table.data(), done), 0);
        // Drops the lines made by seed() and by starting the run, so that the search for slab_
        // lines below sees the reply's work alone.
        fake.clear_calls();
        answer(r.values);
        if (r.stored == nullptr) {
            // The same address, not merely equal text: the block was neither released nor
            // replaced.
            EXPECT_EQ(table[0].value, old);
            EXPECT_EQ(table[0].changed, 0);
            EXPECT_THAT(fake.calls(), Not(Contains(::testing::StartsWith("slab_"))));
        } else {
            EXPECT_STREQ(table[0].value, r.stored);
            EXPECT_EQ(table[0].changed, 1);
        }
        // The run goes on with the next entry either way.
        answer("b");
        EXPECT_STREQ(table[1].value, "b");
        EXPECT_EQ(recorder().done_calls, 1);
        query_webvars_exit();
        recorder() = Recorder{};
    }
}

// The old block is gone before the copy is tried, so the entry must become NULL when the copy
// fails. A pointer left in place would be released again by the table's destructor.
TEST_F(WebVars, CopyFailureLeavesTheEntryEmpty) {
    Table table{"svc:a"};
    table.seed(0, "old");
    ASSERT_EQ(query_webvars(table.data(), done), 0);
    // Armed after the seeding and the first query, so that the next slab_dstrdup is the copy of
    // the reply's value.
    fake.fail_nth(fake::Op::kDstrdup);
    fake.clear_calls();
    answer("new");
    EXPECT_THAT(fake.calls(), Contains(store_line("\"old\"")));
    EXPECT_THAT(fake.calls(), Contains(copy_line("new") + " -> NULL"));
    EXPECT_EQ(table[0].value, nullptr);
    EXPECT_EQ(table[0].changed, 1);  // compared before the copy was tried
    EXPECT_EQ(recorder().done_calls, 1);
}

// query_webvars has already returned 0 when the second entry fails, so done is the caller's one
// sign that the run is over. The entries left NULL show how far it got.
TEST_F(WebVars, EntryThatCannotBeSentEndsTheRunEarly) {
    struct Stop {
        const char *name;
        const char *second;
        int send_result;
        int arm_result;
        size_t sent;  // queries handed to msg_send
    };
    // A query without a colon does not reach msg_send, so one id is counted. A failed send and a
    // failed timer both come after the hand-over, so they count two.
    const Stop kStops[] = {{"no colon", "nocolon", 0, 0, 1},
                           {"send fails", "svc:b", -ENOENT, 0, 2},
                           {"timeout cannot be armed", "svc:b", 0, -EMFILE, 2}};
    for (const Stop &s : kStops) {
        SCOPED_TRACE(s.name);
        Table table{"svc:a", s.second, "svc:c"};
        // The ids add up over the cases, so each case compares the difference.
        const size_t sent_before = fake.sent_ids().size();
        ASSERT_EQ(query_webvars(table.data(), done), 0);
        // The failures are set once the first query is out and therefore hit the second, which is
        // sent from inside the delivery of "1".
        fake.set_send_result(s.send_result);
        fake.set_timer_setup_result(s.arm_result);
        answer("1");
        EXPECT_EQ(recorder().done_calls, 1);
        EXPECT_FALSE(fake.timer_armed());
        EXPECT_FALSE(fake.has_recv_handler());
        // The entries after it are not tried.
        EXPECT_EQ(fake.sent_ids().size() - sent_before, s.sent);
        EXPECT_THAT(table.values(), ElementsAre("1", "NULL", "NULL"));
        EXPECT_THAT(fake.calls(), Not(Contains(::testing::HasSubstr("\"c\""))));
        query_webvars_exit();
        fake.set_send_result(0);
        fake.set_timer_setup_result(0);
        recorder() = Recorder{};
    }
}

// Here the return value reports the failure and done is not called, so a caller handles it in one
// place. A bad query or a failed build gives -1; a failed send or timer passes on the platform's
// own result.
TEST_F(WebVars, FirstEntryThatCannotBeSentFailsWithoutDone) {
    struct First {
        const char *name;
        const char *query;
        int send_result;
        bool build_fails;
        int arm_result;
        int expected;
        bool sent;  // handed to msg_send, so its transaction id is stored
    };
    const First kFirsts[] = {
        {"no colon", "nocolon", 0, false, 0, -1, false},
        {"build fails", "svc:a", 0, true, 0, -1, false},
        {"send fails", "svc:a", -ENOENT, false, 0, -ENOENT, true},
        {"timeout cannot be armed", "svc:a", 0, false, -EMFILE, -EMFILE, true},
    };
    for (const First &f : kFirsts) {
        SCOPED_TRACE(f.name);
        Table table{f.query, "svc:b"};
        fake.set_send_result(f.send_result);
        if (f.build_fails) fake.fail_nth(fake::Op::kMakeTransQuery);
        fake.set_timer_setup_result(f.arm_result);
        fake.clear_calls();
        EXPECT_EQ(query_webvars(table.data(), done), f.expected);
        // QueryAsyncExit(0) has run: the connection stays, nothing waits.
        Calls calls = fake.calls();
        // Only the end of the log is compared, as the lines before it differ from case to case. A
        // query that was not handed to msg_send left no transaction id, hence the empty one.
        const Calls tail = exit_calls(false, f.sent ? fake.last_sent_id() : "", "NULL");
        // Without this check, a log shorter than the tail would put the iterator below before the
        // beginning.
        ASSERT_GE(calls.size(), tail.size());
        EXPECT_EQ(Calls(calls.end() - tail.size(), calls.end()), tail);
        EXPECT_THAT(calls, Not(Contains("kel_commexit")));
        EXPECT_FALSE(fake.timer_armed());
        EXPECT_EQ(recorder().done_calls, 0);
        EXPECT_THAT(table.values(), ElementsAre("NULL", "NULL"));
        fake.set_send_result(0);
        fake.set_timer_setup_result(0);
        query_webvars_exit();
    }
}

TEST_F(WebVars, MissingOrEmptyTableIsRefusedAtOnce) {
    WebVar empty[] = {{nullptr, nullptr, 0}};
    EXPECT_EQ(query_webvars(nullptr, done), -1);
    EXPECT_EQ(query_webvars(empty, done), -1);
    // Look-ups are included, so the refusal comes before the library even asks for the thread's
    // record.
    EXPECT_THAT(fake.calls_with_lookups(), IsEmpty());
}

TEST_F(WebVars, AttachFailureSendsNothing) {
    Table table{"svc:a"};
    fake.set_comminit_result(-1);
    EXPECT_EQ(query_webvars(table.data(), done), -1);
    EXPECT_THAT(fake.sent_ids(), IsEmpty());
    EXPECT_THAT(fake.calls(), Not(Contains(::testing::StartsWith("msgr_makeTransQuery"))));
    EXPECT_EQ(recorder().done_calls, 0);
}

TEST_F(WebVars, NoCallbackReachesTheCallerAfterExit) {
    Table table{"svc:a", "svc:b"};
    ASSERT_EQ(query_webvars(table.data(), done), 0);
    // Built while T1 is still waiting, so that it is a genuine answer to that query arriving too
    // late.
    const Part reply = part(KEL_TRANS_STATE_LAST, {value("late")});
    fake.clear_calls();
    query_webvars_exit();
    // Unlike the end of a run, which keeps the connection, this exit gives it up as well. The id
    // of the unanswered query is released with it.
    EXPECT_THAT(fake.calls(), ElementsAreArray(exit_calls(true, "T1", "NULL")));
    EXPECT_EQ(fake.deliver_to_last_handler(reply).result, -1);
    ASSERT_TRUE(fake.fire_last_timer_anyway());
    EXPECT_EQ(recorder().done_calls, 0);
    EXPECT_THAT(table.values(), ElementsAre("NULL", "NULL"));
    EXPECT_EQ(fake.sent_ids().size(), 1u);
}

TEST_F(WebVars, DoneMayBeNullAndMayStartTheNextRun) {
    Table table{"svc:a"};
    ASSERT_EQ(query_webvars(table.data(), nullptr), 0);
    answer("1");
    EXPECT_THAT(table.values(), ElementsAre("1"));

    recorder().inside_done = [&table] {
        recorder().inside_done = nullptr;
        EXPECT_EQ(query_webvars(table.data(), done), 0);
    };
    ASSERT_EQ(query_webvars(table.data(), done), 0);
    // This answer ends the second run, and done starts the third within the same delivery, so "3"
    // answers a query that is already out. The run with a NULL callback adds nothing to the count,
    // which ends at 2.
    answer("2");
    answer("3");
    EXPECT_THAT(table.values(), ElementsAre("3"));
    EXPECT_THAT(table.marks(), ElementsAre(1));
    EXPECT_EQ(recorder().done_calls, 2);
}

TEST_F(WebVars, SecondRunWhileOneWaitsDropsWhatTheFirstCollected) {
    Table first{"svc:a"};
    Table second{"svc:b"};
    ASSERT_EQ(query_webvars(first.data(), done), 0);
    // More parts are to follow, so "stale" is collected but not yet stored in the table.
    ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_MORE, {value("stale")})).result, 1);
    const Part first_rest = part(KEL_TRANS_STATE_LAST, {value("stale-last")});
    fake.clear_calls();

    ASSERT_EQ(query_webvars(second.data(), done), 0);
    // The stale values go once the new query is out.
    Calls expected{"kel_comminit \"extern\"", "kel_commsetrecvcb handler"};
    for (const std::string &line : query_calls("svc", "b", "T2")) expected.push_back(line);
    // The release belongs just before the last line of the new query's calls. No record allocation
    // is expected, since the first run already made the thread's record.
    expected.insert(expected.end() - 1, "msg_free_values [stale]");
    EXPECT_THAT(fake.calls(), ElementsAreArray(expected));

    // The part was built before T2 was sent and still carries T1, so the handler refuses it
    // instead of completing the second run with it.
    EXPECT_EQ(fake.deliver(first_rest).result, -1);
    answer("fresh");
    EXPECT_THAT(second.values(), ElementsAre("fresh"));
    EXPECT_THAT(first.values(), ElementsAre("NULL"));
    EXPECT_EQ(recorder().done_calls, 1);  // the second run's; the first's never comes
}

// A completion that reaches the table refresh with no run going on: the thread's
// callback is still the table's, and the caller queries on its own.
TEST_F(WebVars, CompletionOutsideARunTouchesNoTable) {
    struct Outside {
        const char *name;
        // A plain function pointer, so the lambdas below cannot capture: they reach the fake
        // through fake::platform() instead of the fixture's member.
        void (*enter)(Table &);
    };
    const Outside kOutside[] = {
        {"after the run finished",
         [](Table &t) {
             ASSERT_EQ(query_webvars(t.data(), done), 0);
             ASSERT_EQ(fake::platform().deliver(part(KEL_TRANS_STATE_LAST, {value("1")})).result,
                       1);
             ASSERT_EQ(fake::platform().deliver(part(KEL_TRANS_STATE_LAST, {value("2")})).result,
                       1);
             ASSERT_EQ(recorder().done_calls, 1);
         }},
        {"when the first query could not be sent",
         [](Table &t) {
             fake::platform().set_send_result(-ENOENT);
             ASSERT_EQ(query_webvars(t.data(), done), -ENOENT);
             fake::platform().set_send_result(0);
         }},
        {"after query_webvars_exit",
         [](Table &t) {
             ASSERT_EQ(query_webvars(t.data(), done), 0);
             query_webvars_exit();
         }},
    };
    for (const Outside &o : kOutside) {
        SCOPED_TRACE(o.name);
        Table table{"svc:a", "svc:b"};
        o.enter(table);
        const std::vector<std::string> values = table.values();
        const int done_calls = recorder().done_calls;
        const size_t sent = fake.sent_ids().size();

        // A reply with a value, delivered by a platform that still delivers...
        ASSERT_EQ(QueryAsync("svc:own"), 0);
        ASSERT_EQ(fake.deliver_to_last_handler(part(KEL_TRANS_STATE_LAST, {value("own")})).result,
                  1);
        // ...and a timeout of a second query.
        ASSERT_EQ(QueryAsync("svc:own2"), 0);
        ASSERT_TRUE(fake.fire_timer());

        EXPECT_EQ(table.values(), values);
        // A finished run rests on the ending entry, so a completion that stored without checking
        // for a run would write there, where values() does not look.
        EXPECT_TRUE(table.end_untouched());
        EXPECT_EQ(recorder().done_calls, done_calls);
        // The two are the caller's own queries, "own" and "own2"; a third would mean that a
        // completion had moved the table on.
        EXPECT_EQ(fake.sent_ids().size(), sent + 2);  // no entry was queried
        QueryAsyncExit(0);
        query_webvars_exit();
        recorder() = Recorder{};
    }
}

}  // namespace
}  // namespace kel::unit
