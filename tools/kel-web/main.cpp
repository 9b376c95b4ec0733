// kel-web: a table of queries refreshed on the host loop and served over HTTP
// as a live page, as JSON and as metrics. The table is refreshed once per
// interval whatever the number of HTTP clients; the HTTP server runs on a
// thread of its own and only reads what the last run published.

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "gateway.h"
#include "http.h"
#include "kelhost.h"
#include "refresh.h"
#include "toolkit.h"

#ifndef KEL_VERSION
#define KEL_VERSION "unknown"
#endif

namespace kel::web {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// The largest one-shot answer handed to a client; a larger reply is refused
// rather than held in memory or cut short.
constexpr std::size_t kMaxQueryAnswer = 4 * 1024 * 1024;
// Every value takes at least 27 bytes of that JSON ({"state": 1, "content": ""}),
// so a reply of more values cannot fit either.
constexpr std::size_t kMaxQueryValues = kMaxQueryAnswer / 27;
constexpr std::size_t kMaxTokenFile = 4096;

constexpr tools::OptionSpec kOptions[] = {
    {"listen", required_argument, 'l', "ADDR:PORT", "address to serve on (default 127.0.0.1:8080)"},
    {"interval", required_argument, 'i', "SECONDS", "time between runs (default 2)"},
    {"token-file", required_argument, 't', "FILE", "ask for the bearer token in FILE"},
    {"allow", required_argument, 'a', "PATTERN", "allow /api/query for queries matching PATTERN"},
    {"max-connections", required_argument, 'c', "N", "connections served at once (default 256)"},
    {"keep-alive", required_argument, 'k', "SECONDS", "comment on idle event streams (default 15)"},
    {"help", no_argument, 'h', nullptr, "show this help and exit"},
    {"version", no_argument, 'V', nullptr, "show the version and exit"},
};
constexpr std::size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

void print_help() {
    std::fputs(
        "Usage: kel-web TABLE [--listen ADDR:PORT] [--interval SECONDS]\n"
        "               [--token-file FILE] [--allow PATTERN]...\n"
        "\n"
        "Refreshes the queries of TABLE (as kelquery --watch reads it) every\n"
        "interval and serves the result over HTTP:\n"
        "  /            a live page of the table\n"
        "  /events      server-sent events: a snapshot, then the changes of each run\n"
        "  /api/table   the JSON of the last run (as kelquery --watch --json)\n"
        "  /api/query   ?q=ADDRESSEE:QUERY, a one-shot query (only with --allow)\n"
        "  /metrics     Prometheus metrics\n"
        "\n"
        "Options:\n",
        stdout);
    std::fputs(tools::format_option_help(kOptions, kOptionCount).c_str(), stdout);
    std::fputs(
        "\n"
        "Serving on an address other than loopback needs --token-file: clients\n"
        "then send \"Authorization: Bearer TOKEN\" or sign in on the page.\n"
        "PATTERN is a shell glob on the whole query (sysinfo:*, 'sysinfo:echo *').\n"
        "Exit status: 0 after SIGINT or SIGTERM, 1 when it cannot serve, 2 usage.\n"
        "Sockets live in $KEL_RUNTIME_DIR; $KEL_TIMER_TICK_MS sets the timer tick.\n",
        stdout);
}

int usage_error(const std::string &reason) {
    std::fprintf(stderr, "kel-web: %s\n", reason.c_str());
    return kExitUsage;
}

// The token is the file's first line, without blanks at either end.
bool read_token(const char *path, std::string *token, std::string *error) {
    std::string text;
    if (!tools::read_text_file(path, kMaxTokenFile / 1024 + 1, &text, error)) return false;
    if (text.size() > kMaxTokenFile) {
        *error = std::string(path) + ": longer than a token can be";
        return false;
    }
    const std::size_t end = text.find('\n');
    std::string line = text.substr(0, end);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!line.empty() && blank(line.back())) line.pop_back();
    std::size_t start = 0;
    while (start < line.size() && blank(line[start])) ++start;
    line.erase(0, start);
    if (line.empty()) {
        *error = std::string(path) + ": no token in the file";
        return false;
    }
    for (const char c : line) {
        if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) {
            *error = std::string(path) + ": the token holds blanks or control characters";
            return false;
        }
    }
    *token = std::move(line);
    return true;
}

// Hands one-shot queries from the HTTP thread to the host loop: submit()
// queues the query and wakes the loop through an eventfd; the loop sends it
// through the refresh core's queue, after or between the table's own queries.
class LoopDesk final : public QueryDesk {
   public:
    static constexpr std::size_t kMaxWaiting = 64;

    ~LoopDesk() override {
        if (fd_ >= 0) {
            kel_loop_remove_fd(fd_);
            ::close(fd_);
        }
    }

