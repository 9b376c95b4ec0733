// The table-refresh core against services on the host platform: each entry's
// status, stale flag and age over runs, a hung service costing one timeout
// per run, the per-thread queue shared by tables and one-shot queries, and
// the JSON the front ends print.

#include "refresh.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kelhost.h"

namespace kel::tools {
namespace {

// Runs table refreshes and one-shot queries on the test's thread against TestService objects,
// which answer on threads of their own. RefreshTest sets the runtime directory and the tick before
// the first service opens, and its run_until turns the loop until the callbacks have set what the
// test waits for. Results are then compared entry by entry through expect_entries, or as exact
// JSON. The tests steer a running service through its two public atomics, hung and version. The
// last test needs no service and formats entries built by hand.
constexpr int kTickMs = 20;  // 25 ticks: a timeout of 0.5 s
constexpr int kPatienceMs = 30000;

// A service on a thread of its own. Its answers, by query text:
//   "value X"  one usable value X       "refuse"  one value of state -1
//   "empty"    a reply without values   "bytes"   the bytes 0x80 to 0xFF
//   "version"  the current version number
// While hung, it answers nothing.
class TestService {
   public:
    // Returns only after the thread has tried to open the service, so opened() is settled and the
    // name can be queried at once. The name is kept as a pointer and must outlive the object; the
    // tests pass literals.
    explicit TestService(const char *name) : name_(name) {
        stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = std::thread([this] { serve(); });
        while (!ready_.load()) std::this_thread::yield();
    }
    ~TestService() {
        // An eventfd takes writes of eight bytes, hence the uint64_t. The write wakes the
        // service's loop, whose on_stop ends it.
        const uint64_t one = 1;
        EXPECT_EQ(::write(stop_fd_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        // The thread uses stop_fd_ until it has taken it out of its loop, so the descriptor is
        // closed only after the join.
        thread_.join();
        ::close(stop_fd_);
    }
    bool opened() const { return opened_ == 0; }
    std::atomic<bool> hung{false};
    std::atomic<int> version{1};

   private:
    static void on_stop(int, uint32_t, void *) { kel_loop_stop(); }
    static void on_query(kel_service *service, const kel_query *query, void *context) {
        auto *self = static_cast<TestService *>(context);
        // Returning without a reply leaves the asking side to run into its own timeout.
        if (self->hung.load()) return;
        const std::string text = query->text;
        std::string content;
        kel_value value{1, nullptr};
        int count = 1;
        if (text.rfind("value ", 0) == 0) {
            content = text.substr(6);
        } else if (text == "version") {
            content = std::to_string(self->version.load());
        } else if (text == "bytes") {
            // b is an int because an unsigned char would wrap from 0xFF to 0 and the loop would
            // not end.
            for (int b = 0x80; b <= 0xFF; ++b) content += static_cast<char>(b);
        } else if (text == "empty") {
            count = 0;
        } else {
            // "refuse" has no branch of its own: every text not matched above ends here.
            value.state = -1;
            content = "no such key";
        }
        // Taken only now, since assigning or appending to content can move its buffer. content
        // itself lives until the reply call has returned.
        value.content = content.c_str();
        kel_service_reply(service, query->sender, query->trans_id, &value, count, 1);
    }
    // Opening, running and closing all happen on this thread, because the loop calls name no loop
    // and the service must not share the test's.
    void serve() {
        opened_ = kel_service_open(name_, on_query, this, &service_);
        kel_loop_add_fd(stop_fd_, EPOLLIN, on_stop, nullptr);
        // Published after opened_ is written, so a constructor that sees ready_ true also sees the
        // result, although opened_ is a plain int.
        ready_.store(true);
        // After a failed open the thread goes straight to the end; the destructor's write and join
        // work all the same.
        if (opened_ == 0) kel_loop_run();
        kel_loop_remove_fd(stop_fd_);
        kel_service_close(service_);
    }

    const char *name_;
    int stop_fd_ = -1;
    int opened_ = -1;
    kel_service *service_ = nullptr;
    std::atomic<bool> ready_{false};
    std::thread thread_;
};

class RefreshTest : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        // Under $TMPDIR like every test's files, so that CI sees what is left.
        const char *tmp = getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kel-refresh-XXXXXX";
        // mkdtemp overwrites the six X in place, so afterwards pattern holds the real path.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        setenv("KEL_RUNTIME_DIR", dir_.c_str(), 1);
        // The expected messages "no reply within 0.5 s" depend on this tick.
        setenv("KEL_TIMER_TICK_MS", std::to_string(kTickMs).c_str(), 1);
    }
    static void TearDownTestSuite() {
        queries_close();
        // rmdir removes only an empty directory, so anything left in it keeps it in place.
        rmdir(dir_.c_str());
    }
    // All tests run on one thread and so share its query queue; closing it here keeps a query left
    // over by one test out of the next.
    void TearDown() override { queries_close(); }

