// kelquery --watch: the queries of a table file refreshed with query_webvars
// every interval. On a terminal the table is redrawn in place with changed
// entries highlighted; elsewhere each run is printed as lines or as JSON.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cli.h"
#include "kelhost.h"
#include "kelquery.h"
#include "toolkit.h"

namespace kel::tools {
namespace {

enum class Style { kScreen, kLines, kJson };

bool g_run_done;

void on_run_done() { g_run_done = true; }

std::string format_time(std::time_t when, bool local) {
    std::tm tm{};
    char buf[40];
    if (local) {
        localtime_r(&when, &tm);
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    } else {
        gmtime_r(&when, &tm);
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    }
    return buf;
}

struct Run {
    uint64_t number;
    std::time_t started;
    std::vector<std::string> errors;  // "query: reason" for each query that was not sent
};

void show_screen(const Settings &settings, const char *path, const Run &run,
                 const std::vector<TableEntry> &entries, const std::vector<WebVar> &table) {
    std::size_t width = 0;
    std::vector<std::string> labels;
    for (const TableEntry &e : entries) {
        labels.push_back(printable(e.label));
        width = std::max(width, labels.back().size());
    }
    char interval[32];
    std::snprintf(interval, sizeof interval, "%g", settings.interval);
    std::string out = "\033[H\033[2J";  // home, clear screen
    out += "Every " + std::string(interval) + "s: " + printable(path) + "    run " +
           std::to_string(run.number) + " at " + format_time(run.started, true) + "\n";
    for (const std::string &error : run.errors) out += "\033[1m" + printable(error) + "\033[0m\n";
    out += '\n';
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string value = table[i].value != nullptr ? printable(table[i].value) : "-";
        std::string line = labels[i];
        line.append(width - labels[i].size() + 2, ' ');
        line += value;
        // Reverse video for entries that changed since the last run.
        out += table[i].changed != 0 ? "\033[7m" + line + "\033[0m\n" : line + "\n";
    }
    std::fputs(out.c_str(), stdout);
}

void show_lines(const Run &run, const std::vector<TableEntry> &entries,
                const std::vector<WebVar> &table) {
    std::string out =
        "# run " + std::to_string(run.number) + " at " + format_time(run.started, false) + "\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out += printable(entries[i].label) + "\t";
        out += table[i].value != nullptr ? printable(table[i].value) : "-";
        out += table[i].changed != 0 ? "\t*\n" : "\n";
    }
    std::fputs(out.c_str(), stdout);
}

void show_json(const Run &run, const std::vector<TableEntry> &entries,
               const std::vector<WebVar> &table) {
    std::string out = "{\"run\": " + std::to_string(run.number) + ", \"time\": ";
    append_json_string(&out, format_time(run.started, false));
    if (!run.errors.empty()) {
        std::string errors;
        for (const std::string &error : run.errors) errors += (errors.empty() ? "" : "; ") + error;
        out += ", \"error\": ";
        append_json_string(&out, errors);
    }
    out += ", \"entries\": [";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out += i == 0 ? "{\"label\": " : ", {\"label\": ";
        append_json_string(&out, entries[i].label);
        out += ", \"query\": ";
        append_json_string(&out, entries[i].query);
        out += ", \"value\": ";
        if (table[i].value != nullptr) {
            append_json_string(&out, table[i].value);
        } else {
            out += "null";
        }
        out += table[i].changed != 0 ? ", \"changed\": true}" : ", \"changed\": false}";
    }
    out += "]}\n";
    std::fputs(out.c_str(), stdout);
}

// Runs the loop until the current run has ended or a signal came. false when
// the loop failed.
bool wait_for_run(const SignalWatch &signals) {
    while (!g_run_done && !signals.interrupted()) {
        const int ran = kel_loop_run_once(-1);
        if (ran < 0 && ran != -EINTR) {
            std::fprintf(stderr, "kelquery: event loop: %s\n", std::strerror(-ran));
            return false;
        }
    }
    return true;
}

// Runs the loop until deadline (monotonic ms) or a signal.
bool wait_until(int64_t deadline, const SignalWatch &signals) {
    for (int64_t now = monotonic_ms(); now < deadline && !signals.interrupted();
         now = monotonic_ms()) {
        const int ran = kel_loop_run_once(static_cast<int>(deadline - now));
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

    // The library keeps the table and its query texts by pointer: both stay in
    // place until query_webvars_exit. The last entry, all zero, ends the table.
    std::vector<WebVar> table(entries.size() + 1, WebVar{nullptr, nullptr, 0});
    for (std::size_t i = 0; i < entries.size(); ++i) table[i].query = entries[i].query.c_str();
    // The one-entry table that each query_webvars run is given.
    WebVar single[2] = {{nullptr, nullptr, 0}, {nullptr, nullptr, 0}};

    const Style style = settings.json                              ? Style::kJson
                        : !settings.plain && isatty(STDOUT_FILENO) ? Style::kScreen
                                                                   : Style::kLines;
    const int64_t interval_ms = std::llround(settings.interval * 1000);
    int result = kExitOk;
    bool loop_ok = true;
    bool output_lost = false;
    for (uint64_t number = 1; settings.count == 0 || number <= settings.count; ++number) {
        const int64_t started = monotonic_ms();
        Run run{number, std::time(nullptr), {}};
        // Each entry is a query_webvars run of its own: a run over the whole
        // table would stop at the first query that cannot be sent, without
        // telling which, and leave the entries after it as they were.
        for (std::size_t i = 0; i < entries.size() && loop_ok && !signals.interrupted(); ++i) {
            single[0] = table[i];
            g_run_done = false;
            const int sent = query_webvars(single, on_run_done);
            if (sent < 0) {
                // The entry keeps its value and is shown as it is.
                run.errors.push_back(entries[i].query + ": " +
                                     send_failure_reason(sent, query_addressee(entries[i].query)));
                if (style != Style::kScreen)
                    std::fprintf(stderr, "kelquery: %s\n", run.errors.back().c_str());
                result = kExitNotSent;
                continue;
            }
            loop_ok = wait_for_run(signals);
            // The library released the old value and stored the new one in single[0].
            table[i].value = single[0].value;
            table[i].changed = single[0].changed;
            single[0].value = nullptr;
        }
        if (!loop_ok) break;
        if (signals.interrupted()) break;

        switch (style) {
            case Style::kScreen:
                show_screen(settings, path, run, entries, table);
                break;
            case Style::kLines:
                show_lines(run, entries, table);
                break;
            case Style::kJson:
                show_json(run, entries, table);
                break;
        }
        if (!flush_stdout("kelquery")) {
            output_lost = true;
            break;
        }
        // A mark means "changed since the run before": clear it once it was shown.
        for (WebVar &v : table) v.changed = 0;

        if (settings.count != 0 && number == settings.count) break;
        if (!(loop_ok = wait_until(started + interval_ms, signals)) || signals.interrupted()) break;
    }

    // Ends any run still waiting, then releases the values the library stored.
    query_webvars_exit();
    for (WebVar &v : table) {
        slab_cbcontext_free(v.value, __FILE_NAME__, __LINE__);
        v.value = nullptr;
    }
    if (signals.interrupted()) return kExitSignalBase + signals.signal();
    if (!loop_ok) return kExitNotSent;
    return output_lost ? std::max(result, kExitNoValue) : result;
}

}  // namespace kel::tools
