// kel-web's HTTP server on libmicrohttpd. One internal thread polls every
// connection with epoll, so a client that connects and sends nothing only
// holds its own socket. Event-stream clients are suspended while they have
// nothing to read and resumed when a run is published: between runs they cost
// nothing. A one-shot query suspends its connection until the host loop has
// the answer.

#include "http.h"

#include <arpa/inet.h>
#include <fnmatch.h>
#include <microhttpd.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "assets.h"
#include "toolkit.h"

// libmicrohttpd calls into this file through C function pointers: every such
// callback is noexcept, so that a failure (out of memory) ends the process
// here instead of unwinding through the library's C frames.

namespace kel::web {

namespace {

constexpr char kSessionCookie[] = "kel_session";
constexpr std::size_t kMaxLoginBody = 4096;
constexpr std::size_t kMaxQueryLength = 4096;
// Request line and headers must fit in this much memory per connection;
// larger requests are refused by the server.
constexpr std::size_t kConnectionMemory = 16 * 1024;
constexpr std::size_t kEventBlock = 16 * 1024;

enum class Route {
    kPage,
    kAsset,
    kLogin,
    kEvents,
    kTable,
    kQuery,
    kMetrics,
    kStatic,
};

// What a route needs: the token (when one is set), and which methods.
struct RouteInfo {
    Route route;
    bool needs_token;
};

const char *content_type(std::string_view name) {
    const auto ends = [&](std::string_view suffix) {
        return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    std::size_t got = 0;
    while (got < bytes) {
        const ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {};
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : raw) {
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of field name in an application/x-www-form-urlencoded body.
std::optional<std::string> form_field(std::string_view body, std::string_view name) {
    while (!body.empty()) {
        const std::size_t amp = body.find('&');
        const std::string_view pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
        const std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) != name) continue;
        const std::string_view raw =
            eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '+') {
                out += ' ';
            } else if (raw[i] == '%' && i + 2 < raw.size() && hex_digit(raw[i + 1]) >= 0 &&
                       hex_digit(raw[i + 2]) >= 0) {
                out += static_cast<char>(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2]));
                i += 2;
            } else {
                out += raw[i];
            }
        }
        return out;
    }
    return std::nullopt;
}

}  // namespace

bool same_secret(std::string_view a, std::string_view b) {
    // Every byte of the longer text is looked at, whatever the texts hold.
    const std::size_t n = a.size() > b.size() ? a.size() : b.size();
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff = static_cast<unsigned char>(diff | (x ^ y));
    }
    return diff == 0;
}

bool parse_listen_address(const std::string &text, ListenAddress *ret, std::string *error) {
    std::string host, port_text;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            *error =
                "--listen wants ADDR:PORT or [IPV6]:PORT, not '" + tools::printable(text) + "'";
            return false;
        }
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon) {
            *error =
                "--listen wants ADDR:PORT or [IPV6]:PORT, not '" + tools::printable(text) + "'";
            return false;
        }
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    uint64_t port = 0;
    if (!tools::parse_uint(port_text, 65535, &port)) {
        *error = "--listen: '" + tools::printable(port_text) + "' is not a port (0 to 65535)";
        return false;
    }
    ListenAddress out;
    if (host == "localhost") host = "127.0.0.1";
    auto *v4 = reinterpret_cast<sockaddr_in *>(&out.storage);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&out.storage);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        out.length = sizeof(sockaddr_in);
        out.loopback = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        out.length = sizeof(sockaddr_in6);
        out.ipv6 = true;
        out.loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) != 0;
    } else {
        *error = "--listen: '" + tools::printable(host) + "' is not an IPv4 or IPv6 address";
        return false;
    }
    *ret = out;
    return true;
}

// ---- The server ----

struct EventClient;
struct PendingQuery;

struct Server::Impl {
    Impl(Gateway *g, QueryDesk *d, ServerSettings s)
        : gateway(g), desk(d), settings(std::move(s)) {}