    // Runs the loop until done holds; false after kPatienceMs.
    static bool run_until(const std::function<bool()> &done) {
        // The deadline is fixed once and each turn waits only for what is left of it, so a stream
        // of unrelated events cannot stretch the wait.
        const int64_t deadline = monotonic_ms() + kPatienceMs;
        while (!done()) {
            const int64_t left = deadline - monotonic_ms();
            if (left <= 0) return false;
            kel_loop_run_once(static_cast<int>(left));
        }
        return true;
    }

    // One run of table; its duration in ms.
    static int64_t run_once(TableRefresh *table) {
        bool done = false;
        // Read before start, so the duration covers whatever start does itself.
        const int64_t started = monotonic_ms();
        EXPECT_TRUE(table->start([&done](const TableRefresh &) { done = true; }));
        EXPECT_TRUE(run_until([&] { return done; }));
        return monotonic_ms() - started;
    }

    static std::string dir_;
};

std::string RefreshTest::dir_;

std::vector<TableEntry> table_of(const std::vector<std::string> &queries) {
    std::vector<TableEntry> entries;
    // Each query doubles as its label, and the line is 0 because no table file is involved.
    for (const std::string &q : queries) entries.push_back(TableEntry{q, q, 0});
    return entries;
}

// What one entry should hold after a run. value is compared only when has_value is set, so "" is a
// filler elsewhere. There is no field for the stale flag, as it follows from the status.
struct Expected {
    Status status;
    bool has_value;
    const char *value;
    bool changed;
    const char *error;  // a part of the reason, or nullptr for none
};

void expect_entries(const TableRefresh &table, const std::vector<Expected> &expected) {
    // The loop indexes both lists, so a difference in size has to end the comparison here.
    ASSERT_EQ(table.entries().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const EntryState &e = table.entries()[i];
        const Expected &x = expected[i];
        SCOPED_TRACE(e.query);
        EXPECT_STREQ(status_name(e.status), status_name(x.status));
        EXPECT_EQ(e.has_value, x.has_value);
        if (x.has_value) {
            EXPECT_EQ(e.value, x.value);
        }
        EXPECT_EQ(e.changed, x.changed);
        // Anything but kOk counts as stale, even an entry that has had no value yet.
        EXPECT_EQ(e.stale(), x.status != Status::kOk);
        if (x.error == nullptr) {
            // nullptr demands an empty reason; it does not mean that the reason is ignored.
            EXPECT_EQ(e.error, "");
        } else {
            EXPECT_NE(e.error.find(x.error), std::string::npos) << e.error;
        }
    }
}

TEST_F(RefreshTest, StatusesStaleValuesAndOneTimeoutPerHungService) {
    TestService good("good"), flaky("flaky");
    ASSERT_TRUE(good.opened() && flaky.opened());
    // The services are interleaved so that skipping has to follow the service, not the position:
    // nobody:y is skipped because of nobody:x, while flaky's entries around it are asked. A
    // refusal or an empty reply skips nothing, as good:value last is still answered.
    TableRefresh table(
        table_of({"good:version", "good:refuse", "good:empty", "nobody:x", "flaky:value a",
                  "flaky:value b", "nobody:y", "flaky:value c", "good:value last"}));

    EXPECT_EQ(table.entries()[0].error, "not asked yet");
    run_once(&table);
    expect_entries(table, {
                              {Status::kOk, true, "1", false, nullptr},
                              {Status::kError, false, "", false, "no such key"},
                              {Status::kNoValue, false, "", false, "no value"},
                              {Status::kNotSent, false, "", false, "no service 'nobody'"},
                              {Status::kOk, true, "a", false, nullptr},
                              {Status::kOk, true, "b", false, nullptr},
                              {Status::kSkipped, false, "", false, "skipped after nobody:x"},
                              {Status::kOk, true, "c", false, nullptr},
                              {Status::kOk, true, "last", false, nullptr},
                          });
    EXPECT_EQ(table.last_run().number, 1u);
    EXPECT_EQ(table.last_run().ok, 5u);
    // The four are the refusal, the empty reply, the query not sent and the skipped one; with the
    // five good ones they make up the nine entries.
    EXPECT_EQ(table.last_run().failed, 4u);

    // Second run: good's value changes, flaky stops answering. Its first entry
    // times out and the other two are skipped at once, keeping their values.
    good.version = 2;
    // From here flaky stays registered but silent, so its entry must end in kTimeout and not in
    // kNotSent as for nobody.
    flaky.hung = true;
    const int64_t ms = run_once(&table);
    // At 0.5 s each, three waits for flaky would take 1.5 s; staying under 1 s shows that only one
    // was made. The lower bound shows that it was made in full.
    EXPECT_LT(ms, 2 * library_timeout_ms()) << "a hung service costs one timeout per run";
    EXPECT_GE(ms, library_timeout_ms());
    // Only entry 0 is marked as changed, from "1" to "2". "last" was fetched again with the same
    // text, and a, b and c are kept from run 1.
    expect_entries(table, {
                              {Status::kOk, true, "2", true, nullptr},
                              {Status::kError, false, "", false, "no such key"},
                              {Status::kNoValue, false, "", false, "no value"},
                              {Status::kNotSent, false, "", false, "no service 'nobody'"},
                              {Status::kTimeout, true, "a", false, "no reply within 0.5 s"},
                              {Status::kSkipped, true, "b", false,
                               "skipped after flaky:value a: no reply within 0.5 s"},
                              {Status::kSkipped, false, "", false, "skipped after nobody:x"},
                              {Status::kSkipped, true, "c", false, "skipped after flaky:value a"},
                              {Status::kOk, true, "last", false, nullptr},
                          });
    // Ages: the stale values are from run 1, the fresh ones from just now.
    const int64_t now = table.last_run().finished_ms;
    // Entry 5 was stored before run 2 began, so it is at least as old as that run was long; 0.001
    // s allows for times in whole milliseconds.
    EXPECT_GE(table.entries()[5].age_seconds(now), static_cast<double>(ms) / 1000.0 - 0.001);
    // Entry 8 was stored again in run 2, so its age starts over.
    EXPECT_LT(table.entries()[8].age_seconds(now), library_timeout_ms() / 1000.0);
    // -1 is the age of an entry that has never held a value.
    EXPECT_EQ(table.entries()[1].age_seconds(now), -1);

    // The next run asks the service again.
    flaky.hung = false;
    run_once(&table);
    EXPECT_EQ(table.last_run().number, 3u);
    // These are flaky's three entries: neither the timeout nor the skips carry over into the next
    // run.
    for (std::size_t i : {4, 5, 7}) EXPECT_EQ(table.entries()[i].status, Status::kOk) << i;
    // Run 2 marked this entry; run 3 reads "2" again and clears the mark.
    EXPECT_FALSE(table.entries()[0].changed) << "marks belong to the run that set them";
}

TEST_F(RefreshTest, OneShotQueriesShareTheQueueWithTableRuns) {
    TestService good("good");
    ASSERT_TRUE(good.opened());
    TableRefresh table(table_of({"good:value t1", "good:value t2"}));
    std::vector<std::string> order;
    bool run_done = false;
    ASSERT_TRUE(table.start([&](const TableRefresh &) {
        order.push_back("run");
        run_done = true;
    }));
    // The loop has not turned since the first start, so that run is still open and the second is
    // refused.
    EXPECT_FALSE(table.start(nullptr)) << "one run at a time";
    std::vector<std::string> outcomes;
    for (const char *q : {"good:value one", "good:refuse", "good:empty", "nobody:x", "good:bytes"})
        query_async(q, [&, q](const QueryOutcome &o) {
            std::string json;
            append_query_json(&json, o);
            outcomes.push_back(json);
            order.push_back(q);
        });
    ASSERT_TRUE(run_until([&] { return run_done && outcomes.size() == 5; }));
    // In the order queued: the table's second entry queued behind them.
    EXPECT_EQ(order, (std::vector<std::string>{"good:value one", "good:refuse", "good:empty",
                                               "nobody:x", "good:bytes", "run"}));
    // The run finished last, and its second entry was still asked after the one-shot queries.
    EXPECT_EQ(table.entries()[1].value, "t2");
    // A good outcome has no "error" member; the ones below add it after "timeout".
    EXPECT_EQ(outcomes[0],
              "{\"query\": \"good:value one\", \"status\": \"ok\", \"values\": [{\"state\": 1, "
              "\"content\": \"one\"}], \"timeout\": false}");
    EXPECT_EQ(outcomes[1],
              "{\"query\": \"good:refuse\", \"status\": \"error\", \"values\": [{\"state\": -1, "
              "\"content\": \"no such key\"}], \"timeout\": false, \"error\": \"no such key\"}");
    EXPECT_EQ(outcomes[2],
              "{\"query\": \"good:empty\", \"status\": \"no-value\", \"values\": [], "
              "\"timeout\": false, \"error\": \"the reply holds no value\"}");
    EXPECT_EQ(outcomes[3],
              "{\"query\": \"nobody:x\", \"status\": \"not-sent\", \"values\": [], \"timeout\": "
              "false, \"error\": \"no service 'nobody' (is it running?)\"}");
    // Bytes that are not UTF-8: replaced in "content", exact in "content_base64".
    std::string bytes;
    for (int b = 0x80; b <= 0xFF; ++b) bytes += static_cast<char>(b);
    EXPECT_NE(outcomes[4].find("\"content_base64\": \"" + base64(bytes) + "\""), std::string::npos)
        << outcomes[4];
}

TEST_F(RefreshTest, ATimedOutOneShotAndAnAbandonedRun) {
    TestService hung("hung");
    ASSERT_TRUE(hung.opened());
    hung.hung = true;
    // Declared outside the block, so a late callback would write to a live variable and show up in
    // the check below.
    bool called = false;
    {
        TableRefresh table(table_of({"hung:value x"}));
        ASSERT_TRUE(table.start([&](const TableRefresh &) { called = true; }));
    }  // ended while its query is outstanding
    std::string json;
    // Uses the same queue after the table is gone, so its outcome also shows that an abandoned
    // query does not block those behind it.
    query_async("hung:value y", [&](const QueryOutcome &o) { append_query_json(&json, o); });
    ASSERT_TRUE(run_until([&] { return !json.empty(); }));
    EXPECT_FALSE(called) << "a table that is gone is never called back";
    EXPECT_EQ(json,
              "{\"query\": \"hung:value y\", \"status\": \"timeout\", \"values\": [], "
              "\"timeout\": true, \"error\": \"no reply within 0.5 s\"}");
}

TEST(RefreshJson, EntriesCarryEveryField) {
    EntryState e;
    e.label = "temp";
    e.query = "svc:t";
    e.has_value = true;
    e.value = "21\xff";
    e.stored_ms = 1000;
    e.status = Status::kSkipped;
    e.error = "skipped after svc:a: no reply within 2.5 s";
    std::string json;
    // The age is (3500 - 1000) / 1000, printed with three decimals as 2.500.
    append_entry_json(&json, e, 3500);
    EXPECT_EQ(json,
              "{\"label\": \"temp\", \"query\": \"svc:t\", \"value\": \"21\\ufffd\", "
              "\"value_base64\": \"MjH/\", \"changed\": false, \"status\": \"skipped\", "
              "\"stale\": true, \"age\": 2.500, \"error\": \"skipped after svc:a: no reply "
              "within 2.5 s\"}");
    // The opposite case: valid UTF-8 and status ok, so "value_base64" and "error" are both left
    // out.
    EntryState fresh;
    fresh.label = fresh.query = "svc:n";
    fresh.status = Status::kOk;
    fresh.has_value = true;
    fresh.value = "1";
    fresh.changed = true;
    fresh.stored_ms = 10;
    // append_entry_json adds to what the string already holds.
    json.clear();
    append_entry_json(&json, fresh, 10);
    EXPECT_EQ(json,
              "{\"label\": \"svc:n\", \"query\": \"svc:n\", \"value\": \"1\", \"changed\": true, "
              "\"status\": \"ok\", \"stale\": false, \"age\": 0.000}");
}

}  // namespace
}  // namespace kel::tools
