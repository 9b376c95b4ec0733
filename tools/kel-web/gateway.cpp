// The gateway's shared state: runs published by the refresh side, read by the
// HTTP side as JSON, server-sent events and metrics.

#include "gateway.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "toolkit.h"

namespace kel::web {
namespace {

// Upper bounds of the run-duration histogram, in seconds.
constexpr std::array<double, 9> kDurationBounds = {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// The shortest text that reads back as value.
std::string format_double(double value) {
    // The longest shortest form of a double, such as -2.2250738585072014e-308, takes 24
    // characters, so 32 bytes always hold it.
    char buf[32];
    const auto [end, error] = std::to_chars(buf, buf + sizeof buf, value);
    return error == std::errc() ? std::string(buf, end) : std::string("0");
}

// "event: NAME\nid: RUN\ndata: JSON\n\n". The JSON is one line: every control
// character in it is escaped, so it cannot end the event early.
std::string sse_event(std::string_view name, uint64_t run, std::string_view json) {
    std::string out;
    // The fixed parts come to 21 bytes, which leaves 19 of the 40 for the name and the run number.
    out.reserve(json.size() + 40);
    out += "event: ";
    out += name;
    out += "\nid: ";
    out += std::to_string(run);
    out += "\ndata: ";
    out += json;
    out += "\n\n";
    return out;
}

std::size_t status_index(std::string_view status) {
    for (std::size_t i = 0; i < kStatuses.size(); ++i)
        if (kStatuses[i] == status) return i;
    // One past the last status means unknown; publish() checks for it before it counts.
    return kStatuses.size();
}

// Appends object with one more field in front: {"NAME":VALUE, ...object's
// own fields}. The run and entry objects come from the refresh core as text.
void append_with_field(std::string *out, std::string_view name, std::string_view value,
                       std::string_view object) {
    *out += "{\"";
    *out += name;
    *out += "\":";
    *out += value;
    // "{}" has two characters, so a longer object has fields and needs the comma. With index 3,
    // {"a":1} becomes {"index":3,"a":1}: the object's opening brace is dropped and its closing one
    // ends the result.
    if (object.size() > 2) {
        *out += ',';
        out->append(object.substr(1));
    } else {
        *out += '}';
    }
}

}  // namespace

std::optional<double> parse_number(std::string_view value) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    // from_chars also takes "inf", "nan" and hex digits after "0x"; a number
    // here is what a person reads as a decimal one.
    const char first = value.front() == '-' ? (value.size() > 1 ? value[1] : '\0') : value.front();
    // A lone "-" gives '\0' and fails here, as does a leading "+"; ".5" passes on to from_chars.
    if (!(first >= '0' && first <= '9') && first != '.') return std::nullopt;
    double number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number,
                                              std::chars_format::general);
    // The whole text must be used up: "12 ms" stops after 12 and "0x10" after the 0, so neither is
    // a number. "1e999" is refused as out of range.
    if (error != std::errc() || end != value.data() + value.size() || !std::isfinite(number))
        return std::nullopt;
    return number;
}

std::string metric_label_value(std::string_view text) {
    // The label reads back as the entry's own text: only the three escapes of
    // the format are used. A byte that is not UTF-8 (which the format does not
    // allow) is written as the text \xHH.
    std::string out;
    while (!text.empty()) {
        const unsigned char c = static_cast<unsigned char>(text[0]);
        // The lead byte alone gives the length to try. A stray continuation byte (0x80 to 0xBF)
        // counts as 2 here and is left to is_utf8 to judge.
        const std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        if (n > 1 && (n > text.size() || !tools::is_utf8(text.substr(0, n)))) {
            char hex[8];
            // The backslash is itself written escaped, so byte FF goes out as \\xff and a reader
            // of the format gets \xff. Only this one byte is consumed, so that the next one is
            // tried as the start of a character.
            std::snprintf(hex, sizeof hex, "\\\\x%02x", c);
            out += hex;
            text.remove_prefix(1);
            continue;
        }
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out.append(text.substr(0, n));
        }
        text.remove_prefix(n);
    }
    return out;
}

Gateway::Gateway(std::string table_name) : table_name_(std::move(table_name)) {}

