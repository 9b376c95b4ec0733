// The parts of kel-mqtt that need neither a broker nor a service: topic names,
// the broker address, the allow list, the request rate limit, the reconnect
// backoff and the outbox of state messages.
#ifndef KEL_TOOLS_KEL_MQTT_BRIDGE_PARTS_H
#define KEL_TOOLS_KEL_MQTT_BRIDGE_PARTS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace kel::mqtt {

// Runs the body of a callback that a C library (libmosquitto, libkelquery)
// called: no exception may unwind through its frames. A failed allocation
// loses that one event, with a line on stderr.
template <typename Body>
void guarded(Body &&body) noexcept {
    try {
        body();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kel-mqtt: event dropped: %s\n", e.what());
    }
}

// ---- Topics ----

// A table label as one topic level: ASCII letters, digits and "-_." stay as
// they are, every other byte becomes %XX (upper-case hex). The mapping is
// one to one, so two labels never share a topic, and the level never holds
// '/', '+', '#' or a leading '$'.
std::string topic_level(std::string_view label);

// Why id cannot be a device id (1 to 64 of the characters A-Z a-z 0-9 - _ .),
// or an empty string when it can.
std::string device_id_problem(std::string_view id);

// Why prefix cannot be a topic prefix (levels made of those characters,
// separated by single '/'), or an empty string when it can.
std::string prefix_problem(std::string_view prefix);

// ---- The broker address ----

struct BrokerAddress {
    std::string host;
    int port = 0;
};

// "HOST:PORT", "HOST" (default_port), "[IPV6]:PORT" or "[IPV6]". On failure
// stores the reason in *error.
bool parse_broker(std::string_view text, int default_port, BrokerAddress *ret, std::string *error);

// ---- Remote queries ----

// true when query matches one of patterns as a glob (fnmatch without flags:
// '*' also matches '/' and ':') over the whole query string.
bool query_allowed(const std::vector<std::string> &patterns, const std::string &query);

// A token bucket: rate tokens a second, at most burst held. Each request takes
// one; a request finding none is refused.
class RateLimit {
   public:
    RateLimit(double rate, double burst) : rate_(rate), burst_(burst), tokens_(burst) {}
    bool take(int64_t now_ms);

   private:
    double rate_;
    double burst_;
    double tokens_;
    int64_t last_ms_ = -1;
};

// ---- Reconnecting ----

// Delays between connection attempts: initial, doubled after each failed
// attempt up to max, each drawn at random from [delay/2, delay] so that many
// bridges that lost one broker do not come back at the same moment.
class Backoff {
   public:
    Backoff(int64_t initial_ms, int64_t max_ms) : initial_ms_(initial_ms), max_ms_(max_ms) {}
    // The delay before the next attempt; grows the one after it.
    int64_t next(uint32_t random);
    void reset() { current_ms_ = 0; }

   private:
    int64_t initial_ms_;
    int64_t max_ms_;
    int64_t current_ms_ = 0;
};

// ---- The outbox ----

// The state messages waiting to be published: at most one per table entry,
// by its index. An entry that changes again before it went out is not queued
// a second time; its message is made from the entry's latest state when it
// is sent, and the superseded state is counted as dropped. So the outbox
// holds no more than one slot per entry however long the broker is away.
class Outbox {
   public:
    explicit Outbox(std::size_t entries) : pending_(entries, false) {}

    // Entry index has a state to publish.
    void put(std::size_t index);
    // Every entry, as after a reconnect; pending entries keep their place.
    // Not counted as drops: nothing was replaced by a newer state.
    void put_all();
    // The oldest pending entry, taken out; false when none is waiting.
    bool take(std::size_t *index);
    // Puts an entry taken with take() back at the front, when it could not
    // be handed to the client.
    void give_back(std::size_t index);

    std::size_t waiting() const { return order_.size(); }
    uint64_t dropped() const { return dropped_; }

   private:
    std::vector<bool> pending_;
    std::deque<std::size_t> order_;
    uint64_t dropped_ = 0;
};

}  // namespace kel::mqtt

#endif
