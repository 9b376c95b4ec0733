// The bridge: one thread, one host loop. The table is refreshed every
// interval by the tools' refresh core; entries whose value or status changed
// are put in the outbox and published, retained, as the client has room.
// Remote queries go through the same per-thread query queue as the table's
// entries, so they wait at most for the entry being asked.

#include "bridge.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelhost.h"
#include "refresh.h"
#include "toolkit.h"

namespace kel::mqtt {
namespace {

using tools::append_json_string;
using tools::EntryState;
using tools::monotonic_ms;
using tools::printable;
using tools::Status;

// Remote queries accepted and not yet answered, and answers waiting for room
// in the client, at most.
constexpr std::size_t kMaxRequests = 16;
constexpr std::size_t kMaxAnswers = 16;
// An answer to a remote query, at most (bytes): one MQTT message of sensible
// size; a larger reply is answered with an error.
constexpr std::size_t kMaxAnswerBytes = 256 * 1024;
// A query string of a remote request, at most (bytes).
constexpr std::size_t kMaxRequestBytes = 4096;
// How long a clean shutdown waits for the broker to take the last word.
constexpr int64_t kCloseWaitMs = 2000;

// What an entry's state topic carries: {"value", "status", "stale", "age",
// "time", "error" (every status but ok)}, with the names and meanings of the
// refresh core's entry JSON, plus "value_base64" when the value is not UTF-8.
// time is the start of the run that gave the state; age is taken at now_ms.
std::string state_payload(const EntryState &e, const std::string &time, int64_t now_ms) {
    std::string out = "{\"value\":";
    if (e.has_value) {
        append_json_string(&out, e.value);
    } else {
        out += "null";
    }
    out += ",\"status\":\"";
    out += tools::status_name(e.status);
    out += e.stale() ? "\",\"stale\":true,\"age\":" : "\",\"stale\":false,\"age\":";
    if (e.has_value) {
        char age[32];
        std::snprintf(age, sizeof age, "%.3f", e.age_seconds(now_ms));
        out += age;
    } else {
        out += "null";
    }
    out += ",\"time\":";
    append_json_string(&out, time);
    if (e.status != Status::kOk) {
        out += ",\"error\":";
        append_json_string(&out, e.error);
    }
    if (e.has_value && !tools::is_utf8(e.value)) {
        out += ",\"value_base64\":\"";
        out += tools::base64(e.value);
        out += '"';
    }
    out += '}';
    return out;
}

// UTC with milliseconds, "2026-01-02T03:04:05.678Z": the run's time to the
// millisecond, so that a subscriber can tell how old a message is.
std::string format_utc_ms(int64_t wall_ms) {
    const std::time_t seconds = static_cast<std::time_t>(wall_ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buf[48];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(wall_ms % 1000));
    return buf;
}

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

class Bridge final : public ClientEvents {
   public:
    Bridge(const Settings &settings, const std::vector<tools::TableEntry> &entries)
        : settings_(settings),
          table_(entries),
          shown_(entries.size()),
          shown_time_(entries.size()),
          limit_(settings.query_rate, settings.query_burst),
          outbox_(entries.size()) {}

    int run(std::vector<std::string> topics);

    void on_connected() override;
    void on_disconnected() override {}
    void on_message(const mosquitto_message *message, const mosquitto_property *props) override;
    void on_room() override {}

   private:
    void run_done();
    void handle_request(Request request);
    void answer(const Request &request, const tools::QueryOutcome &outcome);
    void drain();

    Settings settings_;
    std::vector<std::string> topics_;
    tools::TableRefresh table_;
    // The entries as the last finished run left them, and the time of that
    // run: what is published. The table itself changes while a run goes on.
    std::vector<EntryState> shown_;
    std::vector<std::string> shown_time_;
    RateLimit limit_;
    Outbox outbox_;
    Client client_;
    std::string online_topic_, query_topic_;
    int64_t next_run_ms_ = 0;
    int64_t next_full_ms_ = 0;

