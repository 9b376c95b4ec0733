// libmosquitto driven from the host loop. libmosquitto's own thread would
// need a hand-over for every message in both directions; on the loop the
// client's callbacks run where the table lives, between two table queries,
// and nothing is shared between threads.
//
// The socket can change under the client: libmosquitto closes it when the
// connection fails and opens a new one on every attempt, and the new one may
// get the old number. The watch is therefore renewed after each attempt and
// each loss, and otherwise whenever the socket or the wish to write changed.

#include "client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/epoll.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "kelhost.h"
#include "toolkit.h"

namespace kel::mqtt {
namespace {

// How long a connection attempt may take before it counts as failed.
constexpr int64_t kConnectTimeoutMs = 10000;
// A session that lasted this long was a working one. Sessions that end
// sooner, one after another (a broker that drops us at once, another client
// taking our id), are retried with a backoff of their own, so that such a
// loop slows down although each of its connections succeeded.
constexpr int64_t kStableSessionMs = 10000;
// libmosquitto's periodic work (keep-alive) wants a call about every second.
constexpr int64_t kMiscEveryMs = 1000;

uint32_t random_word() {
    uint32_t word = 0;
    if (::getrandom(&word, sizeof word, GRND_NONBLOCK) != sizeof word)
        word = static_cast<uint32_t>(tools::monotonic_ms());
    return word;
}

// libmosquitto is set up once per process; it is never torn down, as other
// code of the process could still use it.
bool library_ready() {
    static const bool ready = mosquitto_lib_init() == MOSQ_ERR_SUCCESS;
    return ready;
}

// libmosquitto's text for rc (errno's for MOSQ_ERR_ERRNO), without the full
// stop some of its texts end with, to sit inside a line of ours.
std::string failure_text(int rc) {
    std::string text = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

Client::~Client() {
    unwatch_socket();
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

std::string Client::where() const {
    const std::string &host = settings_.broker.host;
    const bool v6 = host.find(':') != std::string::npos;
    return "broker " + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(settings_.broker.port);
}

bool Client::open(const ClientSettings &settings, ClientEvents *events, std::string *error) {
    settings_ = settings;
    events_ = events;
    backoff_ = Backoff(settings.reconnect_initial_ms, settings.reconnect_max_ms);
    short_sessions_ = backoff_;
    if (!library_ready()) {
        *error = "libmosquitto could not be initialised";
        return false;
    }
    // A clean session: whatever the broker still holds of an earlier run is
    // replaced by a full republish after the connection.
    mosq_ = mosquitto_new(settings.client_id.c_str(), true, this);
    if (mosq_ == nullptr) {
        *error = std::string("cannot make the MQTT client: ") + std::strerror(errno);
        return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                         settings.protocol == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    int rc = mosquitto_will_set(mosq_, settings.will_topic.c_str(), 1, "0", 1, true);
    if (rc == MOSQ_ERR_SUCCESS && !settings.username.empty())
        rc = mosquitto_username_pw_set(mosq_, settings.username.c_str(),
                                       settings.has_password ? settings.password.c_str() : nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = "MQTT client settings: " + failure_text(rc);
        return false;
    }
    if (!settings.cafile.empty() || !settings.capath.empty()) {
        auto opt = [](const std::string &s) { return s.empty() ? nullptr : s.c_str(); };
        rc = mosquitto_tls_set(mosq_, opt(settings.cafile), opt(settings.capath),
                               opt(settings.cert), opt(settings.key), nullptr);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = "TLS settings: " + failure_text(rc);
            return false;
        }
    }
    mosquitto_connect_v5_callback_set(mosq_, on_connect_cb);
    mosquitto_disconnect_v5_callback_set(mosq_, on_disconnect_cb);
    mosquitto_publish_v5_callback_set(mosq_, on_publish_cb);
    mosquitto_message_v5_callback_set(mosq_, on_message_cb);
    return true;
}

void Client::attempt(int64_t now_ms) {
    unwatch_socket();
    // Resolving the host name blocks (getaddrinfo); the TCP connection and the
    // MQTT handshake do not.
    const int rc = ever_tried_
                       ? mosquitto_reconnect_async(mosq_)
                       : mosquitto_connect_async(mosq_, settings_.broker.host.c_str(),
                                                 settings_.broker.port, settings_.keepalive_s);
    ever_tried_ = true;
    if (rc != MOSQ_ERR_SUCCESS) {
        lost(failure_text(rc));
        return;
    }
    state_ = State::kConnecting;
    attempt_started_ms_ = now_ms;
    watch_socket(true);
}

// The attempt or the session ended: the next attempt after a backoff delay.
void Client::lost(const std::string &why) {
    const bool was_connected = state_ == State::kConnected;
    if (state_ == State::kClosing) return;
    state_ = State::kIdle;
    unwatch_socket();
    // What libmosquitto still holds of the lost session no longer counts
    // against the window; after a clean start it is not sent again.
    unacked_.clear();
    const int64_t now = tools::monotonic_ms();
    if (was_connected && now - connected_ms_ >= kStableSessionMs) short_sessions_.reset();
    const int64_t delay =
        was_connected ? short_sessions_.next(random_word()) : backoff_.next(random_word());
    retry_at_ms_ = now + delay;
    // The first failure of a kind is logged, and every loss of a session;
    // a broker that stays away does not fill the log.
    if (was_connected || why != last_failure_ || settings_.verbose) {
        std::fprintf(stderr, "kel-mqtt: %s: %s; retrying in %.1f s%s\n", where().c_str(),
                     why.c_str(), static_cast<double>(delay) / 1000.0,
                     was_connected || settings_.verbose ? "" : " (and so on, quietly)");
        last_failure_ = why;
    }
    if (was_connected) events_->on_disconnected();
}

void Client::unwatch_socket() {
    if (watched_fd_ >= 0) kel_loop_remove_fd(watched_fd_);
    watched_fd_ = -1;
    watched_events_ = 0;
}

void Client::watch_socket(bool renew) {
    const int fd = mosq_ != nullptr ? mosquitto_socket(mosq_) : -1;
    const uint32_t want = EPOLLIN | (mosquitto_want_write(mosq_) ? EPOLLOUT : 0u);
    if (!renew && fd == watched_fd_ && want == watched_events_) return;
    unwatch_socket();
    if (fd < 0) return;
    if (const int added = kel_loop_add_fd(fd, want, on_fd, this); added < 0) {
        std::fprintf(stderr, "kel-mqtt: cannot watch the broker connection: %s\n",
                     std::strerror(-added));
        return;
    }
    watched_fd_ = fd;
    watched_events_ = want;
}

void Client::on_fd(int, uint32_t events, void *context) {
    auto *self = static_cast<Client *>(context);
    int rc = MOSQ_ERR_SUCCESS;
    if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) rc = mosquitto_loop_read(self->mosq_, 1);
    if (rc == MOSQ_ERR_SUCCESS && (events & EPOLLOUT) != 0 && mosquitto_socket(self->mosq_) >= 0)
        rc = mosquitto_loop_write(self->mosq_, 1);
    // On failure libmosquitto has closed the socket and called on_disconnect,
    // except while it connects, where some failures only come back here.
    if (rc != MOSQ_ERR_SUCCESS && self->state_ == State::kConnecting)
        guarded([&] { self->lost(failure_text(rc)); });
    if (self->state_ != State::kIdle) self->watch_socket(false);
}

int64_t Client::service(int64_t now_ms) {
    // A socket libmosquitto closed without telling: the session is gone all
    // the same, and only a new attempt brings it back.
    if ((state_ == State::kConnecting || state_ == State::kConnected) &&
        mosquitto_socket(mosq_) < 0)
        lost("the connection was closed");
    switch (state_) {
        case State::kIdle:
            if (now_ms >= retry_at_ms_) attempt(now_ms);
            break;
        case State::kConnecting:
            if (now_ms - attempt_started_ms_ >= kConnectTimeoutMs) {
                lost("no answer to the connection within " +
                     std::to_string(kConnectTimeoutMs / 1000) + " s");
                break;
            }
            [[fallthrough]];
        case State::kConnected:
        case State::kClosing:
            if (now_ms >= next_misc_ms_) {
                mosquitto_loop_misc(mosq_);
                next_misc_ms_ = now_ms + kMiscEveryMs;
                if (state_ != State::kIdle) watch_socket(false);
            }
            break;
    }
    if (state_ == State::kIdle) return retry_at_ms_;
    int64_t next = next_misc_ms_;
    if (state_ == State::kConnecting)
        next = std::min(next, attempt_started_ms_ + kConnectTimeoutMs);
    return next;
}

bool Client::publish(const std::string &topic, const std::string &payload, bool retain,
                     const mosquitto_property *props) {
    if (state_ != State::kConnected && state_ != State::kClosing) return false;
    int mid = 0;
    const int rc =
        mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, retain, props);
    if (rc != MOSQ_ERR_SUCCESS) {
        // A lost connection shows here first and is handled as such on the
        // loop; a message the broker cannot take (too large) is worth a line.
        const bool connection =
            rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO;
        if (settings_.verbose || !connection)
            std::fprintf(stderr, "kel-mqtt: publish on %s: %s\n", tools::printable(topic).c_str(),
                         failure_text(rc).c_str());
        watch_socket(false);
        return false;
    }
    try {
        unacked_.insert(mid);
    } catch (const std::bad_alloc &) {
        // Without room to count it the window is only less exact.
    }
    watch_socket(false);
    return true;
}

bool Client::subscribe(const std::string &topic) {
    const int rc = mosquitto_subscribe_v5(mosq_, nullptr, topic.c_str(), 1, 0, nullptr);
    watch_socket(false);
    if (rc != MOSQ_ERR_SUCCESS)
        std::fprintf(stderr, "kel-mqtt: subscribe to %s: %s\n", tools::printable(topic).c_str(),
                     mosquitto_strerror(rc));
    return rc == MOSQ_ERR_SUCCESS;
}

void Client::close(const std::string &topic, const std::string &payload, int64_t deadline_ms) {
    if (state_ != State::kConnected) return;
    state_ = State::kClosing;
    // The last word is published like a state and waited for, so that it
    // reaches the broker before the clean disconnect (which cancels the will).
    unacked_.clear();
    if (publish(topic, payload, true, nullptr)) {
        for (int64_t now = tools::monotonic_ms();
             !unacked_.empty() && now < deadline_ms && mosquitto_socket(mosq_) >= 0;
             now = tools::monotonic_ms()) {
            if (kel_loop_run_once(static_cast<int>(std::min<int64_t>(deadline_ms - now, 200))) < 0)
                break;
            mosquitto_loop_misc(mosq_);
        }
    }
    mosquitto_disconnect(mosq_);
    // The DISCONNECT packet is written at once when the socket takes it.
    if (mosquitto_socket(mosq_) >= 0 && mosquitto_want_write(mosq_)) mosquitto_loop_write(mosq_, 1);
    unwatch_socket();
    state_ = State::kIdle;
}

void Client::on_connect_cb(mosquitto *, void *context, int rc, int, const mosquitto_property *) {
    guarded([&] { static_cast<Client *>(context)->connected_as(rc); });
}

void Client::connected_as(int rc) {
    if (rc != 0) {
        // libmosquitto closes the connection after this and reports it through
        // on_disconnect; the reason is only known here.
        const char *reason =
            settings_.protocol == 5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
        lost(std::string("connection refused: ") + reason);
        return;
    }
    state_ = State::kConnected;
    connected_ms_ = tools::monotonic_ms();
    backoff_.reset();
    last_failure_.clear();
    std::fprintf(stderr, "kel-mqtt: connected to %s\n", where().c_str());
    events_->on_connected();
    watch_socket(false);
}

void Client::on_disconnect_cb(mosquitto *, void *context, int rc, const mosquitto_property *) {
    auto *self = static_cast<Client *>(context);
    if (self->state_ == State::kIdle || self->state_ == State::kClosing) return;
    // An MQTT 5 broker says why it ended the session with a reason code
    // (0x80 and up, apart from libmosquitto's own small error numbers), such
    // as "Session taken over" when another client took the same id.
    guarded([&] {
        self->lost(rc == MOSQ_ERR_SUCCESS ? std::string("disconnected")
                   : rc >= 0x80           ? std::string(mosquitto_reason_string(rc))
                                          : failure_text(rc));
    });
}

void Client::on_publish_cb(mosquitto *, void *context, int mid, int, const mosquitto_property *) {
    auto *self = static_cast<Client *>(context);
    self->unacked_.erase(mid);
    if (self->state_ == State::kConnected) guarded([&] { self->events_->on_room(); });
}

void Client::on_message_cb(mosquitto *, void *context, const mosquitto_message *message,
                           const mosquitto_property *props) {
    auto *self = static_cast<Client *>(context);
    guarded([&] { self->events_->on_message(message, props); });
}

}  // namespace kel::mqtt
