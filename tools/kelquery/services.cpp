// kelquery --list and --wait: finding the endpoints of the runtime directory,
// and waiting for a service that is still starting.

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "kelhost.h"
#include "refresh.h"
#include "toolkit.h"

namespace kel::tools {
namespace {

// Time between two attempts of --wait while the service is not there yet.
constexpr int64_t kRetryMs = 100;

// Whether a process holds the datagram socket at path: connecting to a socket
// file nobody has bound fails with ECONNREFUSED. Connecting sends nothing.
bool socket_live(const std::string &path) {
    sockaddr_un addr{};
    // The copy below includes the terminating null, so a path that exactly fills sun_path is
    // refused too. Such an endpoint is listed as stale without being tried.
    if (path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool live = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return live;
}

}  // namespace

// Works from the directory alone: no session is started and no query goes out, so a live entry
// only means that its socket accepted a connection.
int run_list(const Settings &settings) {
    const char *dir = kel_runtime_dir();
    if (dir == nullptr) {
        std::fprintf(stderr, "kelquery: %s\n", kel_runtime_dir_error());
        return kExitNotSent;
    }
    DIR *d = opendir(dir);
    if (d == nullptr) {
        std::fprintf(stderr, "kelquery: %s: %s\n", printable(dir).c_str(), std::strerror(errno));
        return kExitNotSent;
    }
    std::vector<std::pair<std::string, bool>> endpoints;
    while (const dirent *entry = readdir(d)) {
        const std::string path = std::string(dir) + "/" + entry->d_name;
        struct stat st;
        // lstat does not follow links, so a symbolic link to a socket is left out. An entry
        // removed since readdir returned it fails here and is skipped as well.
        if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        // A traffic monitor's socket is no endpoint.
        if (std::strncmp(entry->d_name, KEL_MONITOR_PREFIX, sizeof KEL_MONITOR_PREFIX - 1) == 0)
            continue;
        endpoints.emplace_back(entry->d_name, socket_live(path));
    }
    closedir(d);
    // Names are unique within a directory, so the live flag in the pair never decides the order.
    std::sort(endpoints.begin(), endpoints.end());
    std::string out;
    for (const auto &[name, live] : endpoints) {
        if (settings.json) {
            out += "{\"name\": ";
            append_json_string(&out, name);
            out += ", \"state\": \"";
            out += live ? "live" : "stale";
            out += "\"}\n";
        } else {
            out += printable(name) + "\t" + (live ? "live" : "stale") + "\n";
        }
    }
    std::fputs(out.c_str(), stdout);
    return flush_stdout("kelquery") ? kExitOk : kExitNoValue;
}

int run_wait(const Settings &settings) {
    SignalWatch signals;
    if (const int failed = start_session(&signals); failed != 0) return failed;
    std::string error;
    if (queries_open(&error) != 0) {
        std::fprintf(stderr, "kelquery: %s\n", error.c_str());
        return kExitNotSent;
    }
    const QueriesCloser closer;
    // The limit covers all attempts together: 2.5 s becomes 2500 ms from here, however many
    // queries are sent in that time.
    const int64_t deadline = monotonic_ms() + std::llround(settings.timeout * 1000);
    // An empty query text: any reply, even a refusal, shows the service answers.
    const std::string probe = settings.wait_for + ":";
    // kAbsent with next_try at 0 makes the first pass ask at once. Only the query's callback
    // leaves kAsking, apart from a loop failure, so one probe at most is outstanding.
    enum { kAsking, kAnswered, kAbsent, kBroken } state = kAbsent;
    int64_t next_try = 0;
    int result = kExitNoValue;
    while (!signals.interrupted()) {
        const int64_t now = monotonic_ms();
        // With a timeout of 0 this ends the wait before any query is sent.
        if (now >= deadline) break;
        if (state == kAbsent && now >= next_try) {
            // Set before the call, so that an outcome delivered inside query_async is not
            // overwritten.
            state = kAsking;
            query_async(probe, [&state, &error](const QueryOutcome &o) {
                if (o.status == Status::kNotSent && o.send_result == -1) {
                    state = kBroken;  // the library's own failure: waiting will not help
                    error = o.error;
                } else if (o.status == Status::kTimeout || o.status == Status::kNotSent) {
                    state = kAbsent;
                } else {
                    state = kAnswered;
                }
            });
            // Counted from the start of the attempt: one begun at 1000 that fails at 1030 is
            // repeated at 1100, one that fails at 1500 is repeated on the next pass.
            next_try = now + kRetryMs;
        }
        // Tested again before blocking, since the callback may already have settled the matter.
        if (state == kAnswered || state == kBroken) break;
        const int64_t until = state == kAsking ? deadline : std::min(deadline, next_try);
        const int ran = kel_loop_run_once(static_cast<int>(std::max<int64_t>(until - now, 0)));
        // An interrupted wait is no failure; the loop condition then sees whether a signal asked
        // to stop.
        if (ran < 0 && ran != -EINTR) {
            std::fprintf(stderr, "kelquery: event loop: %s\n", std::strerror(-ran));
            state = kBroken;
            break;
        }
    }
    if (state == kAnswered) {
        result = kExitOk;
    } else if (state == kBroken) {
        // After a loop failure error is empty, as that message has already been printed.
        if (!error.empty()) std::fprintf(stderr, "kelquery: %s\n", error.c_str());
        result = kExitNotSent;
    } else if (!signals.interrupted()) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", settings.timeout);
        std::fprintf(stderr, "kelquery: '%s' did not answer within %s s\n",
                     printable(settings.wait_for).c_str(), seconds);
    }
    // A signal takes precedence, even over an answer that has already arrived.
    return signals.interrupted() ? kExitSignalBase + signals.signal() : result;
}

}  // namespace kel::tools
