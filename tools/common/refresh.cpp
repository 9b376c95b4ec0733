// The per-thread query queue on top of QueryAsync, the table refresh on top of
// the queue, and the JSON the front ends share.

#include "refresh.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <new>
#include <utility>

#include "kelhost.h"

namespace kel::tools {

const char *status_name(Status status) {
    switch (status) {
        case Status::kOk:
            return "ok";
        case Status::kNoValue:
            return "no-value";
        case Status::kError:
            return "error";
        case Status::kTimeout:
            return "timeout";
        case Status::kNotSent:
            return "not-sent";
        case Status::kSkipped:
            return "skipped";
    }
    return "error";
}

int64_t library_timeout_ms() { return int64_t{kLibraryTimeoutTicks} * kel_timer_tick_ms(); }

namespace {

constexpr char kOutOfMemory[] = "out of memory";

std::string timeout_reason() {
    char buf[64];
    std::snprintf(buf, sizeof buf, "no reply within %g s",
                  static_cast<double>(library_timeout_ms()) / 1000.0);
    return buf;
}

// ---- The queue ----

struct Job {
    std::string query;
    QueryDone done;
};

struct Queue {
    bool open = false;
    bool waiting = false;  // a query is outstanding in the library
    bool pumping = false;  // pump() or a callback is running: new jobs only queue up
    std::deque<Job> jobs;
    Job current;
    int64_t sent_ms = 0;
};

thread_local Queue t_queue;

// Hands the outcome to a job's callback. Nothing thrown there may reach the
// library's or the loop's C frames.
void deliver(const Job &job, const QueryOutcome &outcome) {
    try {
        if (job.done) job.done(outcome);
    } catch (...) {
        // A callback that failed (out of memory while rendering, mostly) loses
        // its own outcome only; the queue goes on with the next query.
    }
}

QueryOutcome make_outcome(const Job &job, Status status, const QueryValue *values) {
    return QueryOutcome{job.query, status, values, {}, 0, 0};
}

// The outcome of a completed query: ok when some value is usable; error when
// none is and a value carries a state of 0 or below (its text is the reason);
// no-value otherwise. A NULL list that comes after the library's timeout is the
// timeout; earlier, it is a reply without values.
void set_reply_status(QueryOutcome *outcome, const QueryValue *values) {
    if (values == nullptr) {
        if (outcome->elapsed_ms >= library_timeout_ms()) {
            outcome->status = Status::kTimeout;
            outcome->error = timeout_reason();
        } else {
            outcome->status = Status::kNoValue;
            outcome->error = "the reply holds no value";
        }
        return;
    }
    const QueryValue *refusal = nullptr;
    for (const QueryValue *v = values; v != nullptr; v = v->next) {
        if (v->value_state > 0 && v->content != nullptr) {
            outcome->status = Status::kOk;
            return;
        }
        if (refusal == nullptr && v->value_state <= 0) refusal = v;
    }
    if (refusal != nullptr) {
        outcome->status = Status::kError;
        outcome->error = refusal->content != nullptr
                             ? std::string(refusal->content)
                             : "state " + std::to_string(refusal->value_state) + " without text";
    } else {
        outcome->status = Status::kNoValue;
        outcome->error = "the reply holds no value with text";
    }
}

void pump();

// The library's completion callback for every query of the thread.
void on_reply(QueryValue *values) {
    Queue &q = t_queue;
    if (!q.open || !q.waiting) return;
    q.waiting = false;
    Job job = std::move(q.current);
    q.current = Job{};
    q.pumping = true;
    QueryOutcome outcome = make_outcome(job, Status::kOk, values);
    outcome.elapsed_ms = monotonic_ms() - q.sent_ms;
    try {
        set_reply_status(&outcome, values);
    } catch (const std::bad_alloc &) {
        outcome.status = Status::kError;
        outcome.error = kOutOfMemory;  // short enough to need no allocation
    }
    deliver(job, outcome);
    q.pumping = false;
    if (q.open) pump();
}

// Sends queued queries until one is outstanding or none is left. A query that
// cannot be sent gets its outcome at once.
void pump() {
    Queue &q = t_queue;
    if (q.pumping || q.waiting) return;
    q.pumping = true;
    while (q.open && !q.waiting && !q.jobs.empty()) {
        Job job = std::move(q.jobs.front());
        q.jobs.pop_front();
        q.sent_ms = monotonic_ms();
        const int sent = QueryAsync(job.query.c_str());
        if (sent == 0) {
            q.current = std::move(job);
            q.waiting = true;
            break;
        }
        QueryOutcome outcome = make_outcome(job, Status::kNotSent, nullptr);
        outcome.send_result = sent;
        try {
            outcome.error = send_failure_reason(sent, query_addressee(job.query));
        } catch (const std::bad_alloc &) {
            outcome.error = kOutOfMemory;
        }
        deliver(job, outcome);
    }
    q.pumping = false;
}

}  // namespace

int queries_open(std::string *error) {
    Queue &q = t_queue;
    if (q.open) return 0;
    if (QueryAsyncInit(on_reply) != 0) {
        if (error != nullptr) {
            // The platform says why when the runtime directory is the cause.
            const char *why = kel_runtime_dir_error();
            *error = "cannot attach to the communication layer";
            if (why != nullptr && *why != '\0') *error += std::string(": ") + why;
        }
        return -1;
    }
    q.open = true;
    return 0;
}

void queries_close() {
    Queue &q = t_queue;
    if (!q.open) return;
    QueryAsyncExit(1);
    q.open = false;
    q.waiting = false;
    q.jobs.clear();
    q.current = Job{};
}

void query_async(std::string query, QueryDone done) {
    Queue &q = t_queue;
    Job job{std::move(query), std::move(done)};
    std::string error;
    bool queued = false;
    if (queries_open(&error) == 0) {
        try {
            q.jobs.push_back(std::move(job));
            queued = true;
        } catch (const std::bad_alloc &) {
            error = kOutOfMemory;
        }
    }
    if (!queued) {
        QueryOutcome outcome = make_outcome(job, Status::kNotSent, nullptr);
        outcome.send_result = -1;
        outcome.error = std::move(error);
        deliver(job, outcome);
        return;
    }
    pump();
}

bool addressee_unreachable(const QueryOutcome &outcome) {
    if (outcome.status == Status::kTimeout) return true;
    if (outcome.status != Status::kNotSent) return false;
    switch (-outcome.send_result) {
        case ENOENT:        // no socket of that name
        case ECONNREFUSED:  // a socket nobody holds
        case EACCES:        // not ours to reach
            return true;
        default:
            return false;
    }
}

// ---- Tables ----

double EntryState::age_seconds(int64_t now_ms) const {
    if (!has_value) return -1;
    const int64_t ms = now_ms > stored_ms ? now_ms - stored_ms : 0;
    return static_cast<double>(ms) / 1000.0;
}

struct TableRefresh::State {
    TableRefresh *owner = nullptr;
    std::vector<EntryState> entries;
    RunInfo last{};
    RunInfo current{};
    bool running = false;
    std::size_t next = 0;  // the entry to ask next in the current run
    // Addressees that failed in the current run, with the reason the entries
    // after them are skipped.
    std::vector<std::pair<std::string, std::string>> failed;
    RunDone done;
    // step() is handing a query to the queue: an outcome that comes during
    // that call (the query was not sent) is left to step()'s own loop.
    bool handing = false;
    bool handed_outcome = false;
};

namespace {

using StatePtr = std::shared_ptr<TableRefresh::State>;

void step(const StatePtr &state);

// Stores what one query brought into its entry, by the rule of the table
// refresh: only the reply's first value counts.
void record(TableRefresh::State *s, EntryState *entry, const QueryOutcome &outcome) {
    entry->changed = false;
    entry->send_result = outcome.send_result;
    if (outcome.status == Status::kTimeout || outcome.status == Status::kNotSent) {
        entry->status = outcome.status;
        entry->error = outcome.error;
    } else if (const QueryValue *first = outcome.values; first == nullptr) {
        entry->status = Status::kNoValue;
        entry->error = outcome.error.empty() ? "the reply holds no value" : outcome.error;
    } else if (first->value_state <= 0) {
        entry->status = Status::kError;
        entry->error = first->content != nullptr
                           ? std::string(first->content)
                           : "state " + std::to_string(first->value_state) + " without text";
    } else if (first->content == nullptr) {
        entry->status = Status::kNoValue;
        entry->error = "the first value has no text";
    } else {
        std::string value(first->content);  // may throw: the old value stays
        entry->changed = entry->has_value && entry->value != value;
        entry->value = std::move(value);
        entry->has_value = true;
        entry->stored_ms = monotonic_ms();
        entry->status = Status::kOk;
        entry->error.clear();
    }
    if (addressee_unreachable(outcome))
        s->failed.emplace_back(std::string(query_addressee(entry->query)),
                               "skipped after " + entry->query + ": " + outcome.error);
}

void finish(const StatePtr &state) {
    TableRefresh::State &s = *state;
    s.running = false;
    s.current.finished_ms = monotonic_ms();
    s.current.ok = 0;
    for (const EntryState &e : s.entries)
        if (e.status == Status::kOk) ++s.current.ok;
    s.current.failed = s.entries.size() - s.current.ok;
    s.last = s.current;
    s.failed.clear();
    TableRefresh::RunDone done = std::move(s.done);
    s.done = nullptr;
    if (done && s.owner != nullptr) done(*s.owner);
}

// Asks the next entry, or skips it when its addressee failed earlier in this
// run, until a query is outstanding or the run is over.
void step(const StatePtr &state) {
    TableRefresh::State &s = *state;
    while (s.running && s.next < s.entries.size()) {
        EntryState &entry = s.entries[s.next];
        const std::string_view addressee = query_addressee(entry.query);
        const std::pair<std::string, std::string> *earlier = nullptr;
        for (const auto &f : s.failed)
            if (f.first == addressee) earlier = &f;
        if (earlier != nullptr) {
            entry.status = Status::kSkipped;
            entry.changed = false;
            entry.send_result = 0;
            entry.error = earlier->second;
            ++s.next;
            continue;
        }
        const std::size_t index = s.next++;
        const std::weak_ptr<TableRefresh::State> weak = state;
        s.handing = true;
        s.handed_outcome = false;
        try {
            query_async(entry.query, [weak, index](const QueryOutcome &outcome) {
                const StatePtr alive = weak.lock();
                if (!alive || !alive->running) return;
                EntryState &e = alive->entries[index];
                try {
                    record(alive.get(), &e, outcome);
                } catch (const std::bad_alloc &) {
                    e.status = Status::kError;
                    e.changed = false;
                    e.error = kOutOfMemory;
                }
                if (alive->handing) {
                    alive->handed_outcome = true;
                } else {
                    step(alive);  // the reply came from the loop: ask the next entry
                }
            });
        } catch (const std::bad_alloc &) {
            entry.status = Status::kError;
            entry.changed = false;
            entry.error = kOutOfMemory;
            s.handed_outcome = true;
        }
        s.handing = false;
        // Not sent: go on in this loop rather than nest one call per entry.
        if (!s.handed_outcome) return;
    }
    if (s.running) finish(state);
}

}  // namespace

TableRefresh::TableRefresh(const std::vector<TableEntry> &entries)
    : state_(std::make_shared<State>()) {
    state_->owner = this;
    state_->entries.reserve(entries.size());
    for (const TableEntry &e : entries) {
        EntryState entry;
        entry.label = e.label;
        entry.query = e.query;
        entry.error = "not asked yet";  // until the first run reaches it
        state_->entries.push_back(std::move(entry));
    }
}

TableRefresh::~TableRefresh() {
    state_->running = false;
    state_->owner = nullptr;
}

bool TableRefresh::start(RunDone done) {
    State &s = *state_;
    if (s.running) return false;
    s.running = true;
    s.done = std::move(done);
    s.next = 0;
    s.failed.clear();
    s.current = RunInfo{};
    s.current.number = s.last.number + 1;
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    s.current.started_wall_ms = static_cast<int64_t>(wall.tv_sec) * 1000 + wall.tv_nsec / 1000000;
    s.current.started_ms = monotonic_ms();
    for (EntryState &e : s.entries) e.changed = false;
    const StatePtr keep = state_;  // done may end this TableRefresh
    step(keep);
    return true;
}

bool TableRefresh::running() const { return state_->running; }

const std::vector<EntryState> &TableRefresh::entries() const { return state_->entries; }

const RunInfo &TableRefresh::last_run() const { return state_->last; }

// ---- JSON ----

namespace {

// Seconds as JSON: a number with millisecond precision.
void append_seconds(std::string *out, int64_t ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(ms) / 1000.0);
    *out += buf;
}

// A text as a JSON string, and its exact bytes in base64 under key when the
// text is not valid UTF-8 (append_json_string then replaced bytes by U+FFFD).
void append_text_fields(std::string *out, const char *name, std::string_view text,
                        const char *exact_name) {
    *out += '"';
    *out += name;
    *out += "\": ";
    append_json_string(out, text);
    if (!is_utf8(text)) {
        *out += ", \"";
        *out += exact_name;
        *out += "\": \"";
        *out += base64(text);
        *out += '"';
    }
}

}  // namespace

