// An MQTT client on the calling thread's host loop: libmosquitto without a
// thread of its own. Its socket is watched with kel_loop_add_fd and read and
// written from the loop's handler; service() does the periodic work
// (keep-alive, connect timeout, reconnect with backoff). Everything, the
// callbacks included, runs on the thread that owns the host loop, so the
// table, the outbox and the client share no locks.
#ifndef KEL_TOOLS_KEL_MQTT_CLIENT_H
#define KEL_TOOLS_KEL_MQTT_CLIENT_H

#include <cstdint>
#include <set>
#include <string>

#include "bridge_parts.h"

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace kel::mqtt {

struct ClientSettings {
    BrokerAddress broker;
    std::string client_id;
    int protocol = 5;  // 5, or 4 for MQTT 3.1.1
    int keepalive_s = 30;
    int64_t reconnect_initial_ms = 500;
    int64_t reconnect_max_ms = 30000;
    std::string username;  // empty: no user name
    std::string password;  // only with a user name; never logged
    bool has_password = false;
    std::string cafile, capath, cert, key;  // TLS when cafile or capath is set
    std::string will_topic;                 // gets "0" retained when the connection is lost
    bool verbose = false;
};

class ClientEvents {
   public:
    // The broker accepted the session: publish the birth, subscribe, republish.
    virtual void on_connected() = 0;
    // The session is gone; the client tries again by itself.
    virtual void on_disconnected() = 0;
    virtual void on_message(const mosquitto_message *message, const mosquitto_property *props) = 0;
    // A message the client held was acknowledged (or written, at QoS 0):
    // there is room for another.
    virtual void on_room() = 0;

   protected:
    ~ClientEvents() = default;
};

class Client final {
   public:
    // Messages handed to libmosquitto and not yet acknowledged, at most: what
    // libmosquitto queues stays bounded however slow the broker is.
    static constexpr std::size_t kWindow = 32;

    Client() = default;
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    ~Client();

    // Sets the client up (no connection yet). false with *error on failure.
    bool open(const ClientSettings &settings, ClientEvents *events, std::string *error);
    // Does what is due at now_ms (monotonic): the first connection attempt
    // or a retry, keep-alive, the connect timeout. Returns the time of the
    // next thing due.
    int64_t service(int64_t now_ms);

    bool connected() const { return state_ == State::kConnected; }
    // Room for another message in the window.
    bool has_room() const { return connected() && unacked_.size() < kWindow; }
    // Publishes at QoS 1; props may be nullptr. false when libmosquitto
    // refused it (not connected, too large).
    bool publish(const std::string &topic, const std::string &payload, bool retain,
                 const mosquitto_property *props);
    bool subscribe(const std::string &topic);
    // Publishes payload on topic (retained) and ends the session cleanly,
    // waiting on the host loop until the broker acknowledged it or
    // deadline_ms (monotonic) passed.
    void close(const std::string &topic, const std::string &payload, int64_t deadline_ms);

    // "broker HOST:PORT", for messages.
    std::string where() const;

   private:
    enum class State { kIdle, kConnecting, kConnected, kClosing };

    static void on_fd(int fd, uint32_t events, void *context);
    static void on_connect_cb(mosquitto *m, void *self, int rc, int flags,
                              const mosquitto_property *props);
    static void on_disconnect_cb(mosquitto *m, void *self, int rc, const mosquitto_property *props);
    static void on_publish_cb(mosquitto *m, void *self, int mid, int rc,
                              const mosquitto_property *props);
    static void on_message_cb(mosquitto *m, void *self, const mosquitto_message *message,
                              const mosquitto_property *props);

    void connected_as(int rc);
    void attempt(int64_t now_ms);
    void lost(const std::string &why);
    void watch_socket(bool renew);
    void unwatch_socket();

    mosquitto *mosq_ = nullptr;
    ClientSettings settings_;
    ClientEvents *events_ = nullptr;
    State state_ = State::kIdle;
    bool ever_tried_ = false;
    int64_t retry_at_ms_ = 0;
    int64_t attempt_started_ms_ = 0;
    int64_t connected_ms_ = 0;
    int64_t next_misc_ms_ = 0;
    Backoff backoff_{500, 30000};         // failed attempts in a row
    Backoff short_sessions_{500, 30000};  // sessions in a row that ended soon
    int watched_fd_ = -1;
    uint32_t watched_events_ = 0;
    std::set<int> unacked_;  // message ids handed to libmosquitto, not yet acknowledged
    std::string last_failure_;
};

}  // namespace kel::mqtt

#endif
