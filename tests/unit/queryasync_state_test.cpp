// The per-thread query state: made on a thread's first use, one per thread,
// released alone, and every function failing cleanly when none can be made.

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "unit_support.h"

namespace kel::unit {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::string record_alloc_line() {
    return "slab_dcalloc 1 " + std::to_string(fake::kRecordSize) + " " + state_alloc_at();
}

bool all_zero(const void *record) {
    static const unsigned char kZero[fake::kRecordSize] = {};
    return std::memcmp(record, kZero, sizeof kZero) == 0;
}

class QueryState : public LibraryTest {};
class Threads : public LibraryTest {};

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
    EXPECT_FALSE(fake.deliver(part(2, {value("a")})).parsed);
    fake.clear_calls();
    QueryAsyncExit(0);
    EXPECT_THAT(fake.calls(), ElementsAreArray(exit_calls(false, "", "NULL")));
}

TEST_F(QueryState, ReleaseCallbackReleasesTheRecordAlone) {
    ASSERT_EQ(QueryAsyncInit(on_done), 0);
    ASSERT_EQ(QueryAsync("svc:q"), 0);
    ASSERT_EQ(fake.deliver(part(3, {value("a")})).result, 1);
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

TEST_F(Threads, TwoThreadsEachSeeTheirOwnRecord) {
    ASSERT_EQ(QueryAsyncInit(on_done), 0);
    ASSERT_EQ(QueryAsync("svc:main"), 0);
    ASSERT_EQ(fake.deliver(part(3, {value("m1")})).result, 1);
    const Part main_rest = part(2, {value("m2")});
    void *main_record = fake.thread_record();

    std::thread other([&] {
        // Its own record, made on its first use.
        ASSERT_EQ(QueryAsyncInit(on_done), 0);
        EXPECT_EQ(fake.calls().front(), record_alloc_line());
        EXPECT_NE(fake.thread_record(), main_record);
        EXPECT_TRUE(fake.thread_record() != nullptr);
        // The main thread's query is invisible here.
        fake::Delivery d = fake.deliver(main_rest);
        EXPECT_EQ(d.result, -1);
        EXPECT_FALSE(d.parsed);
        EXPECT_FALSE(fake.fire_timer());
        // A query of its own runs its course here.
        ASSERT_EQ(QueryAsync("svc:other"), 0);
        ASSERT_EQ(fake.deliver(part(2, {value("o")})).result, 1);
        QueryAsyncExit(1);
    });
    other.join();
    // The thread's end released its record; only the main thread's state is left.
    EXPECT_THAT(fake.live_blocks(), UnorderedElementsAre("record", "\"T1\""));

    ASSERT_EQ(fake.deliver(main_rest).result, 1);
    ASSERT_EQ(recorder().completions.size(), 2u);
    EXPECT_THAT(recorder().completions[0].contents, ElementsAre("o"));
    EXPECT_THAT(recorder().completions[1].contents, ElementsAre("m1", "m2"));
    QueryAsyncExit(1);
}

TEST_F(Threads, QueryingAtOnceKeepsTheirRepliesApart) {
    constexpr int kRounds = 200;
    std::atomic<int> failures{0};
    auto worker = [&](const std::string &name) {
        if (QueryAsyncInit(on_done) != 0) ++failures;
        for (int i = 0; i < kRounds; ++i) {
            const std::string mine = name + std::to_string(i);
            if (QueryAsync(("svc:" + mine).c_str()) != 0) ++failures;
            if (fake.deliver(part(3, {value(mine.c_str())})).result != 1) ++failures;
            if (fake.deliver(part(2, {value("end")})).result != 1) ++failures;
        }
        QueryAsyncExit(1);
    };
    std::thread a(worker, "a"), b(worker, "b");
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    // Every completion holds its own thread's value and nothing else.
    int per_thread[2] = {0, 0};
    ASSERT_EQ(recorder().completions.size(), 2u * kRounds);
    for (const Completion &c : recorder().completions) {
        ASSERT_EQ(c.contents.size(), 2u);
        EXPECT_EQ(c.contents[1], "end");
        ASSERT_TRUE(c.contents[0][0] == 'a' || c.contents[0][0] == 'b');
        ++per_thread[c.contents[0][0] - 'a'];
    }
    EXPECT_EQ(per_thread[0], kRounds);
    EXPECT_EQ(per_thread[1], kRounds);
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