void append_entry_json(std::string *out, const EntryState &entry, int64_t now_ms) {
    *out += "{\"label\": ";
    append_json_string(out, entry.label);
    *out += ", \"query\": ";
    append_json_string(out, entry.query);
    *out += ", ";
    if (entry.has_value) {
        append_text_fields(out, "value", entry.value, "value_base64");
    } else {
        *out += "\"value\": null";
    }
    *out += entry.changed ? ", \"changed\": true" : ", \"changed\": false";
    *out += ", \"status\": \"";
    *out += status_name(entry.status);
    *out += entry.stale() ? "\", \"stale\": true" : "\", \"stale\": false";
    *out += ", \"age\": ";
    if (entry.has_value) {
        append_seconds(out, now_ms > entry.stored_ms ? now_ms - entry.stored_ms : 0);
    } else {
        *out += "null";
    }
    if (entry.status != Status::kOk) {
        *out += ", \"error\": ";
        append_json_string(out, entry.error);
    }
    *out += '}';
}

void append_run_json(std::string *out, const TableRefresh &table) {
    const RunInfo &run = table.last_run();
    *out += "{\"run\": " + std::to_string(run.number) + ", \"time\": ";
    append_json_string(out, format_utc(run.started_wall_ms));
    *out += ", \"duration\": ";
    append_seconds(out, run.finished_ms - run.started_ms);
    *out += ", \"ok\": " + std::to_string(run.ok) + ", \"failed\": " + std::to_string(run.failed);
    std::string errors;
    for (const EntryState &e : table.entries())
        if (e.status == Status::kNotSent)
            errors += (errors.empty() ? "" : "; ") + e.query + ": " + e.error;
    if (!errors.empty()) {
        *out += ", \"error\": ";
        append_json_string(out, errors);
    }
    *out += ", \"entries\": [";
    bool first = true;
    for (const EntryState &e : table.entries()) {
        if (!first) *out += ", ";
        first = false;
        append_entry_json(out, e, run.finished_ms);
    }
    *out += "]}";
}

