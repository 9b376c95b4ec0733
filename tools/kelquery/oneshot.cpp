// One-shot queries: each query goes through the refresh core's queue and its
// reply is printed while the library's list is walked, one pass, so that the
// tool holds no copy of a large reply.

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "cli.h"
#include "kelhost.h"
#include "refresh.h"
#include "toolkit.h"

namespace kel::tools {
namespace {

struct Printer {
    const Settings &settings;
    bool label;  // "QUERY<TAB>" before each value
    bool done = false;
    int code = kExitOk;
};

void message(const Printer &p, std::string_view query, const std::string &text) {
    if (p.settings.quiet) return;
    std::fflush(stdout);  // keeps the two streams in order on one terminal or file
    std::fprintf(stderr, "kelquery: %s: %s\n", printable(query).c_str(), text.c_str());
}

void print_plain(Printer *p, const QueryOutcome &o) {
    const std::string prefix = p->label ? printable(o.query) + "\t" : std::string();
    bool told = false;
    for (const QueryValue *v = o.values; v != nullptr && !std::ferror(stdout); v = v->next) {
        if (v->value_state > 0 && v->content != nullptr) {
            // A value comes from another process: escaped, so that it can neither
            // drive the terminal nor spread over several lines. --json has the bytes.
            const std::string text = printable(v->content);
            std::fwrite(prefix.data(), 1, prefix.size(), stdout);
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fputc('\n', stdout);
        } else {
            // Values without a usable text are the service's way of saying no.
            message(*p, o.query,
                    (v->content != nullptr ? printable(v->content) : std::string("no text")) +
                        " (state " + std::to_string(v->value_state) + ")");
            told = true;
        }
    }
    if (o.status != Status::kOk && !told) message(*p, o.query, o.error);
    // With several queries every query has its line, a failed one too, in the
    // columns of the watch's lines view: QUERY, "-" for no value, status, reason.
    if (p->label && o.status != Status::kOk) {
        const std::string line =
            prefix + "-\t" + status_name(o.status) + "\t" + printable(o.error) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
}

void print_json(Printer *p, const QueryOutcome &o) {
    write_query_json(o, [](std::string_view piece) {
        if (!std::ferror(stdout)) std::fwrite(piece.data(), 1, piece.size(), stdout);
    });
    std::fputc('\n', stdout);
    if (o.status == Status::kTimeout || o.status == Status::kNoValue ||
        o.status == Status::kNotSent)
        message(*p, o.query, o.error);
}

void on_outcome(Printer *p, const QueryOutcome &o) {
    p->done = true;
    p->code = o.status == Status::kOk        ? kExitOk
              : o.status == Status::kNotSent ? kExitNotSent
                                             : kExitNoValue;
    try {
        if (p->settings.json) {
            print_json(p, o);
        } else {
            print_plain(p, o);
        }
    } catch (const std::bad_alloc &) {
        p->code = kExitNoValue;
        std::fflush(stdout);
        std::fprintf(stderr, "kelquery: %.*s: out of memory\n", static_cast<int>(o.query.size()),
                     o.query.data());
    }
    kel_loop_stop();
}

}  // namespace

int run_queries(const Settings &settings, char **queries, int count) {
    SignalWatch signals;
    if (const int failed = start_session(&signals); failed != 0) return failed;
    std::string error;
    if (queries_open(&error) != 0) {
        std::fprintf(stderr, "kelquery: %s\n", error.c_str());
        return kExitNotSent;
    }
    const QueriesCloser closer;
    // Every query is tried; the worst outcome decides the exit code.
    int result = kExitOk;
    Printer printer{settings, count > 1 && !settings.no_label && !settings.quiet};
    for (int i = 0; i < count && !signals.interrupted(); ++i) {
        printer.done = false;
        query_async(queries[i], [&printer](const QueryOutcome &o) { on_outcome(&printer, o); });
        while (!printer.done && !signals.interrupted()) {
            const int ran = kel_loop_run();
            if (ran < 0) {
                std::fprintf(stderr, "kelquery: event loop: %s\n", std::strerror(-ran));
                return kExitNotSent;
            }
        }
        if (printer.done && printer.code > result) result = printer.code;
        if (!flush_stdout("kelquery")) {
            if (result < kExitNoValue) result = kExitNoValue;  // nobody reads the rest
            break;
        }
    }
    return signals.interrupted() ? kExitSignalBase + signals.signal() : result;
}

}  // namespace kel::tools