    int open() {
        fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd_ < 0) return -errno;
        return kel_loop_add_fd(fd_, EPOLLIN, on_readable, this);
    }

    bool submit(std::string query, Done done) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (waiting_ >= kMaxWaiting) return false;
            ++waiting_;
            queue_.emplace_back(std::move(query), std::move(done));
        }
        const uint64_t one = 1;
        if (write(fd_, &one, sizeof one) < 0 && errno != EAGAIN) {
            // The counter cannot overflow in practice; the loop still drains
            // the queue on the next wake-up.
        }
        return true;
    }

   private:
    static void on_readable(int fd, uint32_t, void *context) noexcept {
        auto *desk = static_cast<LoopDesk *>(context);
        uint64_t count = 0;
        if (read(fd, &count, sizeof count) < 0 && errno != EAGAIN) return;
        std::deque<std::pair<std::string, Done>> taken;
        {
            std::lock_guard<std::mutex> lock(desk->mutex_);
            taken.swap(desk->queue_);
        }
        for (auto &[query, done] : taken) {
            tools::query_async(std::move(query),
                               [desk, done = std::move(done)](const tools::QueryOutcome &outcome) {
                                   desk->answer(outcome, done);
                               });
        }
    }

    void answer(const tools::QueryOutcome &outcome, const Done &done) {
        std::string json;
        bool too_large = false;
        tools::write_query_json(outcome, [&](std::string_view piece) {
            if (too_large || json.size() + piece.size() > kMaxQueryAnswer) {
                too_large = true;
                return;
            }
            json.append(piece);
        });
        unsigned status = 200;
        switch (outcome.status) {
            case tools::Status::kTimeout:
                status = 504;
                break;
            case tools::Status::kNotSent:
                status = 502;
                break;
            default:
                break;
        }
        if (too_large) {
            json = "{\"query\": ";
            tools::append_json_string(&json, outcome.query);
            json += ", \"error\": \"the reply is larger than the gateway hands out\"}";
            status = 502;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --waiting_;
        }
        done(std::move(json), status);
    }

    int fd_ = -1;
    std::mutex mutex_;
    std::deque<std::pair<std::string, Done>> queue_;
    std::size_t waiting_ = 0;  // queued here or in the core, not yet answered
};

RunView make_run_view(const tools::TableRefresh &table) {
    const tools::RunInfo &info = table.last_run();
    RunView run;
    run.number = info.number;
    run.time_ms = info.started_wall_ms;
    run.time = tools::format_utc(info.started_wall_ms);
    run.duration_s = static_cast<double>(info.finished_ms - info.started_ms) / 1000.0;
    run.ok = info.ok;
    run.failed = info.failed;
    tools::append_run_json(&run.json, table);
    run.entries.reserve(table.entries().size());
    for (const tools::EntryState &e : table.entries()) {
        EntryView view;
        view.label = e.label;
        view.status = tools::status_name(e.status);
        if (e.has_value) view.value = e.value;
        view.stale = e.stale();
        tools::append_entry_json(&view.json, e, info.finished_ms);
        run.entries.push_back(std::move(view));
    }
    return run;
}

std::string url_host(const ListenAddress &listen) {
    char text[64] = "";
    if (listen.ipv6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&listen.storage)->sin6_addr,
                  text, sizeof text);
        return "[" + std::string(text) + "]";
    }
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&listen.storage)->sin_addr, text,
              sizeof text);
    return text;
}

struct Settings {
    const char *table = nullptr;
    std::string listen = "127.0.0.1:8080";
    double interval = 2.0;
    const char *token_file = nullptr;
    std::vector<std::string> allow;
    unsigned max_connections = 256;
    double keep_alive = 15.0;
};

