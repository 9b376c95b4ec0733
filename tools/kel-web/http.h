// kel-web's HTTP side on libmicrohttpd: one thread of its own (epoll), the
// routes of the page, the API, the event stream and the metrics, the token
// check and the limits. It reads what the Gateway holds and hands one-shot
// queries to the host loop through a QueryDesk.
#ifndef KEL_TOOLS_WEB_HTTP_H
#define KEL_TOOLS_WEB_HTTP_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace kel::web {

// An address to listen on, "127.0.0.1:8080" or "[::1]:8080"; port 0 picks a
// free one.
struct ListenAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    bool ipv6 = false;
    bool loopback = false;
};
bool parse_listen_address(const std::string &text, ListenAddress *ret, std::string *error);

// Constant-time comparison: the time taken does not depend on where a and b
// differ, so a token cannot be guessed byte by byte.
bool same_secret(std::string_view a, std::string_view b);

// One-shot queries handed from the HTTP thread to the thread that owns the
// library. submit() may be called on any thread; done is called once, on any
// thread, with the JSON answer and the HTTP status to send.
class QueryDesk {
   public:
    using Done = std::function<void(std::string json, unsigned status)>;
    virtual ~QueryDesk() = default;
    // false when too many queries are waiting already.
    virtual bool submit(std::string query, Done done) = 0;
};

struct ServerSettings {
    ListenAddress listen;
    std::string token;               // empty: no token asked for (loopback only)
    std::vector<std::string> allow;  // globs of the one-shot queries allowed
    unsigned max_connections = 256;
    unsigned idle_timeout_s = 30;  // a connection that sends nothing is closed after this
};

class Server {
   public:
    Server(Gateway *gateway, QueryDesk *desk, ServerSettings settings);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds and starts the HTTP thread. false with a reason in *error.
    bool start(std::string *error);
    // The port bound (useful with port 0).
    uint16_t port() const { return port_; }
    // Ends every event stream and stops the HTTP thread.
    void stop();

    // Serves body at path as it is, with no token asked for; for the
    // benchmark's baseline of a static buffer. May be called at any time; a
    // path keeps the first body it was given.
    void add_static(std::string path, std::string body);

    struct Impl;

   private:
    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0;
};

}  // namespace kel::web

#endif