// A null function clears the hook; publish() and keep_alive() then skip the call.
void Gateway::set_wake(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_ = std::move(wake);
}

void Gateway::keep_alive() {
    // The hook is copied under the lock and called after it is released. It takes the server's
    // clients_mutex, and read_events() calls into the gateway while holding that mutex; calling
    // the hook with mutex_ held would take the two in opposite orders and could deadlock.
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++keep_alives_;
        wake = wake_;
    }
    if (wake) wake();
}

uint64_t Gateway::keep_alives() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keep_alives_;
}

// Everything a run changes is updated under one lock, so a reader sees either the old run with its
// counters or the new one. The order inside matters: entries are compared with current_ before it
// is replaced, and the hook runs last, when the woken streams can already find the new event.
void Gateway::publish(RunView run) {
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const RunView *before = current_.get();
        std::vector<std::size_t> changed;
        // Histories are kept by index, so another number of entries makes them meaningless and
        // they restart. history_next_ may stay where it is, because the oldest slot is worked out
        // from it and history_size_.
        if (history_.size() != run.entries.size()) {
            history_.assign(run.entries.size(), {});
            history_size_ = 0;
        }
        const std::size_t slot = history_next_;
        history_times_[slot] = run.time_ms;
        history_next_ = (slot + 1) % kHistoryPoints;
        if (history_size_ < kHistoryPoints) ++history_size_;
        for (std::size_t i = 0; i < run.entries.size(); ++i) {
            const EntryView &e = run.entries[i];
            const std::size_t s = status_index(e.status);
            if (s < queries_.size()) ++queries_[s];
            // Only a value of this run goes into the history; a stale one
            // would repeat an old reading. A value that is no longer a
            // number ends its chart.
            std::vector<double> &values = history_[i];
            const std::optional<double> number =
                e.status == "ok" && e.value ? parse_number(*e.value) : std::nullopt;
            if (number) {
                // The first number of an entry allocates its whole ring; the runs before it read
                // as gaps.
                if (values.empty()) values.assign(kHistoryPoints, std::nan(""));
                values[slot] = *number;
            } else if (e.status == "ok" && e.value) {
                // Swapping with an empty vector gives the memory back, which clear() would not.
                std::vector<double>().swap(values);
            } else if (!values.empty()) {
                // The slot must be overwritten even without a number: once the ring has wrapped,
                // it still holds the reading of 150 runs ago.
                values[slot] = std::nan("");
            }
            // Entries are matched by position, and on the first run each one counts as changed. A
            // different label alone does not.
            const bool differs = before == nullptr || i >= before->entries.size() ||
                                 before->entries[i].value != e.value ||
                                 before->entries[i].status != e.status ||
                                 before->entries[i].stale != e.stale;
            if (differs) changed.push_back(i);
        }
        ++runs_;
        duration_sum_ += run.duration_s;
        // Bounds are inclusive: 0.3 s passes 0.01 to 0.25 and lands in bucket 4, up to 0.5.
        // Anything above 10 s ends at index 9, the extra slot behind the nine bounds.
        std::size_t bucket = 0;
        while (bucket < kDurationBounds.size() && run.duration_s > kDurationBounds[bucket])
            ++bucket;
        ++duration_buckets_[bucket];

        // run is moved from here on, so what follows reads shared instead.
        auto shared = std::make_shared<const RunView>(std::move(run));
        table_json_ = std::make_shared<const std::string>(shared->json);
        events_.emplace_back(shared->number,
                             std::make_shared<const std::string>(run_event(*shared, changed)));
        while (events_.size() > kEventBacklog) events_.pop_front();
        current_ = std::move(shared);
        // The cached snapshot describes the run before. Clients still sending it hold their own
        // reference.
        snapshot_.reset();
        wake = wake_;
    }
    if (wake) wake();
}

// Takes no lock, as publish() calls it with mutex_ held. The indexes in changed are zero-based,
// unlike the entry numbers in metrics().
std::string Gateway::run_event(const RunView &run, const std::vector<std::size_t> &changed) const {
    std::string json = "{\"run\":" + std::to_string(run.number) + ",\"time\":";
    tools::append_json_string(&json, run.time);
    json += ",\"time_ms\":" + std::to_string(run.time_ms) + ",\"ok\":" + std::to_string(run.ok) +
            ",\"failed\":" + std::to_string(run.failed) + ",\"entries\":[";
    for (std::size_t n = 0; n < changed.size(); ++n) {
        if (n != 0) json += ',';
        append_with_field(&json, "index", std::to_string(changed[n]), run.entries[changed[n]].json);
    }
    json += "]}";
    return sse_event("run", run.number, json);
}