void write_query_json(const QueryOutcome &outcome,
                      const std::function<void(std::string_view piece)> &sink) {
    std::string out = "{\"query\": ";
    append_json_string(&out, outcome.query);
    out += ", \"status\": \"";
    out += status_name(outcome.status);
    out += "\", \"values\": [";
    // A piece per value once the head is out, so that a reply of millions of
    // values is never held as one text.
    bool first = true;
    for (const QueryValue *v = outcome.values; v != nullptr; v = v->next) {
        if (!first) out += ", ";
        first = false;
        out += "{\"state\": " + std::to_string(v->value_state) + ", ";
        if (v->content != nullptr) {
            append_text_fields(&out, "content", v->content, "content_base64");
        } else {
            out += "\"content\": null";
        }
        out += '}';
        if (out.size() >= 16384) {
            sink(out);
            out.clear();
        }
    }
    out += "], \"timeout\": ";
    out += outcome.status == Status::kTimeout ? "true" : "false";
    if (outcome.status != Status::kOk) {
        out += ", \"error\": ";
        append_json_string(&out, outcome.error);
    }
    out += '}';
    sink(out);
}

void append_query_json(std::string *out, const QueryOutcome &outcome) {
    write_query_json(outcome, [out](std::string_view piece) { out->append(piece); });
}

// ---- Times ----

std::string format_utc(int64_t wall_ms) {
    const std::time_t when = static_cast<std::time_t>(wall_ms / 1000);
    std::tm tm{};
    char buf[40];
    gmtime_r(&when, &tm);
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string format_local(int64_t wall_ms) {
    const std::time_t when = static_cast<std::time_t>(wall_ms / 1000);
    std::tm tm{};
    char buf[48];
    localtime_r(&when, &tm);
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
    return buf;
}

}  // namespace kel::tools
