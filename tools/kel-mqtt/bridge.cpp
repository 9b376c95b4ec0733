// The bridge: one thread, one host loop. The table is refreshed every
// interval; entries whose value or status changed are put in the outbox and
// published, retained, as the client has room. Remote queries wait for the
// gap between two table runs, as the thread has one query in flight at a
// time.

#include "bridge.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelhost.h"
#include "kelquery.h"
#include "toolkit.h"

namespace kel::mqtt {
namespace {

using tools::append_json_string;
using tools::monotonic_ms;
using tools::printable;

// Remote queries accepted and waiting for their turn, and answers waiting for
// room in the client, at most.
constexpr std::size_t kMaxRequests = 16;
constexpr std::size_t kMaxAnswers = 16;
// A query string of a remote request, at most (bytes).
constexpr std::size_t kMaxRequestBytes = 4096;
// How long a clean shutdown waits for the broker to take the last word.
constexpr int64_t kCloseWaitMs = 2000;

// The library's timeout, in timer ticks: a NULL result that comes this late
// is the timeout, one that comes earlier a reply without values.
constexpr int64_t kLibraryTimeoutTicks = 25;

// UTC with milliseconds, as "2026-01-02T03:04:05.678Z".
std::string wall_time_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    gmtime_r(&ts.tv_sec, &tm);
    char buf[40];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(buf + n, sizeof buf - n, ".%03ldZ", ts.tv_nsec / 1000000);
    return buf;
}

// ---- The state of a table entry ----

struct EntryState {
    bool known = false;  // false until the first run reached the entry
    std::optional<std::string> value;
    std::string status;  // ok, no-value, error, timeout, not-sent, skipped
    std::string error;   // the reason, for every status but ok
    bool stale = false;
    int64_t stored_ms = 0;  // monotonic time the value was stored
    std::string time;       // wall time of the run that gave this state
};

std::string state_payload(const EntryState &s, int64_t now_ms) {
    std::string out = "{\"value\":";
    if (s.value) {
        append_json_string(&out, *s.value);
    } else {
        out += "null";
    }
    out += ",\"status\":";
    append_json_string(&out, s.status);
    out += s.stale ? ",\"stale\":true" : ",\"stale\":false";
    out += ",\"age\":";
    if (s.value) {
        char age[32];
        std::snprintf(age, sizeof age, "%.3f", static_cast<double>(now_ms - s.stored_ms) / 1000.0);
        out += age;
    } else {
        out += "null";
    }
    out += ",\"time\":";
    append_json_string(&out, s.time);
    if (s.status != "ok") {
        out += ",\"error\":";
        append_json_string(&out, s.error);
    }
    out += '}';
    return out;
}

// ---- One-shot replies ----

struct ReplyValue {
    int32_t state;
    bool has_content;
    std::string content;
};

std::string answer_json(const std::string &query, const std::vector<ReplyValue> &values,
                        bool timed_out, const std::string &error) {
    std::string out = "{\"query\": ";
    append_json_string(&out, query);
    out += ", \"values\": [";
    for (std::size_t i = 0; i < values.size(); ++i) {
        out += i == 0 ? "{\"state\": " : ", {\"state\": ";
        out += std::to_string(values[i].state) + ", \"content\": ";
        if (values[i].has_content) {
            append_json_string(&out, values[i].content);
        } else {
            out += "null";
        }
        out += '}';
    }
    out += timed_out ? "], \"timeout\": true" : "], \"timeout\": false";
    if (!error.empty()) {
        out += ", \"error\": ";
        append_json_string(&out, error);
    }
    out += '}';
    return out;
}

// ---- The bridge ----

struct Request {
    std::string query;
    std::string response_topic;
    std::string correlation;  // bytes, possibly empty
};

struct Answer {
    std::string topic;
    std::string correlation;
    std::string payload;
};

class Bridge;
Bridge *g_bridge;  // the one bridge of the process, for the library's C callbacks

class Bridge final : public ClientEvents {
   public:
    explicit Bridge(const Settings &settings)
        : settings_(settings), limit_(settings.query_rate, settings.query_burst), outbox_(0) {}
    ~Bridge() { g_bridge = nullptr; }

    int run();

    void on_connected() override;
    void on_disconnected() override {}
    void on_message(const mosquitto_message *message, const mosquitto_property *props) override;
    void on_room() override {}

   private:
    static void on_entry_reply(QueryValue *values);
    static void on_request_reply(QueryValue *values);

    void start_run();
    void send_next_entry();
    void finish_entry(QueryValue *values);
    void run_finished();
    void start_request();
    void finish_request(QueryValue *values);
    void answer(const Request &request, std::string payload);
    void drain();

