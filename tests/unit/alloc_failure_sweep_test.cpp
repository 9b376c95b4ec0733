// Allocation failure sweeps: a scenario is run again and again with its 1st, 2nd,
// 3rd ... allocation failing (every allocating platform call counts: the record,
// text copies, value copies, building the transaction query) until a run meets no
// failure. Every run must end in a clean failure or a NULL result, and leave
// nothing alive.

#include <functional>
#include <memory>
#include <string>

#include "unit_support.h"

namespace kel::unit {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class AllocationSweep : public LibraryTest {
   protected:
    // scenario returns true when it got its full result.
    void sweep(const std::function<bool()> &scenario) {
        for (int n = 1; n <= 100; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
            fake.fail_nth_allocation(n);
            const bool full = scenario();
            const bool hit = fake.allocation_failure_hit();
            fake.fail_nth_allocation(0);
            QueryAsyncExit(1);
            query_webvars_exit();
            table_.reset();
            fake.discard_thread_records();
            EXPECT_THAT(fake.problems(), IsEmpty());
            fake.reset();
            recorder() = Recorder{};
            if (!hit) {
                EXPECT_TRUE(full) << "the run without a failure";
                EXPECT_GT(n, 1) << "nothing was allocated";
                RecordProperty("allocations_swept", n - 1);
                return;
            }
        }
        ADD_FAILURE() << "still failing after 100 allocations";
    }

    // Attaches and sends "svc:q"; false (after checking that nothing waits) when
    // either failed cleanly.
    bool start_query() {
        const int init = QueryAsyncInit(on_done);
        if (init != 0) {
            EXPECT_EQ(init, -1);
            EXPECT_FALSE(fake.has_recv_handler());
            return false;
        }
        const int sent = QueryAsync("svc:q");
        if (sent != 0) {
            EXPECT_EQ(sent, -1);
            EXPECT_FALSE(fake.timer_armed());
            EXPECT_FALSE(fake.deliver(part(KEL_TRANS_STATE_LAST, {value("x")})).parsed);
            EXPECT_THAT(recorder().completions, IsEmpty());
            return false;
        }
        return true;
    }

    struct Table {
        WebVar entries[4] = {{"svc:k0", nullptr, 0},
                             {"svc:k1", nullptr, 0},
                             {"svc:k2", nullptr, 0},
                             {nullptr, nullptr, 0}};
        ~Table() {
            for (WebVar &e : entries) slab_cbcontext_free(e.value, "test", 0);
        }
    };
    std::unique_ptr<Table> table_;
};

TEST_F(AllocationSweep, Query) {
    sweep([this] {
        if (!start_query()) return false;
        EXPECT_EQ(fake.deliver(part(KEL_TRANS_STATE_LAST, {value("a")})).result, 1);
        EXPECT_EQ(recorder().completions.size(), 1u);
        return recorder().completions.size() == 1 && recorder().completions[0].contents.size() == 1;
    });
}

TEST_F(AllocationSweep, MultiPartReply) {
    sweep([this] {
        if (!start_query()) return false;
        EXPECT_EQ(fake.deliver(part(KEL_TRANS_STATE_MORE, {value("a"), value("b")})).result, 1);
        EXPECT_EQ(fake.deliver(part(KEL_TRANS_STATE_MORE, {value("c")})).result, 1);
        EXPECT_EQ(fake.deliver(part(KEL_TRANS_STATE_LAST, {value("d")})).result, 1);
        if (recorder().completions.size() != 1) {
            ADD_FAILURE() << "one completion expected";
            return false;
        }
        EXPECT_THAT(recorder().completions[0].contents, ElementsAre("a", "b", "c", "d"));
        return true;
    });
}

TEST_F(AllocationSweep, Timeout) {
    sweep([this] {
        if (!start_query()) return false;
        EXPECT_EQ(fake.deliver(part(KEL_TRANS_STATE_MORE, {value("a")})).result, 1);
        EXPECT_TRUE(fake.fire_timer());
        EXPECT_THAT(fake.live_values(), IsEmpty());
        if (recorder().completions.size() != 1) {
            ADD_FAILURE() << "one completion expected";
            return false;
        }
        EXPECT_TRUE(recorder().completions[0].null);
        return true;
    });
}

TEST_F(AllocationSweep, TableRun) {
    sweep([this] {
        table_ = std::make_unique<Table>();
        WebVar *entries = table_->entries;
        const int started = query_webvars(entries, done);
        if (started != 0) {
            EXPECT_LT(started, 0);
            EXPECT_EQ(recorder().done_calls, 0);
            EXPECT_FALSE(fake.timer_armed());
            for (int i = 0; i < 3; ++i) EXPECT_EQ(entries[i].value, nullptr);
            return false;
        }
        // Answer each query while one waits; the run ends by itself.
        for (int round = 0; fake.timer_armed() && round < 10; ++round) {
            const std::string content = std::string("v:") + fake.last_query_text();
            EXPECT_EQ(fake.deliver(part(KEL_TRANS_STATE_LAST, {value(content.c_str())})).result, 1);
        }
        EXPECT_FALSE(fake.timer_armed());
        EXPECT_EQ(recorder().done_calls, 1);
        bool all = true;
        for (int i = 0; i < 3; ++i) {
            const std::string expected = "v:k" + std::to_string(i);
            // Stored, or NULL where a copy failed or the run stopped early.
            if (entries[i].value == nullptr) {
                all = false;
                continue;
            }
            EXPECT_EQ(entries[i].value, expected);
            EXPECT_EQ(entries[i].changed, 0);
        }
        return all;
    });
}

}  // namespace
}  // namespace kel::unit
