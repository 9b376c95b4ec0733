// kelquery --watch: the queries of a table file refreshed by the refresh core
// every interval. On a terminal the table is redrawn in place with a status
// column, changed entries highlighted and stale values dimmed; elsewhere each
// run is printed as lines or as JSON.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "kelhost.h"
#include "refresh.h"
#include "toolkit.h"

namespace kel::tools {
namespace {

enum class Style { kScreen, kLines, kJson };

// The screen view needs a terminal that takes escapes.
bool escapes_wanted() {
    if (!isatty(STDOUT_FILENO)) return false;
    const char *no_color = std::getenv("NO_COLOR");
    if (no_color != nullptr && *no_color != '\0') return false;
    const char *term = std::getenv("TERM");
    return term == nullptr || std::strcmp(term, "dumb") != 0;
}

std::string counts(const RunInfo &run) {
    return std::to_string(run.ok) + " ok, " + std::to_string(run.failed) + " failed";
}

std::string padded(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

void show_screen(const Settings &settings, const char *path, const TableRefresh &table) {
    const RunInfo &run = table.last_run();
    std::size_t width = 0;
    std::vector<std::string> labels;
    for (const EntryState &e : table.entries()) {
        labels.push_back(printable(e.label));
        width = std::max(width, labels.back().size());
    }
    char interval[32];
    std::snprintf(interval, sizeof interval, "%g", settings.interval);
    std::string out = "\033[H\033[2J";  // home, clear screen
    out += "Every " + std::string(interval) + "s: " + printable(path) + "    run " +
           std::to_string(run.number) + " at " + format_local(run.started_wall_ms) + "    " +
           counts(run) + "\n\n";
    constexpr std::size_t kStatusWidth = 8;  // "not-sent", "no-value"
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const EntryState &e = table.entries()[i];
        std::string value = e.has_value ? printable(e.value) : "-";
        // A value not from this run stays visible, dimmed; changed ones in reverse video.
        if (e.changed) {
            value = "\033[7m" + value + "\033[0m";
        } else if (e.stale() && e.has_value) {
            value = "\033[2m" + value + "\033[0m";
        }
        std::string line = padded(labels[i], width + 2);
        const std::string status = status_name(e.status);
        line += e.status == Status::kOk ? padded(status, kStatusWidth + 2)
                                        : "\033[1m" + padded(status, kStatusWidth) + "\033[0m  ";
        line += value;
        if (e.status != Status::kOk) line += "  \033[2m(" + printable(e.error) + ")\033[0m";
        out += line + "\n";
    }
    std::fputs(out.c_str(), stdout);
}

// LABEL<TAB>VALUE<TAB>STATUS, then a tab and "*" when the value changed or the
// reason when the status is not ok.
void show_lines(const TableRefresh &table) {
    const RunInfo &run = table.last_run();
    std::string out = "# run " + std::to_string(run.number) + " at " +
                      format_utc(run.started_wall_ms) + "  " + counts(run) + "\n";
    for (const EntryState &e : table.entries()) {
        out += printable(e.label) + "\t" + (e.has_value ? printable(e.value) : "-") + "\t" +
               status_name(e.status);
        if (e.status != Status::kOk) {
            out += "\t" + printable(e.error);
        } else if (e.changed) {
            out += "\t*";
        }
        out += '\n';
    }
    std::fputs(out.c_str(), stdout);
}

void show_json(const TableRefresh &table) {
    std::string out;
    append_run_json(&out, table);
    out += '\n';
    std::fputs(out.c_str(), stdout);
}

// Runs the loop until done holds, deadline (monotonic ms, -1: none) passed or
// a signal came. false when the loop failed.
template <typename Done>
bool run_loop(const Done &done, int64_t deadline, const SignalWatch &signals) {
    while (!done() && !signals.interrupted()) {
        int wait = -1;
        if (deadline >= 0) {
            const int64_t now = monotonic_ms();
            if (now >= deadline) break;
            wait = static_cast<int>(std::min<int64_t>(deadline - now, 1 << 30));
        }
        const int ran = kel_loop_run_once(wait);
        if (ran < 0 && ran != -EINTR) {
            std::fprintf(stderr, "kelquery: event loop: %s\n", std::strerror(-ran));
            return false;
        }
    }
    return true;
}

}  // namespace

int run_watch(const Settings &settings, const char *path) {
    std::vector<TableEntry> entries;
    std::string error;
    if (!read_table(path, &entries, &error)) {
        std::fprintf(stderr, "kelquery: %s\n", error.c_str());
        return kExitUsage;
    }
    SignalWatch signals;
    if (const int failed = start_session(&signals); failed != 0) return failed;
    if (queries_open(&error) != 0) {
        std::fprintf(stderr, "kelquery: %s\n", error.c_str());
        return kExitNotSent;
    }
    const QueriesCloser closer;

    const Style style = settings.json                         ? Style::kJson
                        : !settings.plain && escapes_wanted() ? Style::kScreen
                                                              : Style::kLines;
    const int64_t interval_ms = std::llround(settings.interval * 1000);
    TableRefresh table(entries);
    int result = kExitOk;
    bool loop_ok = true;
    bool output_lost = false;
    for (uint64_t number = 1; settings.count == 0 || number <= settings.count; ++number) {
        const int64_t started = monotonic_ms();
        bool run_done = false;
        table.start([&run_done](const TableRefresh &) { run_done = true; });
        if (!(loop_ok = run_loop([&] { return run_done; }, -1, signals)) || signals.interrupted())
            break;

        switch (style) {
            case Style::kScreen:
                show_screen(settings, path, table);
                break;
            case Style::kLines:
                show_lines(table);
                break;
            case Style::kJson:
                show_json(table);
                break;
        }
        if (!flush_stdout("kelquery")) {
            output_lost = true;
            break;
        }
        // Queries that fail for want of this process's own resources (memory,
        // file descriptors for the socket or the timeout) would fail alike in
        // every later run: the watch ends here instead of going on without them.
        bool starved = false;
        for (const EntryState &e : table.entries()) {
            if (e.status != Status::kNotSent) continue;
            result = kExitNotSent;
            starved = starved || e.send_result == -1 || e.send_result == -ENOMEM ||
                      e.send_result == -EMFILE || e.send_result == -ENFILE;
        }
        if (starved) {
            std::fprintf(stderr,
                         "kelquery: queries cannot be sent (out of memory or file descriptors); "
                         "stopping\n");
            break;
        }
        if (settings.count != 0 && number == settings.count) break;
        if (!(loop_ok = run_loop([] { return false; }, started + interval_ms, signals)) ||
            signals.interrupted())
            break;
    }
    if (signals.interrupted()) return kExitSignalBase + signals.signal();
    if (!loop_ok) return kExitNotSent;
    return output_lost ? std::max(result, kExitNoValue) : result;
}

}  // namespace kel::tools
