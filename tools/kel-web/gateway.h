// What kel-web serves, shared between the thread that refreshes the table (the
// host loop) and the HTTP thread: the JSON of the last run, the server-sent
// events of the runs, a short history of every numeric entry and the
// gateway's counters. The refresh side publishes one run at a time; the HTTP
// side only reads, so a hundred clients cost no query more than one.
#ifndef KEL_TOOLS_WEB_GATEWAY_H
#define KEL_TOOLS_WEB_GATEWAY_H

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::web {

using SharedText = std::shared_ptr<const std::string>;

// One entry of a run, as the refresh core reports it.
struct EntryView {
    std::string label;
    std::string status;  // ok, no-value, error, timeout, not-sent or skipped
    std::optional<std::string> value;
    bool stale = false;
    std::string json;  // the entry's object in the JSON schema of a run
};

// One finished run.
struct RunView {
    uint64_t number = 0;
    int64_t time_ms = 0;     // wall clock at the start of the run
    std::string time;        // the same in UTC, as the JSON of a run writes it
    double duration_s = 0;   // from the first query to the last reply
    std::size_t ok = 0;      // entries with status ok
    std::size_t failed = 0;  // all the others
    std::string json;        // the whole run in the JSON schema of kelquery --watch --json
    std::vector<EntryView> entries;
};

// The statuses an entry can have, in the order the metrics list them.
constexpr std::array<std::string_view, 6> kStatuses = {"ok",      "no-value", "error",
                                                       "timeout", "not-sent", "skipped"};

// The number a value stands for, when the whole value is one finite decimal
// number ("12", "-0.5", "1e3"; blanks around it allowed).
std::optional<double> parse_number(std::string_view value);

// A label value of the Prometheus text format that reads back as text:
// backslash, quote and newline escaped, bytes that are not UTF-8 as \xHH.
std::string metric_label_value(std::string_view text);

class Gateway {
   public:
    // The number of runs whose events are kept for clients that fall behind;
    // one further behind gets a fresh snapshot.
    static constexpr std::size_t kEventBacklog = 32;
    // The runs the charts look back on. The history is a fixed ring of run
    // times plus, per entry that has had a number, a ring of values aligned
    // with it: memory does not grow with uptime.
    static constexpr std::size_t kHistoryPoints = 150;

    explicit Gateway(std::string table_name);

    // Refresh side: makes run the current one, records what changed since
    // the run before, and calls the wake-up hook (set by the HTTP side).
    void publish(RunView run);
    void set_wake(std::function<void()> wake);
    // Refresh side, when no run was published for a while: every stream
    // gets a comment line, so that proxies and browsers see it is alive.
    void keep_alive();

    // HTTP side. Each returns text that stays valid while the caller holds it.
    SharedText table_json() const;  // nullptr until the first run
    std::string metrics() const;
    uint64_t run_number() const;
    // Events for the stream, with the number of the last run they cover.
    struct Events {
        SharedText text;
        uint64_t last_run = 0;
    };
    // The snapshot event: the whole table with the history of every numeric
    // entry.
    Events snapshot_event() const;
    // The events of the runs after run `after` up to the current one; text is
    // nullptr when there are none, and when they are no longer kept (then
    // stale is set and the client takes a snapshot instead).
    Events events_after(uint64_t after, bool *stale) const;
    // The number of keep_alive() calls so far.
    uint64_t keep_alives() const;

    void count_http(unsigned code);

   private:
    std::string run_event(const RunView &run, const std::vector<std::size_t> &changed) const;

    const std::string table_name_;
    mutable std::mutex mutex_;
    std::function<void()> wake_;
    uint64_t keep_alives_ = 0;
    std::shared_ptr<const RunView> current_;
    SharedText table_json_;
    mutable SharedText snapshot_;  // built on first demand after each run
    std::deque<std::pair<uint64_t, SharedText>> events_;
    void append_history_json(std::string *out) const;

    std::array<int64_t, kHistoryPoints> history_times_{};
    std::size_t history_next_ = 0;  // the slot the next run takes
    std::size_t history_size_ = 0;  // runs in the ring
    // Per entry: empty, or kHistoryPoints values by slot, NaN where the run
    // gave no fresh number.
    std::vector<std::vector<double>> history_;
    uint64_t runs_ = 0;
    std::array<uint64_t, kStatuses.size()> queries_{};
    std::array<uint64_t, 10> duration_buckets_{};
    double duration_sum_ = 0;
    std::map<unsigned, uint64_t> http_{};
};

}  // namespace kel::web

#endif
