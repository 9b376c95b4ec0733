// The table-refresh core of the tools: queries sent one at a time on the
// calling thread's host loop, and tables of queries refreshed run after run
// with a status for every entry. kelquery, kel-web and kel-mqtt only render
// what this core reports, so that their JSON and their statuses agree.
//
// Threading: everything here belongs to the thread that uses it and runs on
// that thread's host loop (kel_loop_run / kel_loop_run_once). The library
// allows one outstanding query per thread, so the queries of every table and
// every one-shot query of a thread go through one queue, in the order they
// were started. Callbacks run on the loop; they may start further queries and
// runs, but must not run the loop themselves nor close the queue.
//
// Nothing here lets a C++ exception escape into the library's or the loop's C
// frames: a failed allocation becomes the status "error" with the reason
// "out of memory" for the query or entry it hit.
#ifndef KEL_TOOLS_REFRESH_H
#define KEL_TOOLS_REFRESH_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelquery.h"
#include "toolkit.h"

namespace kel::tools {

// What became of one query (or one table entry in one run).
enum class Status {
    kOk,       // a usable value came (state > 0, with text)
    kNoValue,  // a reply came without a usable value
    kError,    // the reply's value has state 0 or below; its text is the reason
    kTimeout,  // nothing came before the library's timeout
    kNotSent,  // the query could not be sent; the reason says why
    kSkipped,  // table entries only: not asked this run, its addressee failed earlier in it
};

// The status's name as JSON and the screen show it: "ok", "no-value", "error",
// "timeout", "not-sent", "skipped".
const char *status_name(Status status);

// The library's reply timeout in ticks of the host timer, and in milliseconds
// at the current tick.
constexpr int kLibraryTimeoutTicks = KELQUERY_TIMEOUT_TICKS;
int64_t library_timeout_ms();

// ---- One query at a time ----

// The outcome of one query, as its completion callback sees it.
struct QueryOutcome {
    std::string_view query;  // the query string as it was started
    Status status;           // never kSkipped
    // The reply's values, in order; NULL for a timeout, a query not sent and a
    // reply without values. The list is the library's and valid only while the
    // callback runs: copy what you keep.
    const QueryValue *values;
    std::string error;   // the reason, for every status but kOk
    int send_result;     // QueryAsync's negative result for kNotSent, else 0
    int64_t elapsed_ms;  // from sending to the outcome
};

using QueryDone = std::function<void(const QueryOutcome &outcome)>;

// Prepares the calling thread's queue (attaches to the communication layer).
// Called by the first query_async as well; calling it first tells a tool up
// front whether it can send at all. 0, or -1 with a reason in *error.
int queries_open(std::string *error);

// Ends the calling thread's queue: the outstanding query is abandoned, queries
// not yet sent are dropped without their callbacks, the connection is closed.
// A later query_async opens it again.
void queries_close();

// Closes the calling thread's queue at the end of its scope, also when an
// exception leaves it, so that the connection's socket never stays behind.
class QueriesCloser final {
   public:
    QueriesCloser() = default;
    QueriesCloser(const QueriesCloser &) = delete;
    QueriesCloser &operator=(const QueriesCloser &) = delete;
    ~QueriesCloser() { queries_close(); }
};

// Queues query ("addressee:query text") on the calling thread. done runs once,
// on this thread, with the outcome: from the loop when the reply completes or
// times out, or before query_async returns when the query cannot be sent and
// nothing else is queued. Queries are sent in the order they were queued.
void query_async(std::string query, QueryDone done);

// Whether the outcome says its addressee cannot be reached at the moment (it
// timed out, or there is no live endpoint of that name): the rest of a table
// run skips that addressee.
bool addressee_unreachable(const QueryOutcome &outcome);

// ---- Tables ----

// One entry of a table after a run.
struct EntryState {
    std::string label;
    std::string query;
    Status status =
        Status::kSkipped;    // of the last run; before the first: skipped, "not asked yet"
    bool has_value = false;  // a value was ever stored
    std::string value;       // the last good value, kept when later runs fail
    bool changed = false;    // this run stored a value that differs from the one before
    int64_t stored_ms = 0;   // monotonic_ms() when the value was stored
    std::string error;       // the reason, for every status but kOk
    int send_result = 0;     // QueryAsync's negative result for kNotSent, else 0

    // The value shown is not from the last run (every status but kOk).
    bool stale() const { return status != Status::kOk; }
    // Seconds since the value was stored, at now_ms (monotonic); -1 without a value.
    double age_seconds(int64_t now_ms) const;
};

// One run of a table.
struct RunInfo {
    uint64_t number = 0;      // 1 for the first run
    int64_t started_wall_ms;  // wall clock (CLOCK_REALTIME) at the start, in ms
    int64_t started_ms;       // monotonic_ms() at the start
    int64_t finished_ms;      // monotonic_ms() at the end
    std::size_t ok;           // entries with status ok
    std::size_t failed;       // all the others
};

// A table refreshed run after run. Within a run each entry is asked in turn;
// once an addressee timed out or could not be reached, its remaining entries
// in that run are "skipped" at once (keeping their last values, stale), so a
// dead or hung service costs one timeout per run. The next run asks it again.
class TableRefresh final {
   public:
    using RunDone = std::function<void(const TableRefresh &table)>;

    explicit TableRefresh(const std::vector<TableEntry> &entries);
    // Abandons a run still going on: its callback never comes.
    ~TableRefresh();
    TableRefresh(const TableRefresh &) = delete;
    TableRefresh &operator=(const TableRefresh &) = delete;

    // Starts a run on the calling thread's queue; done runs at its end, on the
    // loop (or before start returns when no entry could be sent). false when a
    // run is still going on: one run at a time.
    bool start(RunDone done);
    bool running() const;

    const std::vector<EntryState> &entries() const;
    // The last run that ended (number 0 before the first).
    const RunInfo &last_run() const;

    struct State;  // defined in refresh.cpp

   private:
    std::shared_ptr<State> state_;
};

// ---- JSON shared by the front ends ----
// Each function appends one JSON object without a newline.

// An entry: {"label", "query", "value" (null without one), "changed",
// "status", "stale", "age" (seconds, null without a value), "error" (for
// every status but ok)}, plus "value_base64" with the exact bytes when the
// value is not valid UTF-8. Ages are taken at now_ms.
void append_entry_json(std::string *out, const EntryState &entry, int64_t now_ms);

// A run as kelquery --watch --json prints it: {"run", "time" (UTC, ISO 8601
// with Z), "duration" (seconds), "ok", "failed", "error" (only when entries
// were not sent: "query: reason; ..."), "entries": [...]}, ages at the end of
// the run.
void append_run_json(std::string *out, const TableRefresh &table);

// A one-shot query as kelquery --json prints it: {"query", "status",
// "values": [{"state", "content" (null without text), "content_base64" (only
// when content is not valid UTF-8)}...], "timeout", "error" (for every status
// but ok)}. The values are written as the list is walked: sink receives the
// object piece by piece, so a large reply is never held as one text.
void write_query_json(const QueryOutcome &outcome,
                      const std::function<void(std::string_view piece)> &sink);
// The same object appended to out.
void append_query_json(std::string *out, const QueryOutcome &outcome);

// Times in the two forms every view uses: UTC "2026-01-02T03:04:05Z", or the
// local time with its offset "2026-01-02 04:04:05 +0100".
std::string format_utc(int64_t wall_ms);
std::string format_local(int64_t wall_ms);

}  // namespace kel::tools

#endif
