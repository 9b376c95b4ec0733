// One-shot queries: each query is sent with QueryAsync and its reply awaited on
// the host event loop, one query at a time.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "kelhost.h"
#include "kelquery.h"
#include "toolkit.h"

namespace kel::tools {
namespace {

struct Value {
    int32_t state;
    bool has_content;
    std::string content;
    bool usable() const { return state > 0 && has_content; }
};

struct Reply {
    bool done = false;
    std::vector<Value> values;
};

Reply g_reply;

// The list is valid during the call only: copy every value.
void on_reply(QueryValue *values) {
    for (const QueryValue *v = values; v != nullptr; v = v->next)
        g_reply.values.push_back(
            Value{v->value_state, v->content != nullptr, v->content != nullptr ? v->content : ""});
    g_reply.done = true;
    kel_loop_stop();
}

void print_json(const char *query, const Reply &reply, bool timed_out, const std::string &error) {
    std::string out = "{\"query\": ";
    append_json_string(&out, query);
    out += ", \"values\": [";
    for (std::size_t i = 0; i < reply.values.size(); ++i) {
        const Value &v = reply.values[i];
        out += i == 0 ? "" : ", ";
        out += "{\"state\": " + std::to_string(v.state) + ", \"content\": ";
        if (v.has_content) {
            append_json_string(&out, v.content);
        } else {
            out += "null";
        }
        out += '}';
    }
    out += "], \"timeout\": ";
    out += timed_out ? "true" : "false";
    if (!error.empty()) {
        out += ", \"error\": ";
        append_json_string(&out, error);
    }
    out += "}\n";
    std::fputs(out.c_str(), stdout);
}

void print_plain(const char *query, const Reply &reply) {
    for (const Value &v : reply.values) {
        if (v.usable()) {
            // A value comes from another process: escaped, so that it can neither
            // drive the terminal nor spread over several lines. --json has the bytes.
            const std::string text = printable(v.content);
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fputc('\n', stdout);
        } else {
            // Values without a usable text are the service's way of saying no.
            std::fflush(stdout);  // keeps the two streams in order on one terminal or file
            std::fprintf(stderr, "kelquery: %s: %s (state %d)\n", printable(query).c_str(),
                         v.has_content ? printable(v.content).c_str() : "no text",
                         static_cast<int>(v.state));
        }
    }
}

// Sends one query and waits for its reply. Returns the query's exit code.
int query_once(const Settings &settings, const char *query, const SignalWatch &signals) {
    g_reply = Reply{};
    const int64_t started = monotonic_ms();
    const int sent = QueryAsync(query);
    if (sent < 0) {
        const std::string reason = send_failure_reason(sent, query_addressee(query));
        if (settings.json) print_json(query, g_reply, false, reason);
        std::fflush(stdout);
        std::fprintf(stderr, "kelquery: %s\n", reason.c_str());
        return kExitNotSent;
    }
    while (!g_reply.done && !signals.interrupted()) {
        const int ran = kel_loop_run();
        if (ran < 0) {
            std::fprintf(stderr, "kelquery: event loop: %s\n", std::strerror(-ran));
            return kExitNotSent;
        }
    }
    if (signals.interrupted()) return kExitSignalBase + signals.signal();

    bool usable = false;
    for (const Value &v : g_reply.values) usable = usable || v.usable();
    // A NULL result that comes as late as the library's timeout is the timeout;
    // one that comes earlier is a reply without values.
    const bool timed_out =
        g_reply.values.empty() &&
        monotonic_ms() - started >= int64_t{KELQUERY_TIMEOUT_TICKS} * kel_timer_tick_ms();
    if (settings.json) {
        print_json(query, g_reply, timed_out, {});
    } else {
        print_plain(query, g_reply);
    }
    std::fflush(stdout);
    if (timed_out) {
        std::fprintf(stderr, "kelquery: %s: no reply within %g s\n", printable(query).c_str(),
                     int64_t{KELQUERY_TIMEOUT_TICKS} * kel_timer_tick_ms() / 1000.0);
    } else if (g_reply.values.empty()) {
        std::fprintf(stderr, "kelquery: %s: the reply holds no value\n", printable(query).c_str());
    }
    return usable ? kExitOk : kExitNoValue;
}

}  // namespace

int run_queries(const Settings &settings, char **queries, int count) {
    SignalWatch signals;
    if (const int failed = start_session(&signals); failed != 0) return failed;
    if (QueryAsyncInit(on_reply) != 0) {
        std::fprintf(stderr, "kelquery: cannot attach to the communication layer\n");
        return kExitNotSent;
    }
    // Every query is tried; the worst outcome decides the exit code.
    int result = kExitOk;
    for (int i = 0; i < count && !signals.interrupted(); ++i) {
        const int one = query_once(settings, queries[i], signals);
        if (one > result) result = one;
        if (!flush_stdout("kelquery")) {
            result = std::max(result, kExitNoValue);  // nobody reads the rest
            break;
        }
    }
    QueryAsyncExit(1);
    return signals.interrupted() ? kExitSignalBase + signals.signal() : result;
}

}  // namespace kel::tools