    std::size_t requests_ = 0;  // accepted, not yet answered
    std::deque<Answer> answers_;
    uint64_t answers_dropped_ = 0;
    uint64_t states_refused_ = 0;
    uint64_t reported_drops_ = 0;
};

void Bridge::on_connected() {
    client_.publish(online_topic_, "1", true, nullptr);
    if (settings_.client.protocol == 5) client_.subscribe(query_topic_);
    // Whatever happened while the broker was away, it gets the latest state of
    // every entry now.
    outbox_.put_all();
    next_full_ms_ = monotonic_ms() + std::llround(settings_.full_every_s * 1000);
    if (outbox_.dropped() != reported_drops_) {
        std::fprintf(stderr,
                     "kel-mqtt: %llu states were superseded before they could be published "
                     "(%llu in all)\n",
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
        if (shown_time_[index].empty()) continue;  // no run reached it yet
        if (client_.publish(topics_[index], state_payload(shown_[index], shown_time_[index], now),
                            true, nullptr))
            continue;
        // Refused while the session seemed alive: either the connection just
        // failed, and the reconnect republishes every entry, or the broker
        // cannot take this message, and trying it again at once would stop
        // all the others behind it. Without a session it waits.
        if (!client_.connected()) {
            outbox_.give_back(index);
            break;
        }
        ++states_refused_;
    }
}

void Bridge::run_done() {
    const std::string time = format_utc_ms(table_.last_run().started_wall_ms);
    const std::vector<EntryState> &entries = table_.entries();
    // Only a change of value or status is news; stale, age and time go out
    // with it and with every full republish.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const EntryState &now = entries[i];
        const EntryState &before = shown_[i];
        const bool news = shown_time_[i].empty() || now.status != before.status ||
                          now.has_value != before.has_value || now.value != before.value;
        shown_[i] = now;
        shown_time_[i] = time;
        if (news) outbox_.put(i);
    }
    next_run_ms_ = table_.last_run().started_ms + std::llround(settings_.interval_s * 1000);
}

// ---- Remote queries ----

void Bridge::answer(const Request &request, const tools::QueryOutcome &outcome) {
    // The answer is made as the reply's list is walked and given up past
    // kMaxAnswerBytes, so that a reply of millions of values costs the
    // bridge no copy of that size.
    std::string payload;
    bool too_large = false;
    tools::write_query_json(outcome, [&](std::string_view piece) {
        if (too_large) return;
        if (payload.size() + piece.size() > kMaxAnswerBytes) {
            too_large = true;
            return;
        }
        payload += piece;
    });
    if (too_large) {
        // The answer carries none of the reply's values, so none is usable: "error".
        payload = "{\"query\": ";
        append_json_string(&payload, request.query);
        payload +=
            ", \"status\": \"error\", \"values\": [], \"timeout\": false, "
            "\"error\": \"the reply is larger than " +
            std::to_string(kMaxAnswerBytes / 1024) + " KiB, too large to publish\"}";
    }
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
    // Taken over at once, so that nothing below can leak them.
    const std::unique_ptr<char, decltype(&std::free)> response_owner(response, &std::free);
    const std::unique_ptr<void, decltype(&std::free)> correlation_owner(correlation, &std::free);
    Request request;
    if (response != nullptr) request.response_topic = response;
    if (correlation != nullptr)
        request.correlation.assign(static_cast<const char *>(correlation), correlation_len);
    if (message->payload != nullptr && message->payloadlen > 0)
        request.query.assign(static_cast<const char *>(message->payload),
                             static_cast<std::size_t>(message->payloadlen));
    handle_request(std::move(request));
}

void Bridge::handle_request(Request request) {
    // Without a response topic there is nobody to answer. One of the bridge's
    // own topics as the response topic would let a request write into the
    // device's state or its birth: neither is answered.
    // A topic with wildcards cannot be published on: the query is not sent.
    const std::string &to = request.response_topic;
    const char *ignored = nullptr;
    if (to.empty()) {
        ignored = "no response topic";
    } else if (to == online_topic_ || to == query_topic_ ||
               std::find(topics_.begin(), topics_.end(), to) != topics_.end()) {
        ignored = "the response topic is the bridge's own";
    } else if (mosquitto_pub_topic_check2(to.c_str(), to.size()) != MOSQ_ERR_SUCCESS) {
        ignored = "the response topic holds a wildcard";
    }
    if (ignored != nullptr) {
        std::fprintf(stderr, "kel-mqtt: remote query %s ignored: %s\n",
                     printable(request.query).c_str(), ignored);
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
    } else if (requests_ >= kMaxRequests) {
        refused = "busy: " + std::to_string(kMaxRequests) + " queries waiting";
    }
    if (!refused.empty()) {
        // Answered as a query that was not sent, in the one-shot schema.
        tools::QueryOutcome outcome{request.query, Status::kNotSent, nullptr, refused, 0, 0};
        answer(request, outcome);
        return;
    }
    ++requests_;
    std::string query = request.query;
    tools::query_async(std::move(query),
                       [this, request = std::move(request)](const tools::QueryOutcome &outcome) {
                           --requests_;
                           guarded([&] { answer(request, outcome); });
                       });
}

// ---- The loop ----

int Bridge::run(std::vector<std::string> topics) {
    topics_ = std::move(topics);
    online_topic_ = settings_.prefix + "/" + settings_.device + "/$online";
    query_topic_ = settings_.prefix + "/" + settings_.device + "/$query";

    tools::SignalWatch signals;
    std::string error;
    if (kel_runtime_dir() == nullptr) {
        std::fprintf(stderr, "kel-mqtt: %s\n", kel_runtime_dir_error());
        return kExitFailure;
    }
    if (const int opened = signals.open(); opened < 0) {
        std::fprintf(stderr, "kel-mqtt: signals: %s\n", std::strerror(-opened));
        return kExitFailure;
    }
    if (tools::queries_open(&error) != 0) {
        std::fprintf(stderr, "kel-mqtt: %s\n", error.c_str());
        return kExitFailure;
    }
    ClientSettings client_settings = settings_.client;
    client_settings.will_topic = online_topic_;
    if (!client_.open(client_settings, this, &error)) {
        std::fprintf(stderr, "kel-mqtt: %s\n", error.c_str());
        tools::queries_close();
        return kExitFailure;
    }
    std::fprintf(stderr, "kel-mqtt: device %s, %zu entries, %s, topics %s/%s/...\n",
                 settings_.device.c_str(), topics_.size(), client_.where().c_str(),
                 settings_.prefix.c_str(), settings_.device.c_str());

    const int64_t full_every_ms = std::llround(settings_.full_every_s * 1000);
    next_run_ms_ = monotonic_ms();
    int result = kExitOk;
    while (!signals.interrupted()) {
        int64_t now = monotonic_ms();
        if (!table_.running() && now >= next_run_ms_) {
            // Ends at once (done called inside) when no entry could be sent.
            table_.start([this](const tools::TableRefresh &) { guarded([&] { run_done(); }); });
            now = monotonic_ms();
        }
        if (client_.connected() && now >= next_full_ms_) {
            outbox_.put_all();
            next_full_ms_ = now + full_every_ms;
        }
        drain();
        int64_t next = client_.service(now);
        if (!table_.running()) next = std::min(next, next_run_ms_);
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
    tools::queries_close();
    if (answers_dropped_ != 0)
        std::fprintf(stderr, "kel-mqtt: %llu answers to remote queries were lost\n",
                     static_cast<unsigned long long>(answers_dropped_));
    if (states_refused_ != 0)
        std::fprintf(stderr, "kel-mqtt: %llu state messages were refused by the client\n",
                     static_cast<unsigned long long>(states_refused_));
    return result;
}

}  // namespace

int run_bridge(const Settings &settings) {
    std::vector<tools::TableEntry> entries;
    std::string error;
    if (!tools::read_table(settings.table_path.c_str(), &entries, &error)) {
        std::fprintf(stderr, "kel-mqtt: %s\n", error.c_str());
        return kExitUsage;
    }
    std::vector<std::string> topics;
    for (const tools::TableEntry &e : entries) {
        std::string topic = settings.prefix + "/" + settings.device + "/" + topic_level(e.label);
        if (std::find(topics.begin(), topics.end(), topic) != topics.end()) {
            std::fprintf(stderr, "kel-mqtt: %s:%d: label '%s' is used twice\n",
                         settings.table_path.c_str(), e.line, printable(e.label).c_str());
            return kExitUsage;
        }
        topics.push_back(std::move(topic));
    }
    Bridge bridge(settings, entries);
    return bridge.run(std::move(topics));
}

}  // namespace kel::mqtt
