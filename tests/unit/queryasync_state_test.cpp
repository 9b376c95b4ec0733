// The per-thread query state: made on a thread's first use, one per thread,
// released alone, and every function failing cleanly when none can be made.

#include <cerrno>
#include <cstring>

#include "unit_support.h"

namespace kel::unit {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

bool all_zero(const void *record) {
    static const unsigned char kZero[fake::kRecordSize] = {};
    return std::memcmp(record, kZero, sizeof kZero) == 0;
}

class QueryState : public LibraryTest {};

TEST_F(QueryState, FirstUseMakesAnEmptyRecordAndLaterUsesKeepIt) {
    ASSERT_EQ(fake.thread_record(), nullptr);
    EXPECT_EQ(QueryAsync("no colon"), -1);  // touches nothing but the record
    EXPECT_THAT(fake.calls_with_lookups(),
                ElementsAre(::testing::StartsWith("cthreadmem_get_specific"), record_alloc_line()));
    void *record = fake.thread_record();
    ASSERT_NE(record, nullptr);
    // No callback, nothing pending, timer handle 0, no values, no transaction id.
    EXPECT_TRUE(all_zero(record));

    fake.clear_calls();
    ASSERT_EQ(QueryAsyncInit(on_done), 0);
    EXPECT_EQ(fake.thread_record(), record);
    EXPECT_THAT(fake.calls(), ElementsAre("kel_comminit \"extern\"", "kel_commsetrecvcb handler"));
    // Nothing is pending on the new record: a reply is turned away unread.
    EXPECT_FALSE(fake.deliver(part(KEL_TRANS_STATE_LAST, {value("a")})).parsed);
    fake.clear_calls();
    QueryAsyncExit(0);
    EXPECT_THAT(fake.calls(), ElementsAreArray(exit_calls(false, "", "NULL")));
}

TEST_F(QueryState, ReleaseCallbackReleasesTheRecordAlone) {
    ASSERT_EQ(QueryAsyncInit(on_done), 0);
    ASSERT_EQ(QueryAsync("svc:q"), 0);
    ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_MORE, {value("a")})).result, 1);
    fake.clear_calls();

    fake.discard_thread_records();  // the thread ends with its query outstanding
    EXPECT_THAT(fake.calls(), ElementsAre("thread records discarded",
                                          "slab_cbcontext_free record " + state_free_at()));
    // The transaction id and the collected values are not the callback's to release.
    EXPECT_THAT(fake.live_blocks(), ElementsAre("\"T1\""));
    EXPECT_THAT(fake.live_values(), ElementsAre("a"));
    fake.release_leftovers();

    // The next use on this thread starts a fresh record.
    fake.clear_calls();
    QueryAsyncExit(0);
    EXPECT_EQ(fake.calls().front(), record_alloc_line());
    EXPECT_TRUE(all_zero(fake.thread_record()));
}

class NoRecord : public LibraryTest {};

TEST_F(NoRecord, EveryFunctionFailsCleanlyAndALaterCallTriesAgain) {
    // Capture the handlers from a working record first.
    ASSERT_EQ(QueryAsyncInit(on_done), 0);
    ASSERT_EQ(QueryAsync("svc:q"), 0);
    QueryAsyncExit(1);
    fake.discard_thread_records();

    fake.fail_always(fake::Op::kDcalloc);
    const std::string no_record = record_alloc_line() + " -> NULL";
    WebVar table[] = {{"svc:v", nullptr, 0}, {nullptr, nullptr, 0}};
    struct Step {
        const char *name;
        void (*call)(WebVar *);
    };
    const Step kSteps[] = {
        {"QueryAsyncInit", [](WebVar *) { EXPECT_EQ(QueryAsyncInit(on_done), -1); }},
        {"QueryAsync", [](WebVar *) { EXPECT_EQ(QueryAsync("svc:q"), -1); }},
        {"QueryAsyncExit", [](WebVar *) { QueryAsyncExit(1); }},
        {"query_webvars", [](WebVar *t) { EXPECT_EQ(query_webvars(t, done), -1); }},
        {"query_webvars_exit", [](WebVar *) { query_webvars_exit(); }},
        {"receive handler",
         [](WebVar *) {
             fake::Part p;
             p.trans_id = "T1";
             p.values = {value("a")};
             fake::Delivery d = fake::platform().deliver_to_last_handler(p);
             EXPECT_EQ(d.result, -1);
             EXPECT_FALSE(d.parsed);
         }},
    };
    for (const Step &s : kSteps) {
        SCOPED_TRACE(s.name);
        fake.clear_calls();
        s.call(table);
        // Each call asks for the record again and does nothing else.
        EXPECT_THAT(fake.calls(), ElementsAre(no_record));
    }
    fake.clear_calls();
    ASSERT_TRUE(fake.fire_last_timer_anyway());
    EXPECT_THAT(fake.calls(), ElementsAre("late timer fires", no_record));
    EXPECT_THAT(recorder().completions, IsEmpty());
    EXPECT_EQ(recorder().done_calls, 0);
    EXPECT_EQ(table[0].value, nullptr);

    // Once the allocator recovers, the next call gets a record and works.
    fake.fail_always(fake::Op::kDcalloc, false);
    fake.clear_calls();
    ASSERT_EQ(QueryAsyncInit(on_done), 0);
    EXPECT_THAT(fake.calls(), ElementsAre(record_alloc_line(), "kel_comminit \"extern\"",
                                          "kel_commsetrecvcb handler"));
    QueryAsyncExit(1);
}

}  // namespace
}  // namespace kel::unit
