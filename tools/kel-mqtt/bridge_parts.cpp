// Topic names, the broker address, the allow list, the rate limit, the
// reconnect backoff and the outbox of kel-mqtt.

#include "bridge_parts.h"

#include <fnmatch.h>

#include <algorithm>

#include "toolkit.h"

namespace kel::mqtt {
namespace {

constexpr std::size_t kMaxDeviceId = 64;
constexpr std::size_t kMaxPrefix = 128;

// The ranges are spelled out, so the answer does not depend on the locale and bytes from 0x80 up
// are refused. '%' is not plain, and topic_level() relies on that.
bool plain_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

// Why level cannot be one level of a prefix or a device id, or "".
std::string level_problem(std::string_view level, const char *what) {
    if (level.empty()) return std::string(what) + " has an empty topic level";
    for (const char c : level)
        if (!plain_char(c))
            return std::string(what) + " may hold only A-Z a-z 0-9 - _ ., not '" +
                   tools::printable(std::string_view(&c, 1)) + "'";
    return {};
}

}  // namespace

std::string topic_level(std::string_view label) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(label.size());
    for (const char c : label) {
        if (plain_char(c)) {
            out += c;
        } else {
            // Where char is signed, a byte from 0x80 up would shift to a negative index into kHex
            // without this cast.
            const auto byte = static_cast<unsigned char>(c);
            // A '%' in the label is escaped too: "a/b" gives "a%2Fb", while the label "a%2Fb"
            // gives "a%252Fb".
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

std::string device_id_problem(std::string_view id) {
    if (id.size() > kMaxDeviceId)
        return "device id is longer than " + std::to_string(kMaxDeviceId) + " characters";
    return level_problem(id, "device id");
}

std::string prefix_problem(std::string_view prefix) {
    if (prefix.size() > kMaxPrefix)
        return "prefix is longer than " + std::to_string(kMaxPrefix) + " characters";
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = prefix.find('/', start);
        // On the last level slash is npos and substr clamps the length to what is left. A leading,
        // trailing or doubled '/' yields an empty level here, which level_problem() refuses; so
        // does an empty prefix.
        const std::string_view level = prefix.substr(start, slash - start);
        if (std::string problem = level_problem(level, "prefix"); !problem.empty()) return problem;
        if (slash == std::string_view::npos) return {};
        start = slash + 1;
    }
}

bool parse_broker(std::string_view text, int default_port, BrokerAddress *ret, std::string *error) {
    std::string_view host = text;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            *error = "broker address '" + tools::printable(text) + "' lacks the closing ']'";
            return false;
        }
        // "[::1]:1883" has close at 4, so host is the 3 characters "::1" and rest is ":1883".
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                *error = "broker address '" + tools::printable(text) + "': ':' must follow ']'";
                return false;
            }
            port = rest.substr(1);
            if (port.empty()) port = "-";  // refused below: a ':' wants a port
        }
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        // The first and last ':' differ, so there are at least two, and the port could not be told
        // from the address.
        if (text.find(':') != colon) {
            *error =
                "broker address '" + tools::printable(text) + "': write IPv6 as [ADDRESS]:PORT";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (port.empty()) port = "-";
    }
    if (host.empty()) {
        *error = "broker address '" + tools::printable(text) + "' has no host";
        return false;
    }
    uint64_t number = static_cast<uint64_t>(default_port);
    // An empty port here means none was given, and number keeps default_port, which is not
    // range-checked.
    if (!port.empty() && (!tools::parse_uint(port, 65535, &number) || number == 0)) {
        *error = "broker port must be 1 to 65535, not '" + tools::printable(port) + "'";
        return false;
    }
    // *ret is written only once every check has passed; a failure leaves it as it was.
    ret->host = std::string(host);
    ret->port = static_cast<int>(number);
    return true;
}

bool query_allowed(const std::vector<std::string> &patterns, const std::string &query) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string &pattern) {
        // With no patterns any_of is false, so an empty allow list refuses every query.
        return ::fnmatch(pattern.c_str(), query.c_str(), 0) == 0;
    });
}

bool RateLimit::take(int64_t now_ms) {
    // The first call adds nothing, as the bucket starts full. At rate 2 an empty bucket holds 0.5
    // after 250 ms, which is refused but kept, and 1.0 after 500 ms.
    if (last_ms_ >= 0 && now_ms > last_ms_)
        tokens_ =
            std::min(burst_, tokens_ + rate_ * static_cast<double>(now_ms - last_ms_) / 1000.0);
    // Time also moves on when the request is refused, so no interval is credited twice. A clock
    // that steps back leaves it alone.
    if (last_ms_ < 0 || now_ms > last_ms_) last_ms_ = now_ms;
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
}

int64_t Backoff::next(uint32_t random) {
    // From 500 with a maximum of 30000 this runs 500, 1000, 2000 and so on to 16000, then stays at
    // 30000.
    current_ms_ = current_ms_ == 0 ? initial_ms_ : std::min(max_ms_, current_ms_ * 2);
    const int64_t half = current_ms_ / 2;
    // For 500, half is 250 and the remainder 0 to 250, giving 250 to 500. The + 1 includes the
    // upper end and keeps the divisor from being zero.
    return current_ms_ - half + static_cast<int64_t>(random % static_cast<uint32_t>(half + 1));
}

void Outbox::put(std::size_t index) {
    if (index >= pending_.size()) return;
    if (pending_[index]) {
        // The entry keeps its place in the queue; only the older state is lost.
        ++dropped_;
        return;
    }
    pending_[index] = true;
    order_.push_back(index);
}

void Outbox::put_all() {
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (pending_[i]) continue;
        pending_[i] = true;
        order_.push_back(i);
    }
}

bool Outbox::take(std::size_t *index) {
    if (order_.empty()) return false;
    *index = order_.front();
    order_.pop_front();
    // Cleared on taking, so a change from now on queues the entry again.
    pending_[*index] = false;
    return true;
}

void Outbox::give_back(std::size_t index) {
    // If the entry was put again since take(), that later place stands, and order_ still holds the
    // index once.
    if (index >= pending_.size() || pending_[index]) return;
    pending_[index] = true;
    order_.push_front(index);
}

}  // namespace kel::mqtt