SharedText Gateway::table_json() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return table_json_;
}

uint64_t Gateway::run_number() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_ ? current_->number : 0;
}

// {"times":[oldest..newest],"values":[per entry: null, or one value or null
// per time]}: the run times once, not once per point.
void Gateway::append_history_json(std::string *out) const {
    // Callers hold mutex_. With 3 runs and the next slot 3, the oldest is (3 + 150 - 3) % 150 = 0;
    // in a full ring with the next slot 7, it is 7. Adding kHistoryPoints first keeps the unsigned
    // subtraction from wrapping.
    const std::size_t first = (history_next_ + kHistoryPoints - history_size_) % kHistoryPoints;
    *out += "{\"times\":[";
    for (std::size_t k = 0; k < history_size_; ++k) {
        if (k != 0) *out += ',';
        *out += std::to_string(history_times_[(first + k) % kHistoryPoints]);
    }
    *out += "],\"values\":[";
    for (std::size_t i = 0; i < history_.size(); ++i) {
        if (i != 0) *out += ',';
        const std::vector<double> &values = history_[i];
        if (values.empty()) {
            *out += "null";
            continue;
        }
        *out += '[';
        for (std::size_t k = 0; k < history_size_; ++k) {
            if (k != 0) *out += ',';
            // JSON has no NaN, so a gap is written as null.
            const double v = values[(first + k) % kHistoryPoints];
            *out += std::isnan(v) ? "null" : format_double(v);
        }
        *out += ']';
    }
    *out += "]}";
}

Gateway::Events Gateway::snapshot_event() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t number = current_ ? current_->number : 0;
    // Built at most once per run, however many clients connect; the lock makes later callers wait
    // for the text and then share it.
    if (snapshot_) return {snapshot_, number};
    // Built in place, in one text, as the event the clients are sent: it is
    // the largest text the gateway holds.
    std::string event = "event: snapshot\nid: " + std::to_string(number) + "\ndata: ";
    if (current_ != nullptr) {
        std::size_t charted = 0;
        for (const std::vector<double> &values : history_) charted += values.empty() ? 0 : 1;
        // An estimate only: a time in milliseconds has 13 digits and a comma, and a charted value
        // is put at 12 bytes. A longer text just reallocates.
        event.reserve(current_->json.size() + 64 + history_size_ * (15 + charted * 12));
    }
    // The run's own object, with the table's name and the charts' history
    // in front of its fields.
    event += "{\"table\":";
    tools::append_json_string(&event, table_name_);
    event += ",\"history_points\":" + std::to_string(kHistoryPoints) + ",\"history\":";
    if (current_ == nullptr) {
        event += "null,\"run\":0,\"entries\":[]}\n\n";
    } else {
        append_history_json(&event);
        event += ',';
        // Dropping the opening brace joins the run's fields to the ones above. This needs the
        // run's JSON to be a non-empty object on a single line, since a newline would end the data
        // field.
        event.append(std::string_view(current_->json).substr(1));
        event += "\n\n";
    }
    snapshot_ = std::make_shared<const std::string>(std::move(event));
    return {snapshot_, number};
}

Gateway::Events Gateway::events_after(uint64_t after, bool *stale) const {
    std::lock_guard<std::mutex> lock(mutex_);
    *stale = false;
    // The caller already has the newest run, so its position is handed back unchanged.
    if (events_.empty() || events_.back().first <= after) return {nullptr, after};
    const uint64_t last = events_.back().first;
    // Run numbers are taken to rise by one. With runs 19 to 50 kept, a client at 18 can still be
    // served, while one at 17 has missed run 18 and needs a snapshot.
    if (events_.front().first > after + 1) {
        *stale = true;
        return {nullptr, last};
    }
    if (last == after + 1) return {events_.back().second, last};  // the usual case
    std::string joined;
    // A client at 47 with 50 as the last run gets 48, 49 and 50 in one text, oldest first.
    for (const auto &[number, text] : events_)
        if (number > after) joined += *text;
    return {std::make_shared<const std::string>(std::move(joined)), last};
}