    Gateway *gateway;
    QueryDesk *desk;
    ServerSettings settings;
    std::string session;  // the cookie value a login hands out
    std::atomic<bool> started{false};
    MHD_Daemon *daemon = nullptr;
    // Fixed bodies by path; once added, a body never changes or moves.
    std::mutex statics_mutex;
    std::map<std::string, std::string, std::less<>> statics;
    const std::string *find_static(std::string_view path) {
        std::lock_guard<std::mutex> lock(statics_mutex);
        const auto found = statics.find(path);
        return found == statics.end() ? nullptr : &found->second;
    }

    // Guards clients, queries and stopping; taken before any client's or
    // query's own lock.
    std::mutex clients_mutex;
    std::set<EventClient *> clients;
    std::set<std::shared_ptr<PendingQuery>> queries;
    bool stopping = false;
    // Signalled when a stream or a query is done with, for stop() to wait on.
    std::condition_variable drained;

    void wake_clients();
};

// The state of one event-stream client. Owned by its response: freed by the
// response's free callback, when libmicrohttpd is done with the connection.
struct EventClient {
    Server::Impl *server;
    MHD_Connection *connection;
    SharedText pending;
    std::size_t offset = 0;
    uint64_t sent_run = 0;
    bool snapshot_due = true;
    bool suspended = false;
    bool retry_sent = false;
    uint64_t keep_alives = 0;  // the gateway's count when this client last got something
};

// A one-shot query on its way through the host loop. Its connection is
// suspended until the answer comes, or until the server stops.
struct PendingQuery {
    MHD_Connection *connection;
    std::mutex mutex;
    bool resumed = false;  // the connection was resumed: done, or the server stopped
    std::string json;
    unsigned status = 0;

    // Stores the answer and resumes the connection, once.
    void finish(std::string answer, unsigned code) {
        std::lock_guard<std::mutex> lock(mutex);
        if (resumed) return;
        json = std::move(answer);
        status = code;
        resumed = true;
        MHD_resume_connection(connection);
    }
};

