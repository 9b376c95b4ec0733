// The per-thread query state with more than one thread: each thread has its own
// record, and a query on one is invisible to the other.

#include <atomic>
#include <thread>

#include "unit_support.h"

namespace kel::unit {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class Threads : public LibraryTest {};

TEST_F(Threads, TwoThreadsEachSeeTheirOwnRecord) {
    ASSERT_EQ(QueryAsyncInit(on_done), 0);
    ASSERT_EQ(QueryAsync("svc:main"), 0);
    ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_MORE, {value("m1")})).result, 1);
    const Part main_rest = part(KEL_TRANS_STATE_LAST, {value("m2")});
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
        ASSERT_EQ(fake.deliver(part(KEL_TRANS_STATE_LAST, {value("o")})).result, 1);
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
            if (fake.deliver(part(KEL_TRANS_STATE_MORE, {value(mine.c_str())})).result != 1)
                ++failures;
            if (fake.deliver(part(KEL_TRANS_STATE_LAST, {value("end")})).result != 1) ++failures;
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

}  // namespace
}  // namespace kel::unit