    Settings settings_;
    std::vector<tools::TableEntry> entries_;
    std::vector<std::string> topics_;
    std::vector<EntryState> states_;  // as the run in progress leaves them
    std::vector<EntryState> shown_;   // as the last finished run left them: what is published
    RateLimit limit_;
    Outbox outbox_;
    Client client_;
    std::string online_topic_, query_topic_, own_tree_;

    // The table run in progress.
    bool running_ = false;
    bool run_done_ = false;
    std::size_t next_entry_ = 0;
    int64_t sent_ms_ = 0;
    std::string run_time_;
    std::vector<std::string> dead_;  // addressees that timed out or were not reached this run

    // Remote queries.
    std::deque<Request> requests_;
    std::optional<Request> in_flight_;
    std::vector<ReplyValue> reply_;
    std::deque<Answer> answers_;
    uint64_t answers_dropped_ = 0;
    uint64_t reported_drops_ = 0;

    int64_t next_full_ms_ = 0;
};

void Bridge::on_connected() {
    client_.publish(online_topic_, "1", true, nullptr);
    if (settings_.client.protocol == 5) client_.subscribe(query_topic_);
    // Whatever happened while the broker was away, it gets the latest state of
    // every entry now.
    outbox_.put_all();
    next_full_ms_ = monotonic_ms() + std::llround(settings_.full_every_s * 1000);
    if (outbox_.dropped() != reported_drops_) {
        std::fprintf(stderr, "kel-mqtt: %llu superseded states were not published (%llu in all)\n",
                     static_cast<unsigned long long>(outbox_.dropped() - reported_drops_),
                     static_cast<unsigned long long>(outbox_.dropped()));
        reported_drops_ = outbox_.dropped();
    }
}

void Bridge::drain() {
    while (client_.has_room() && !answers_.empty()) {
        const Answer &a = answers_.front();
        mosquitto_property *props = nullptr;
        if (!a.correlation.empty())
            mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, a.correlation.data(),
                                          static_cast<uint16_t>(a.correlation.size()));
        mosquitto_property_add_string(&props, MQTT_PROP_CONTENT_TYPE, "application/json");
        if (!client_.publish(a.topic, a.payload, false, props)) ++answers_dropped_;
        mosquitto_property_free_all(&props);
        answers_.pop_front();
    }
    const int64_t now = monotonic_ms();
    std::size_t index = 0;
    while (client_.has_room() && outbox_.take(&index)) {
        if (!shown_[index].known) continue;  // nothing to say yet
        if (!client_.publish(topics_[index], state_payload(shown_[index], now), true, nullptr)) {
            outbox_.give_back(index);
            break;
        }
    }
}

// ---- The table run ----
// Each entry is asked with QueryAsync in turn. An addressee that timed out or
// could not be reached in this run is not asked again until the next one.

void Bridge::on_entry_reply(QueryValue *values) {
    guarded([&] {
        if (g_bridge != nullptr) g_bridge->finish_entry(values);
    });
}

void Bridge::start_run() {
    running_ = true;
    run_done_ = false;
    next_entry_ = 0;
    dead_.clear();
    run_time_ = wall_time_now();
    send_next_entry();
}

void Bridge::send_next_entry() {
    for (; next_entry_ < entries_.size(); ++next_entry_) {
        const tools::TableEntry &e = entries_[next_entry_];
        EntryState &s = states_[next_entry_];
        const std::string addressee(tools::query_addressee(e.query));
        if (std::find(dead_.begin(), dead_.end(), addressee) != dead_.end()) {
            s.known = true;
            s.status = "skipped";
            s.error = addressee + " did not answer in this run";
            s.stale = s.value.has_value();
            s.time = run_time_;
            continue;
        }
        int sent = QueryAsyncInit(on_entry_reply);
        if (sent == 0) sent = QueryAsync(e.query.c_str());
        if (sent == 0) {
            sent_ms_ = monotonic_ms();
            return;
        }
        s.known = true;
        s.status = "not-sent";
        s.error = tools::send_failure_reason(sent, addressee);
        s.stale = s.value.has_value();
        s.time = run_time_;
        dead_.push_back(addressee);
    }
    run_done_ = true;
}