namespace {

// Per request, from the first call of the access handler to its completion.
struct RequestState {
    bool started = false;
    // The path held an encoded NUL byte (%00). libmicrohttpd hands the path
    // on as a C string, cut at that byte: "/app.js%00.html" would read as
    // "/app.js".
    bool nul_in_path = false;
    std::string body;
    bool body_too_large = false;
    std::shared_ptr<PendingQuery> query;
};

ssize_t read_events(void *cls, uint64_t, char *buf, size_t max) noexcept {
    auto *client = static_cast<EventClient *>(cls);
    Server::Impl *server = client->server;
    std::lock_guard<std::mutex> lock(server->clients_mutex);
    if (server->stopping) return MHD_CONTENT_READER_END_OF_STREAM;
    if (!client->pending || client->offset >= client->pending->size()) {
        client->pending.reset();
        client->offset = 0;
        bool stale = false;
        if (!client->snapshot_due) {
            Gateway::Events next = server->gateway->events_after(client->sent_run, &stale);
            if (next.text) {
                client->pending = std::move(next.text);
                client->sent_run = next.last_run;
            }
        }
        if (client->snapshot_due || stale) {
            Gateway::Events snapshot = server->gateway->snapshot_event();
            client->pending = std::move(snapshot.text);
            client->sent_run = snapshot.last_run;
            client->snapshot_due = false;
        }
        const uint64_t keep_alives = server->gateway->keep_alives();
        if (!client->pending && keep_alives != client->keep_alives) {
            static const SharedText kComment =
                std::make_shared<const std::string>(": keep-alive\n\n");
            client->pending = kComment;
        }
        client->keep_alives = keep_alives;
        if (!client->pending) {
            // Nothing new: off the poll set until the next run wakes it.
            client->suspended = true;
            MHD_suspend_connection(client->connection);
            return 0;
        }
    }
    std::size_t n = 0;
    if (!client->retry_sent) {
        // The browser reconnects 2 s after losing the stream.
        static constexpr char kRetry[] = "retry: 2000\n\n";
        if (max < sizeof kRetry) return 0;
        std::memcpy(buf, kRetry, sizeof kRetry - 1);
        n = sizeof kRetry - 1;
        client->retry_sent = true;
    }
    const std::size_t left = client->pending->size() - client->offset;
    const std::size_t take = left < max - n ? left : max - n;
    std::memcpy(buf + n, client->pending->data() + client->offset, take);
    client->offset += take;
    return static_cast<ssize_t>(n + take);
}

void free_event_client(void *cls) noexcept {
    auto *client = static_cast<EventClient *>(cls);
    {
        std::lock_guard<std::mutex> lock(client->server->clients_mutex);
        client->server->clients.erase(client);
        client->server->drained.notify_all();
    }
    delete client;
}

void add_common_headers(MHD_Response *response) {
    MHD_add_response_header(response, "Content-Security-Policy", "default-src 'self'");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
}

MHD_Result send(MHD_Connection *connection, unsigned status, MHD_Response *response) {
    if (response == nullptr) return MHD_NO;
    add_common_headers(response);
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

// A response that shares text without copying it: the reference is dropped
// when libmicrohttpd is done with the response.
MHD_Response *shared_response(SharedText text, const char *type) {
    auto *hold = new SharedText(std::move(text));
    MHD_Response *response = MHD_create_response_from_buffer_with_free_callback_cls(
        (*hold)->size(), const_cast<char *>((*hold)->data()),
        [](void *cls) { delete static_cast<SharedText *>(cls); }, hold);
    if (response == nullptr) {
        delete hold;
        return nullptr;
    }
    MHD_add_response_header(response, "Content-Type", type);
    MHD_add_response_header(response, "Cache-Control", "no-store");
    return response;
}

MHD_Response *text_response(std::string body, const char *type) {
    return shared_response(std::make_shared<const std::string>(std::move(body)), type);
}

MHD_Result send_error(MHD_Connection *connection, unsigned status, const char *message) {
    std::string body = "{\"error\": ";
    tools::append_json_string(&body, message);
    body += "}\n";
    MHD_Response *response = text_response(std::move(body), "application/json");
    if (response != nullptr && status == MHD_HTTP_UNAUTHORIZED)
        MHD_add_response_header(response, "WWW-Authenticate", "Bearer realm=\"kel-web\"");
    if (response != nullptr && status == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(response, "Allow", "GET, HEAD, POST");
    return send(connection, status, response);
}

MHD_Result send_redirect(MHD_Connection *connection, const char *location,
                         const char *cookie = nullptr) {
    MHD_Response *response = text_response("", "text/plain; charset=utf-8");
    if (response == nullptr) return MHD_NO;
    // Relative, so that the page works below a reverse proxy's path prefix.
    MHD_add_response_header(response, "Location", location);
    if (cookie != nullptr) MHD_add_response_header(response, "Set-Cookie", cookie);
    return send(connection, MHD_HTTP_SEE_OTHER, response);
}

MHD_Result send_asset(MHD_Connection *connection, const Asset &asset) {
    MHD_Response *response = MHD_create_response_from_buffer(
        asset.size, const_cast<unsigned char *>(asset.data), MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", content_type(asset.name));
    MHD_add_response_header(response, "Cache-Control", "no-cache");
    return send(connection, MHD_HTTP_OK, response);
}

// Whether the Host header names this machine's loopback or an address
// literal (with or without a port). Without a token, a page of another site
// that got its name pointed at 127.0.0.1 (DNS rebinding) must not read the
// table: its requests carry that name as Host and are refused.
bool loopback_host(MHD_Connection *connection) {
    const char *value =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    if (value == nullptr) return true;  // HTTP/1.0 without Host: no name to check
    std::string_view host(value);
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        const std::string inner(host.substr(1, close - 1));
        in6_addr v6{};
        return inet_pton(AF_INET6, inner.c_str(), &v6) == 1;
    }
    if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos)
        host = host.substr(0, colon);
    if (host == "localhost") return true;
    constexpr std::string_view kLocalSuffix = ".localhost";
    if (host.size() > kLocalSuffix.size() &&
        host.substr(host.size() - kLocalSuffix.size()) == kLocalSuffix)
        return true;
    const std::string name(host);
    in_addr v4{};
    return inet_pton(AF_INET, name.c_str(), &v4) == 1;
}

bool authorised(const Server::Impl &server, MHD_Connection *connection) {
    if (server.settings.token.empty()) return true;
    if (const char *auth = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                       MHD_HTTP_HEADER_AUTHORIZATION)) {
        // The scheme's name is not case-sensitive ("bearer" is "Bearer").
        constexpr std::string_view kBearer = "Bearer ";
        const std::string_view value(auth);
        if (value.size() > kBearer.size() &&
            strncasecmp(auth, kBearer.data(), kBearer.size()) == 0 &&
            same_secret(value.substr(kBearer.size()), server.settings.token))
            return true;
    }
    if (const char *cookie =
            MHD_lookup_connection_value(connection, MHD_COOKIE_KIND, kSessionCookie))
        return same_secret(cookie, server.session);
    return false;
}

std::optional<RouteInfo> find_route(Server::Impl &server, std::string_view url,
                                    const Asset **asset) {
    if (url == "/") return RouteInfo{Route::kPage, true};
    if (url == "/events") return RouteInfo{Route::kEvents, true};
    if (url == "/api/table") return RouteInfo{Route::kTable, true};
    if (url == "/api/query") return RouteInfo{Route::kQuery, true};
    if (url == "/metrics") return RouteInfo{Route::kMetrics, true};
    if (url == "/login") return RouteInfo{Route::kLogin, false};
    if (server.find_static(url) != nullptr) return RouteInfo{Route::kStatic, false};
    // The page's own files, by exact name; nothing else is served, so no path
    // can reach outside them.
    if (url.size() > 1 && url.find('/', 1) == std::string_view::npos) {
        const std::string_view name = url.substr(1);
        if (name != "index.html" && name != "login.html") {
            if (const Asset *found = find_asset(name)) {
                *asset = found;
                // The login page needs its own script, the style sheet and
                // the icon.
                const bool public_file =
                    name == "login.js" || name == "app.css" || name == "favicon.svg";
                return RouteInfo{Route::kAsset, !public_file};
            }
        }
    }
    return std::nullopt;
}

MHD_Result serve_query(Server::Impl &server, MHD_Connection *connection, RequestState *state) {
    if (!state->query) {
        // A query may do something in its service: one that another site's
        // page makes the browser send (a link, an image, a form) is refused.
        const char *site =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Sec-Fetch-Site");
        if (site != nullptr && std::strcmp(site, "same-origin") != 0 &&
            std::strcmp(site, "none") != 0)
            return send_error(connection, MHD_HTTP_FORBIDDEN, "a query from another site");
    }
    if (state->query) {
        // Called again after the host loop answered and resumed the connection.
        std::string json;
        unsigned status = 0;
        {
            std::lock_guard<std::mutex> lock(state->query->mutex);
            if (!state->query->resumed) return MHD_YES;
            json = state->query->json;
            status = state->query->status;
        }
        return send(connection, status, text_response(json + "\n", "application/json"));
    }
    const char *q = nullptr;
    std::size_t q_length = 0;
    if (MHD_lookup_connection_value_n(connection, MHD_GET_ARGUMENT_KIND, "q", 1, &q, &q_length) !=
            MHD_YES ||
        q == nullptr || q_length == 0)
        return send_error(connection, MHD_HTTP_BAD_REQUEST, "want ?q=ADDRESSEE:QUERY");
    // A NUL byte would cut the query short: the service would be sent less
    // than was asked for.
    const std::string query(q, q_length);
    if (query.find('\0') != std::string::npos)
        return send_error(connection, MHD_HTTP_BAD_REQUEST, "the query holds a NUL byte");
    bool allowed = false;
    for (const std::string &pattern : server.settings.allow)
        if (fnmatch(pattern.c_str(), query.c_str(), 0) == 0) allowed = true;
    if (!allowed)
        return send_error(connection, MHD_HTTP_FORBIDDEN, "this query is not allowed (--allow)");
    if (query.size() > kMaxQueryLength)
        return send_error(connection, MHD_HTTP_URI_TOO_LONG, "query too long");
    if (const std::string problem = tools::query_problem(query); !problem.empty())
        return send_error(connection, MHD_HTTP_BAD_REQUEST, problem.c_str());

    auto pending = std::make_shared<PendingQuery>();
    pending->connection = connection;
    {
        std::lock_guard<std::mutex> lock(server.clients_mutex);
        if (server.stopping)
            return send_error(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "shutting down");
        server.queries.insert(pending);
    }
    state->query = pending;
    // Suspended first, so that the answer, whenever it comes, finds the
    // connection suspended and resumes it.
    MHD_suspend_connection(connection);
    const bool taken = server.desk->submit(
        query, [pending](std::string json, unsigned status) { pending->finish(json, status); });
    if (!taken)
        pending->finish("{\"error\": \"too many queries waiting\"}", MHD_HTTP_SERVICE_UNAVAILABLE);
    return MHD_YES;
}

MHD_Result serve_events(Server::Impl &server, MHD_Connection *connection) {
    auto *client = new EventClient{&server, connection, nullptr};
    client->keep_alives = server.gateway->keep_alives();
    {
        std::lock_guard<std::mutex> lock(server.clients_mutex);
        if (server.stopping) {
            delete client;
            return send_error(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "shutting down");
        }
        server.clients.insert(client);
    }
    // A reconnecting browser sends Last-Event-ID; it gets a fresh snapshot,
    // which holds everything an event since then would have.
    MHD_Response *response = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, kEventBlock, read_events, client, free_event_client);
    if (response == nullptr) {
        free_event_client(client);
        return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", "text/event-stream; charset=utf-8");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    // Reverse proxies that buffer responses would hold the events back.
    MHD_add_response_header(response, "X-Accel-Buffering", "no");
    return send(connection, MHD_HTTP_OK, response);
}

MHD_Result serve_login(Server::Impl &server, MHD_Connection *connection, const char *method,
                       RequestState *state) {
    if (std::strcmp(method, MHD_HTTP_METHOD_POST) != 0) {
        if (server.settings.token.empty()) return send_redirect(connection, "./");
        return send_asset(connection, *find_asset("login.html"));
    }
    const std::optional<std::string> token = form_field(state->body, "token");
    if (server.settings.token.empty() || !token || !same_secret(*token, server.settings.token))
        return send_redirect(connection, "login?failed");
    const std::string cookie =
        std::string(kSessionCookie) + "=" + server.session + "; Path=/; HttpOnly; SameSite=Strict";
    return send_redirect(connection, "./", cookie.c_str());
}

MHD_Result on_request(void *cls, MHD_Connection *connection, const char *url, const char *method,
                      const char *, const char *upload_data, size_t *upload_data_size,
                      void **con_cls) noexcept {
    auto &server = *static_cast<Server::Impl *>(cls);
    auto *state = static_cast<RequestState *>(*con_cls);
    if (state == nullptr) {
        state = new RequestState;
        *con_cls = state;
    }
    const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
                     std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    const bool post = std::strcmp(method, MHD_HTTP_METHOD_POST) == 0;
    const Asset *asset = nullptr;
    // An empty path matches no route.
    const std::string_view path = state->nul_in_path ? std::string_view{} : std::string_view(url);
    const std::optional<RouteInfo> route = find_route(server, path, &asset);

    if (!state->started) {
        // Answered on a later call: libmicrohttpd closes the connection after
        // a response queued on the first one, which would end keep-alive.
        state->started = true;
        return MHD_YES;
    }
    if (*upload_data_size != 0) {
        // Only the login form has a body worth reading; any body is bounded.
        if (state->body.size() + *upload_data_size > kMaxLoginBody) {
            state->body_too_large = true;
        } else if (post) {
            state->body.append(upload_data, *upload_data_size);
        }
        *upload_data_size = 0;
        return MHD_YES;
    }
    if (!get && !post)
        return send_error(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed");
    if (!route) return send_error(connection, MHD_HTTP_NOT_FOUND, "not found");
    if (post && route->route != Route::kLogin)
        return send_error(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed");
    if (state->body_too_large)
        return send_error(connection, MHD_HTTP_CONTENT_TOO_LARGE, "request body too large");
    if (server.settings.token.empty() && !loopback_host(connection))
        return send_error(connection, MHD_HTTP_FORBIDDEN,
                          "without a token only a loopback or IP host name is served");
    if (route->needs_token && !authorised(server, connection)) {
        if (route->route == Route::kPage) return send_redirect(connection, "login");
        return send_error(connection, MHD_HTTP_UNAUTHORIZED, "a token is needed");
    }
    switch (route->route) {
        case Route::kPage:
            return send_asset(connection, *find_asset("index.html"));
        case Route::kAsset:
            return send_asset(connection, *asset);
        case Route::kLogin:
            return serve_login(server, connection, method, state);
        case Route::kEvents:
            return serve_events(server, connection);
        case Route::kTable: {
            SharedText json = server.gateway->table_json();
            if (!json) return send_error(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "no run yet");
            return send(connection, MHD_HTTP_OK,
                        shared_response(std::move(json), "application/json"));
        }
        case Route::kQuery:
            return serve_query(server, connection, state);
        case Route::kMetrics:
            return send(connection, MHD_HTTP_OK,
                        text_response(server.gateway->metrics(),
                                      "text/plain; version=0.0.4; charset=utf-8"));
        case Route::kStatic: {
            const std::string *body = server.find_static(url);
            MHD_Response *response = MHD_create_response_from_buffer(
                body->size(), const_cast<char *>(body->data()), MHD_RESPMEM_PERSISTENT);
            if (response != nullptr)
                MHD_add_response_header(response, "Content-Type", "application/json");
            return send(connection, MHD_HTTP_OK, response);
        }
    }
    return send_error(connection, MHD_HTTP_NOT_FOUND, "not found");
}

// Called with the request's URI as it came, before it is decoded: the
// request's state starts here, so that what only the raw path shows is kept.
void *on_uri(void *, const char *uri, MHD_Connection *) noexcept {
    auto *state = new RequestState;
    const std::string_view raw(uri);
    state->nul_in_path = raw.substr(0, raw.find('?')).find("%00") != std::string_view::npos;
    return state;
}

void on_completed(void *cls, MHD_Connection *connection, void **con_cls,
                  MHD_RequestTerminationCode) noexcept {
    auto &server = *static_cast<Server::Impl *>(cls);
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_HTTP_STATUS);
    if (info != nullptr && info->http_status != 0) server.gateway->count_http(info->http_status);
    auto *state = static_cast<RequestState *>(*con_cls);
    if (state != nullptr && state->query) {
        std::lock_guard<std::mutex> lock(server.clients_mutex);
        server.queries.erase(state->query);
        server.drained.notify_all();
    }
    delete state;
    *con_cls = nullptr;
}

// libmicrohttpd's messages while the daemon starts (why it cannot bind, say).
// Later ones are about single connections, such as a client gone in the
// middle of a stream, and would only fill the log.
void log_error(void *cls, const char *format, va_list args) noexcept {
    if (static_cast<Server::Impl *>(cls)->started.load()) return;
    std::fputs("kel-web: http: ", stderr);
    std::vfprintf(stderr, format, args);
}

}  // namespace

void Server::Impl::wake_clients() {
    std::lock_guard<std::mutex> lock(clients_mutex);
    for (EventClient *client : clients) {
        if (!client->suspended) continue;
        client->suspended = false;
        MHD_resume_connection(client->connection);
    }
    if (stopping)
        for (const std::shared_ptr<PendingQuery> &query : queries)
            query->finish("{\"error\": \"shutting down\"}", MHD_HTTP_SERVICE_UNAVAILABLE);
}

Server::Server(Gateway *gateway, QueryDesk *desk, ServerSettings settings)
    : impl_(std::make_unique<Impl>(gateway, desk, std::move(settings))) {}

Server::~Server() { stop(); }

void Server::add_static(std::string path, std::string body) {
    std::lock_guard<std::mutex> lock(impl_->statics_mutex);
    impl_->statics.emplace(std::move(path), std::move(body));  // an existing path keeps its body
}

namespace {

uint16_t listen_port(const ListenAddress &listen) {
    return ntohs(listen.ipv6 ? reinterpret_cast<const sockaddr_in6 *>(&listen.storage)->sin6_port
                             : reinterpret_cast<const sockaddr_in *>(&listen.storage)->sin_port);
}

}  // namespace

bool Server::start(std::string *error) {
    impl_->session = random_hex(32);
    if (impl_->session.empty()) {
        *error = std::string("random bytes for the session: ") + std::strerror(errno);
        return false;
    }
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (impl_->settings.listen.ipv6) flags |= MHD_USE_IPv6;
    impl_->daemon = MHD_start_daemon(
        flags, listen_port(impl_->settings.listen), nullptr, nullptr, on_request, impl_.get(),
        MHD_OPTION_EXTERNAL_LOGGER, log_error, impl_.get(), MHD_OPTION_SOCK_ADDR,
        reinterpret_cast<const sockaddr *>(&impl_->settings.listen.storage),
        MHD_OPTION_CONNECTION_LIMIT, impl_->settings.max_connections, MHD_OPTION_CONNECTION_TIMEOUT,
        impl_->settings.idle_timeout_s, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_NOTIFY_COMPLETED, on_completed, impl_.get(), MHD_OPTION_URI_LOG_CALLBACK, on_uri,
        nullptr, MHD_OPTION_END);
    if (impl_->daemon == nullptr) {
        *error = "cannot listen (address in use, or not this machine's?)";
        return false;
    }
    const MHD_DaemonInfo *info = MHD_get_daemon_info(impl_->daemon, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info != nullptr ? info->port : 0;
    impl_->started = true;
    Impl *impl = impl_.get();
    impl_->gateway->set_wake([impl] { impl->wake_clients(); });
    return true;
}

void Server::stop() {
    if (impl_->daemon == nullptr) return;
    impl_->gateway->set_wake(nullptr);
    {
        // Every stream ends at its next read, every waiting query is answered
        // with 503; none may stay suspended while the daemon stops.
        std::lock_guard<std::mutex> lock(impl_->clients_mutex);
        impl_->stopping = true;
    }
    impl_->wake_clients();
    // No new connections from here on; the listening socket is ours to close.
    const MHD_socket listening = MHD_quiesce_daemon(impl_->daemon);
    {
        // A moment for those answers to go out before the connections close.
        std::unique_lock<std::mutex> lock(impl_->clients_mutex);
        impl_->drained.wait_for(lock, std::chrono::seconds(2), [this] {
            return impl_->clients.empty() && impl_->queries.empty();
        });
    }
    MHD_stop_daemon(impl_->daemon);
    impl_->daemon = nullptr;
    if (listening != MHD_INVALID_SOCKET) ::close(listening);
}

}  // namespace kel::web