void Gateway::count_http(unsigned code) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++http_[code];
}

// The lock is held throughout, so the figures all belong to the same moment. Before the first run
// the per-entry families are left out, while the counters are still listed.
std::string Gateway::metrics() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    out.reserve(256 + (current_ ? current_->entries.size() * 160 : 0));
    const auto family = [&](const char *name, const char *type, const char *help) {
        out += "# HELP ";
        out += name;
        out += ' ';
        out += help;
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += type;
        out += '\n';
    };
    // Leaves the brace open so that the caller can add labels of its own before closing it. The
    // one-based entry number keeps two entries with the same label apart.
    const auto entry_labels = [&](std::size_t i, const EntryView &e) {
        out += "{entry=\"" + std::to_string(i + 1) + "\",label=\"";
        out += metric_label_value(e.label);
        out += '"';
    };
    if (current_ != nullptr) {
        const std::vector<EntryView> &entries = current_->entries;
        family("kel_web_entry_value", "gauge",
               "Value of each table entry whose value is a number.");
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // The status is not looked at here, unlike in the history: any numeric value an entry
            // carries is exported, and kel_web_entry_stale tells whether it is an old one.
            const std::optional<double> number =
                entries[i].value ? parse_number(*entries[i].value) : std::optional<double>{};
            if (!number) continue;
            out += "kel_web_entry_value";
            entry_labels(i, entries[i]);
            out += "} " + format_double(*number) + '\n';
        }
        family("kel_web_entry_status", "gauge",
               "Status of each table entry in the last run: 1 on the series of its status.");
        for (std::size_t i = 0; i < entries.size(); ++i) {
            out += "kel_web_entry_status";
            entry_labels(i, entries[i]);
            out += ",status=\"" + metric_label_value(entries[i].status) + "\"} 1\n";
        }
        family("kel_web_entry_stale", "gauge",
               "1 when the entry shows a value from an earlier run than the last.");
        for (std::size_t i = 0; i < entries.size(); ++i) {
            out += "kel_web_entry_stale";
            entry_labels(i, entries[i]);
            out += entries[i].stale ? "} 1\n" : "} 0\n";
        }
    }
    family("kel_web_runs_total", "counter", "Runs over the table since the gateway started.");
    out += "kel_web_runs_total " + std::to_string(runs_) + '\n';
    family("kel_web_queries_total", "counter", "Table entries refreshed, by their status.");
    // Each status is listed even at 0, so its series exists from the start.
    for (std::size_t s = 0; s < kStatuses.size(); ++s) {
        out += "kel_web_queries_total{status=\"";
        out += kStatuses[s];
        out += "\"} " + std::to_string(queries_[s]) + '\n';
    }
    family("kel_web_run_duration_seconds", "histogram", "Time a run over the table took.");
    // publish() counts a run in one bucket only, while the format wants each bucket to include the
    // smaller ones. Runs of 0.03 s and 0.3 s give 1 at le="0.05", still 1 at "0.25" and 2 from
    // "0.5" on. The +Inf bucket equals runs_, as both grow once per run.
    uint64_t cumulative = 0;
    for (std::size_t b = 0; b < duration_buckets_.size(); ++b) {
        cumulative += duration_buckets_[b];
        out += "kel_web_run_duration_seconds_bucket{le=\"";
        out += b < kDurationBounds.size() ? format_double(kDurationBounds[b]) : "+Inf";
        out += "\"} " + std::to_string(cumulative) + '\n';
    }
    out += "kel_web_run_duration_seconds_sum " + format_double(duration_sum_) + '\n';
    out += "kel_web_run_duration_seconds_count " + std::to_string(runs_) + '\n';
    family("kel_web_http_requests_total", "counter", "HTTP requests answered, by status code.");
    for (const auto &[code, count] : http_)
        out += "kel_web_http_requests_total{code=\"" + std::to_string(code) + "\"} " +
               std::to_string(count) + '\n';
    return out;
}

}  // namespace kel::web