void Bridge::finish_entry(QueryValue *values) {
    if (!running_ || next_entry_ >= entries_.size()) return;
    EntryState &s = states_[next_entry_];
    s.known = true;
    s.time = run_time_;
    if (values != nullptr && values->value_state > 0 && values->content != nullptr) {
        s.value = values->content;
        s.status = "ok";
        s.error.clear();
        s.stale = false;
        s.stored_ms = monotonic_ms();
    } else {
        s.stale = s.value.has_value();
        if (values != nullptr && values->value_state <= 0) {
            s.status = "error";
            s.error = values->content != nullptr ? values->content : "no text";
        } else if (values == nullptr &&
                   monotonic_ms() - sent_ms_ >= kLibraryTimeoutTicks * kel_timer_tick_ms()) {
            s.status = "timeout";
            s.error = "no reply";
            dead_.emplace_back(tools::query_addressee(entries_[next_entry_].query));
        } else {
            s.status = "no-value";
            s.error = "the reply holds no value";
        }
    }
    ++next_entry_;
    send_next_entry();
}

void Bridge::run_finished() {
    running_ = false;
    // Only a change of value or status is news; stale, age and time go out
    // with it and with every full republish.
    for (std::size_t i = 0; i < states_.size(); ++i) {
        const EntryState &s = states_[i];
        if (!s.known) continue;
        const bool news =
            !shown_[i].known || shown_[i].value != s.value || shown_[i].status != s.status;
        shown_[i] = s;
        if (news) outbox_.put(i);
    }
}

// ---- Remote queries ----

void Bridge::on_request_reply(QueryValue *values) {
    guarded([&] {
        if (g_bridge != nullptr) g_bridge->finish_request(values);
    });
}

void Bridge::answer(const Request &request, std::string payload) {
    if (settings_.client.verbose)
        std::fprintf(stderr, "kel-mqtt: answer to %s: %s\n", printable(request.query).c_str(),
                     printable(payload).c_str());
    if (!client_.connected() || answers_.size() >= kMaxAnswers) {
        ++answers_dropped_;
        return;
    }
    answers_.push_back(Answer{request.response_topic, request.correlation, std::move(payload)});
}

void Bridge::on_message(const mosquitto_message *message, const mosquitto_property *props) {
    if (message->topic == nullptr || query_topic_ != message->topic) return;
    char *response = nullptr;
    void *correlation = nullptr;
    uint16_t correlation_len = 0;
    mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false);
    mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlation,
                                   &correlation_len, false);
    Request request;
    if (response != nullptr) request.response_topic = response;
    if (correlation != nullptr)
        request.correlation.assign(static_cast<const char *>(correlation), correlation_len);
    std::free(response);
    std::free(correlation);
    const auto *bytes = static_cast<const char *>(message->payload);
    request.query.assign(bytes != nullptr ? bytes : "", bytes != nullptr ? message->payloadlen : 0);

    // Without a response topic there is nobody to answer. A response topic in
    // the bridges' own tree would let a request write into the state of a
    // device: neither is answered.
    if (request.response_topic.empty() || request.response_topic.rfind(own_tree_, 0) == 0) {
        std::fprintf(stderr, "kel-mqtt: remote query %s ignored: %s\n",
                     printable(request.query).c_str(),
                     request.response_topic.empty() ? "no response topic"
                                                    : "response topic under the bridges' prefix");
        return;
    }
    std::string refused;
    if (!limit_.take(monotonic_ms())) {
        char why[96];
        std::snprintf(why, sizeof why, "rate limit: at most %g queries a second",
                      settings_.query_rate);
        refused = why;
    } else if (request.query.size() > kMaxRequestBytes) {
        refused = "query longer than " + std::to_string(kMaxRequestBytes) + " bytes";
    } else if (request.query.find('\0') != std::string::npos) {
        refused = "query holds a NUL byte";
    } else if (!query_allowed(settings_.allow, request.query)) {
        refused = "query not allowed";
    } else if (std::string problem = tools::query_problem(request.query); !problem.empty()) {
        refused = problem;
    } else if (requests_.size() >= kMaxRequests) {
        refused = "busy: " + std::to_string(kMaxRequests) + " queries waiting";
    }
    if (!refused.empty()) {
        answer(request, answer_json(request.query, {}, false, refused));
        return;
    }
    requests_.push_back(std::move(request));
}

void Bridge::start_request() {
    in_flight_ = std::move(requests_.front());
    requests_.pop_front();
    reply_.clear();
    int sent = QueryAsyncInit(on_request_reply);
    if (sent == 0) sent = QueryAsync(in_flight_->query.c_str());
    if (sent < 0) {
        answer(*in_flight_, answer_json(in_flight_->query, {}, false,
                                        tools::send_failure_reason(
                                            sent, tools::query_addressee(in_flight_->query))));
        in_flight_.reset();
        return;
    }
    sent_ms_ = monotonic_ms();
}