int serve(const Settings &settings, const ServerSettings &server_settings,
          const std::vector<tools::TableEntry> &entries) {
    // The library gathers a reply whole before the gateway sees it, by
    // default up to millions of values: bounded here by what an answer may
    // hold, a larger reply is refused as it comes instead of filling memory.
    // Bounds set in the environment are kept.
    setenv("KEL_REPLY_MAX_BYTES", std::to_string(kMaxQueryAnswer).c_str(), 0);
    setenv("KEL_REPLY_MAX_VALUES", std::to_string(kMaxQueryValues).c_str(), 0);
    tools::SignalWatch signals;
    if (kel_runtime_dir() == nullptr) {
        std::fprintf(stderr, "kel-web: %s\n", kel_runtime_dir_error());
        return kExitFailure;
    }
    // Opened before the HTTP thread starts, so that the thread inherits the
    // blocked signals and they reach the host loop only.
    if (const int opened = signals.open(); opened < 0) {
        std::fprintf(stderr, "kel-web: signals: %s\n", std::strerror(-opened));
        return kExitFailure;
    }
    std::string error;
    if (tools::queries_open(&error) != 0) {
        std::fprintf(stderr, "kel-web: %s\n", error.c_str());
        return kExitFailure;
    }
    LoopDesk desk;
    if (const int opened = desk.open(); opened < 0) {
        std::fprintf(stderr, "kel-web: eventfd: %s\n", std::strerror(-opened));
        tools::queries_close();
        return kExitFailure;
    }
    Gateway gateway(settings.table);
    Server server(&gateway, &desk, server_settings);
    if (!server.start(&error)) {
        std::fprintf(stderr, "kel-web: %s: %s\n", settings.listen.c_str(), error.c_str());
        tools::queries_close();
        return kExitFailure;
    }
    const std::string url =
        "http://" + url_host(server_settings.listen) + ":" + std::to_string(server.port()) + "/";

    int result = kExitOk;
    {
        tools::TableRefresh table(entries);
        const int64_t interval_ms = std::llround(settings.interval * 1000);
        const int64_t keep_alive_ms = std::llround(settings.keep_alive * 1000);
        int64_t next_start = tools::monotonic_ms();
        // Streams hear something at least every keep_alive_ms: a run's event
        // or, when no run ended in that time, a comment.
        int64_t next_keep_alive = next_start + keep_alive_ms;
        bool announced = false;
        const auto on_run = [&](const tools::TableRefresh &done) {
            gateway.publish(make_run_view(done));
            next_keep_alive = tools::monotonic_ms() + keep_alive_ms;
#ifdef KEL_WEB_BENCH
            // The benchmark's baseline: the first run's JSON as a fixed
            // buffer, served by the same server as /api/table.
            server.add_static("/bench/static", *gateway.table_json());
#endif
            if (!announced) {
                // Tests and scripts wait for this line: from here on every
                // endpoint has data.
                std::printf("kel-web: serving %s on %s\n", tools::printable(settings.table).c_str(),
                            url.c_str());
                std::fflush(stdout);
                announced = true;
            }
        };
        while (!signals.interrupted()) {
            int64_t now = tools::monotonic_ms();
            if (!table.running() && now >= next_start) {
                next_start = now + interval_ms;
                table.start(on_run);
                continue;
            }
            if (now >= next_keep_alive) {
                gateway.keep_alive();
                next_keep_alive = now + keep_alive_ms;
            }
            const int64_t until =
                table.running() ? next_keep_alive : std::min(next_start, next_keep_alive);
            const int wait = static_cast<int>(until > now ? until - now : 0);
            const int ran = kel_loop_run_once(wait);
            if (ran < 0 && ran != -EINTR) {
                std::fprintf(stderr, "kel-web: event loop: %s\n", std::strerror(-ran));
                result = kExitFailure;
                break;
            }
        }
        // The HTTP side goes first: its waiting queries are answered with 503
        // and no connection stays suspended; then the table and the queue.
        server.stop();
    }
    tools::queries_close();
    return result;
}

int run(int argc, char **argv) {
    Settings settings;
    const tools::GetoptTable table = tools::make_getopt_table(kOptions, kOptionCount);
    opterr = 0;
    for (int c;
         (c = getopt_long(argc, argv, table.shorts.c_str(), table.longs.data(), nullptr)) != -1;) {
        switch (c) {
            case 'l':
                settings.listen = optarg;
                break;
            case 'i':
                if (!tools::parse_seconds(optarg, 86400, &settings.interval) ||
                    settings.interval < 0.01)
                    return usage_error("--interval wants seconds from 0.01 to 86400, not '" +
                                       tools::printable(optarg) + "'");
                break;
            case 't':
                settings.token_file = optarg;
                break;
            case 'a':
                if (*optarg == '\0') return usage_error("--allow wants a pattern");
                settings.allow.emplace_back(optarg);
                break;
            case 'k':
                if (!tools::parse_seconds(optarg, 3600, &settings.keep_alive) ||
                    settings.keep_alive < 0.01)
                    return usage_error("--keep-alive wants seconds from 0.01 to 3600, not '" +
                                       tools::printable(optarg) + "'");
                break;
            case 'c': {
                uint64_t n = 0;
                if (!tools::parse_uint(optarg, 100000, &n) || n == 0)
                    return usage_error("--max-connections wants a number from 1 to 100000, not '" +
                                       tools::printable(optarg) + "'");
                settings.max_connections = static_cast<unsigned>(n);
                break;
            }
            case 'h':
                print_help();
                return tools::flush_stdout("kel-web") ? kExitOk : kExitFailure;
            case 'V':
                std::printf("kel-web %s\n", KEL_VERSION);
                return tools::flush_stdout("kel-web") ? kExitOk : kExitFailure;
            default:
                return usage_error(tools::option_error(c, argc, argv));
        }
    }
    if (argc - optind != 1) return usage_error("want exactly one TABLE file (see --help)");
    settings.table = argv[optind];

    ServerSettings server;
    std::string error;
    if (!parse_listen_address(settings.listen, &server.listen, &error)) return usage_error(error);
    if (settings.token_file != nullptr && !read_token(settings.token_file, &server.token, &error))
        return usage_error(error);
    if (!server.listen.loopback && server.token.empty())
        return usage_error("serving on " + tools::printable(settings.listen) +
                           " (not loopback) needs --token-file");
    server.allow = settings.allow;
    server.max_connections = settings.max_connections;

    std::vector<tools::TableEntry> entries;
    if (!tools::read_table(settings.table, &entries, &error)) return usage_error(error);
    if (std::string problem = tools::tick_setting_problem(); !problem.empty())
        return usage_error(problem);
    return serve(settings, server, entries);
}

}  // namespace
}  // namespace kel::web

int main(int argc, char **argv) {
    std::signal(SIGPIPE, SIG_IGN);
    return kel::web::run(argc, argv);
}
