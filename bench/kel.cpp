// kelquery clients and the benchmark's service on the host platform.

#include "kel.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "kel_slab.h"
#include "kelhost.h"
#include "kelquery.h"

namespace kel::bench {

namespace {

// Runs kelquery from both ends: a service endpoint that answers queries, and client workers that
// time single queries or whole table refreshes. The workers are closed loops: run() sends the
// first request and enters the host loop, and each completion callback either sends the next
// request or stops the loop once the deadline has passed. The callbacks carry no context argument,
// so they find their worker through a thread_local pointer that setup() must set first. A separate
// probe process measures the memory one reply costs.
constexpr std::int64_t kWarmupNs = 20'000'000;

// ---- service ----

// kel_value views of every plan's texts, built once.
const std::vector<kel_value> &reply_values(int plan) {
    // Service threads may arrive here together: the first builds the lists of all plans while the
    // others wait. The entries point into the strings of plan_value_texts, so those must stay
    // alive and unchanged.
    static std::once_flag once;
    static std::vector<kel_value> values[kPlanCount];
    std::call_once(once, [] {
        for (int p = 0; p < kPlanCount; ++p)
            for (const std::string &text : plan_value_texts(p))
                values[p].push_back({1, text.c_str()});
    });
    return values[plan];
}

struct ServeContext {
    std::atomic<unsigned long> *queries;
};

void on_query(kel_service *service, const kel_query *query, void *context) {
    auto *ctx = static_cast<ServeContext *>(context);
    // A separate load and store, not an atomic increment: a second thread writing the same counter
    // would lose counts.
    ctx->queries->store(ctx->queries->load(std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed);
    int plan = plan_of_query(query->text);
    // The table client's keys look like t00042. Known plan queries are matched first, so only a
    // text that names no plan falls through to this test of its first letter.
    if (plan < 0 && query->text[0] == 't') plan = kPlanShort;  // a table entry
    if (plan < 0) {
        // An unknown query is still answered, with one value whose state is negative; check_reply
        // accepts only positive states.
        const kel_value unknown{-1, "unknown query"};
        kel_service_reply(service, query->sender, query->trans_id, &unknown, 1, 1);
        return;
    }
    const std::vector<kel_value> &values = reply_values(plan);
    const int r = kel_service_reply(service, query->sender, query->trans_id, values.data(),
                                    static_cast<int>(values.size()), 1);
    if (r < 0) std::fprintf(stderr, "kelbench service: reply failed: %s\n", std::strerror(-r));
}

// ---- clients ----

// Checks a reply against what the service sends for plan; a wrong reply ends
// the benchmark, since its figures would mean nothing.
void check_reply(const QueryValue *values, int plan) {
    if (values == nullptr) die("kelquery: timeout or empty reply", 0);
    const int expected = plan_values(plan);
    int count = 0;
    const QueryValue *last = values;
    for (const QueryValue *v = values; v != nullptr; v = v->next) {
        if (v->value_state <= 0) die("kelquery: value without state", 0);
        last = v;
        ++count;
    }
    if (count != expected) {
        std::fprintf(stderr, "kelbench: reply has %d values, expected %d\n", count, expected);
        die("kelquery: wrong reply", 0);
    }
    char text[16];
    if (plan == kPlanShort) {
        std::strcpy(text, kShortValue);
    } else {
        // Values are numbered from 0, so a reply of 1000 values must end in 0000999. Together with
        // the count this catches a truncated reply without comparing every text.
        value_text(expected - 1, text);
    }
    if (std::strcmp(last->content, text) != 0) die("kelquery: wrong value", 0);
}

class KelClient;
// One client per thread: on_done has no other way to reach its object.
thread_local KelClient *t_client;

class KelClient final : public Worker {
   public:
    KelClient(int index, int plan)
        : query_(kel_service_name(index) + ":" + plan_query(plan)), plan_(plan) {}

    void setup() override {
        t_client = this;
        if (QueryAsyncInit(on_done) != 0) die("QueryAsyncInit", 0);
        // The warm-up is an ordinary run of 20 ms whose count is dropped. It has to come after
        // QueryAsyncInit, which registers the callback it relies on.
        run(now_ns() + kWarmupNs);
    }

    double run(std::int64_t deadline) override {
        deadline_ = deadline;
        done_ = 0;
        // Only the first query is sent here; on_done sends the others from inside the loop, which
        // keeps exactly one outstanding.
        send();
        const int r = kel_loop_run();
        if (r < 0) die("kel_loop_run", r);
        return done_;
    }

    void teardown() override {
        QueryAsyncExit(1);
        t_client = nullptr;
    }

   private:
    void send() {
        const int r = QueryAsync(query_.c_str());
        if (r != 0) die("QueryAsync", r);
    }

    static void on_done(QueryValue *values) {
        KelClient *self = t_client;
        check_reply(values, self->plan_);
        // The reply is counted before the deadline is checked, so a run completes at least one
        // query and includes the one that overran.
        ++self->done_;
        if (now_ns() < self->deadline_) {
            self->send();
        } else {
            kel_loop_stop();
        }
    }

    std::string query_;
    int plan_;
    std::int64_t deadline_ = 0;
    double done_ = 0;
};

class KelTable;
thread_local KelTable *t_table;

class KelTable final : public Worker {
   public:
    explicit KelTable(int index) {
        char key[16];
        const std::string prefix = kel_service_name(index) + ":";
        queries_.reserve(kTableEntries);
        for (int i = 0; i < kTableEntries; ++i) {
            std::snprintf(key, sizeof key, "t%05d", i);
            queries_.push_back(prefix + key);
        }
        // The extra entry holds the null query that ends the table. The pointers into queries_ are
        // taken only after its last push_back, because moving a short string such as
        // bench-0:t00042 can move its characters too. Do not add to queries_ afterwards.
        table_.resize(kTableEntries + 1);
        for (int i = 0; i < kTableEntries; ++i) table_[i] = WebVar{queries_[i].c_str(), nullptr, 0};
        table_[kTableEntries] = WebVar{nullptr, nullptr, 0};
        // The warm-up walks a short table: the first 100 entries.
        warmup_.assign(table_.begin(), table_.begin() + 100);
        warmup_.push_back(WebVar{nullptr, nullptr, 0});
    }
    ~KelTable() override {
        // The entries own the values that refreshes leave in them, and they are returned to the
        // slab allocator rather than to free(). Both tables have values of their own; only the
        // query texts are shared.
        for (std::vector<WebVar> *t : {&table_, &warmup_})
            for (WebVar &entry : *t) slab_cbcontext_free(entry.value, __FILE_NAME__, __LINE__);
    }

    void setup() override {
        t_table = this;
        // A deadline of 0 has already passed when the first walk ends, so the short table is
        // refreshed exactly once.
        refresh(warmup_, 0);
        for (const WebVar &entry : warmup_)
            if (entry.query != nullptr &&
                (entry.value == nullptr || std::strcmp(entry.value, kShortValue) != 0))
                die("query_webvars: entry without the expected value", 0);
    }

    double run(std::int64_t deadline) override { return refresh(table_, deadline); }

    void teardown() override {
        query_webvars_exit();
        t_table = nullptr;
    }

   private:
    // Refreshes the table again and again until deadline (at least once);
    // returns the entries refreshed.
    double refresh(std::vector<WebVar> &table, std::int64_t deadline) {
        // on_table_done starts later walks through current_, so the table must be chosen before
        // the first one.
        current_ = &table;
        deadline_ = deadline;
        runs_ = 0;
        start_run();
        const int r = kel_loop_run();
        if (r < 0) die("kel_loop_run", r);
        // The terminator is not an entry: 3 walks over the full table count as 3 * 10000 = 30000.
        return static_cast<double>(runs_) * static_cast<double>(table.size() - 1);
    }

    void start_run() {
        const int r = query_webvars(current_->data(), on_table_done);
        if (r != 0) die("query_webvars", r);
    }

    static void on_table_done() {
        KelTable *self = t_table;
        ++self->runs_;
        if (now_ns() < self->deadline_) {
            self->start_run();
        } else {
            kel_loop_stop();
        }
    }

    std::vector<std::string> queries_;
    std::vector<WebVar> table_;
    std::vector<WebVar> warmup_;
    std::vector<WebVar> *current_ = nullptr;
    std::int64_t deadline_ = 0;
    long runs_ = 0;
};

// ---- peak memory of one reply ----

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), or -1.
long status_kb(const char *field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    // The colon in the prefix prevents a match on a longer field name. atol skips the blanks
    // before the number and stops at the unit.
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    return -1;
}

int g_probe_plan = kPlanShort;

void on_probe_done(QueryValue *values) {
    check_reply(values, g_probe_plan);
    kel_loop_stop();
}

void probe_query(int plan) {
    g_probe_plan = plan;
    const std::string query = kel_service_name(0) + ":" + plan_query(plan);
    if (QueryAsync(query.c_str()) != 0) die("QueryAsync", 0);
    const int r = kel_loop_run();
    if (r < 0) die("kel_loop_run", r);
}

}  // namespace

int rss_probe_main(int plan) {
    // The figure is the peak during the measured reply minus the resident size before it. The peak
    // also covers memory that was released again before the loop stopped.
    if (QueryAsyncInit(on_probe_done) != 0) die("QueryAsyncInit", 0);
    // One short query first, so that the endpoint, the loop, the timers and
    // the allocator's first chunks exist before the figure starts.
    probe_query(kPlanShort);
    // Must be read after the short query and before the peak is reset, or start-up costs would
    // count as reply memory.
    const long before_kb = status_kb("VmRSS");
    {
        // Resets the peak to what is resident now (Linux 4.0 on).
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5" << std::flush;
    }
    probe_query(plan);
    const long peak_kb = status_kb("VmHWM");
    QueryAsyncExit(1);
    if (before_kb < 0 || peak_kb < 0) die("cannot read /proc/self/status", 0);
    // Converts kB to bytes and spreads them over the values: a growth of 40000 kB for 1000000
    // values prints 40.960.
    std::printf("%.3f\n", static_cast<double>(peak_kb - before_kb) * 1024.0 /
                              static_cast<double>(plan_values(plan)));
    return 0;
}

double client_peak_rss_per_value(int plan) {
    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of the new program; the copy that dup2
    // makes on stdout does not inherit the flag and survives execv.
    if (pipe2(out, O_CLOEXEC) != 0) die("pipe", errno);
    const pid_t pid = fork();
    if (pid < 0) die("fork", errno);
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        const std::string p = std::to_string(plan);
        const char *args[] = {"kelbench", "--rss-probe", p.c_str(), nullptr};
        execv("/proc/self/exe", const_cast<char **>(args));
        // Reached only when execv fails. The nonzero status makes the parent return NAN.
        _exit(127);
    }
    // While the parent held its own write end, read() would never report end of file and the loop
    // below would hang.
    close(out[1]);
    std::string text;
    char buffer[64];
    for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) return NAN;
    return std::strtod(text.c_str(), nullptr);
}

void kel_serve(int index, void (*ready)(), std::atomic<unsigned long> *queries) {
    // Asking for any plan builds them all, so this work is done before ready() and not during the
    // first query.
    reply_values(0);
    // Static, because the service keeps the pointer for as long as it runs. Each index below
    // kMaxThreads has its own slot, so the threads share none.
    static ServeContext contexts[kMaxThreads];
    contexts[index].queries = queries;
    kel_service *service = nullptr;
    const int r =
        kel_service_open(kel_service_name(index).c_str(), on_query, &contexts[index], &service);
    if (r != 0) die("kel_service_open", r);
    ready();
    const int run = kel_loop_run();
    // Serving has no normal end: even a loop that returns 0 terminates the process with a failure.
    die("service loop ended", run);
}

WorkerFn kel_client(int plan) {
    return [plan](int index) -> std::unique_ptr<Worker> {
        return std::make_unique<KelClient>(index, plan);
    };
}

WorkerFn kel_table() {
    return [](int index) -> std::unique_ptr<Worker> { return std::make_unique<KelTable>(index); };
}

}  // namespace kel::bench