void Bridge::finish_request(QueryValue *values) {
    if (!in_flight_) return;
    for (const QueryValue *v = values; v != nullptr; v = v->next)
        reply_.push_back(ReplyValue{v->value_state, v->content != nullptr,
                                    v->content != nullptr ? v->content : ""});
    const bool timed_out =
        reply_.empty() && monotonic_ms() - sent_ms_ >= kLibraryTimeoutTicks * kel_timer_tick_ms();
    answer(*in_flight_, answer_json(in_flight_->query, reply_, timed_out, {}));
    in_flight_.reset();
}

// ---- The loop ----

int Bridge::run() {
    std::string error;
    if (!tools::read_table(settings_.table_path.c_str(), &entries_, &error)) {
        std::fprintf(stderr, "kel-mqtt: %s\n", error.c_str());
        return kExitUsage;
    }
    for (const tools::TableEntry &e : entries_) {
        std::string topic = settings_.prefix + "/" + settings_.device + "/" + topic_level(e.label);
        if (std::find(topics_.begin(), topics_.end(), topic) != topics_.end()) {
            std::fprintf(stderr, "kel-mqtt: %s:%d: label '%s' is used twice\n",
                         settings_.table_path.c_str(), e.line, printable(e.label).c_str());
            return kExitUsage;
        }
        topics_.push_back(std::move(topic));
    }
    states_.assign(entries_.size(), EntryState{});
    shown_.assign(entries_.size(), EntryState{});
    outbox_ = Outbox(entries_.size());
    own_tree_ = settings_.prefix + "/";
    online_topic_ = own_tree_ + settings_.device + "/$online";
    query_topic_ = own_tree_ + settings_.device + "/$query";

    tools::SignalWatch signals;
    if (kel_runtime_dir() == nullptr) {
        std::fprintf(stderr, "kel-mqtt: %s\n", kel_runtime_dir_error());
        return kExitFailure;
    }
    if (const int opened = signals.open(); opened < 0) {
        std::fprintf(stderr, "kel-mqtt: signals: %s\n", std::strerror(-opened));
        return kExitFailure;
    }
    ClientSettings client_settings = settings_.client;
    client_settings.will_topic = online_topic_;
    if (!client_.open(client_settings, this, &error)) {
        std::fprintf(stderr, "kel-mqtt: %s\n", error.c_str());
        return kExitFailure;
    }
    g_bridge = this;
    std::fprintf(stderr, "kel-mqtt: device %s, %zu entries, broker %s:%d, topics %s/%s/...\n",
                 settings_.device.c_str(), entries_.size(), settings_.client.broker.host.c_str(),
                 settings_.client.broker.port, settings_.prefix.c_str(), settings_.device.c_str());

    const int64_t interval_ms = std::llround(settings_.interval_s * 1000);
    const int64_t full_every_ms = std::llround(settings_.full_every_s * 1000);
    int64_t next_run_ms = monotonic_ms();
    int64_t run_started_ms = 0;
    int result = kExitOk;
    while (!signals.interrupted()) {
        int64_t now = monotonic_ms();
        if (running_ && run_done_) {
            run_finished();
            next_run_ms = std::max(run_started_ms + interval_ms, now);
        }
        const bool busy = running_ || in_flight_.has_value();
        if (!busy && !requests_.empty()) {
            start_request();
        } else if (!busy && now >= next_run_ms) {
            run_started_ms = now;
            start_run();
            continue;  // a run of services that are all gone ends at once
        }
        if (client_.connected() && now >= next_full_ms_) {
            outbox_.put_all();
            next_full_ms_ = now + full_every_ms;
        }
        drain();
        int64_t next = client_.service(now);
        if (!running_ && !in_flight_) next = std::min(next, requests_.empty() ? next_run_ms : now);
        if (client_.connected()) next = std::min(next, next_full_ms_);
        now = monotonic_ms();
        const int ran =
            kel_loop_run_once(static_cast<int>(std::clamp<int64_t>(next - now, 0, 1000)));
        if (ran < 0) {
            std::fprintf(stderr, "kel-mqtt: event loop: %s\n", std::strerror(-ran));
            result = kExitFailure;
            break;
        }
    }
    client_.close(online_topic_, "0", monotonic_ms() + kCloseWaitMs);
    QueryAsyncExit(1);
    g_bridge = nullptr;
    if (answers_dropped_ != 0)
        std::fprintf(stderr, "kel-mqtt: %llu answers to remote queries were lost\n",
                     static_cast<unsigned long long>(answers_dropped_));
    return result;
}

}  // namespace

int run_bridge(const Settings &settings) {
    Bridge bridge(settings);
    return bridge.run();
}

}  // namespace kel::mqtt
