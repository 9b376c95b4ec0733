// kelbench: round trips, table refresh, bulk replies, threads and allocations
// of kelquery on the host platform, each figure a ratio to a bare AF_UNIX
// datagram ping-pong measured in the same run, in alternating rounds.

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bare.h"
#include "bench.h"
#include "kel.h"
#include "monitor_sink.h"
#include "peers.h"
#include "rounds.h"

namespace kel::bench {

namespace {

// Runs the benchmark from command line to report. The options select comparisons, each a list of
// contenders under one workload; every contender is run in alternating rounds, and the stored
// results become medians, per-round ratios and targets, printed as a table and written as JSON.
// Contender order carries meaning throughout: index 0 is the baseline, 1 is kelquery and peers
// come later. The service child must be up before the first round and stay up until the memory
// probe is done. main() also sends the program's helper processes to their own entry points.
struct Options {
    int rounds = 7;
    int round_ms = 400;
    bool peers = false;
    bool short_run = false;
    bool kel_only = false;  // for profilers: no baseline, no peers
    bool monitor = false;   // rt: also kelquery with a traffic monitor attached
    std::string json = "kelbench.json";
    std::string only;  // comma-separated groups; empty: all
};

[[noreturn]] void usage(int code) {
    // Requested help goes to stdout; after a bad command line the same text goes to stderr, so it
    // does not mix with piped output.
    std::FILE *out = code == 0 ? stdout : stderr;
    std::fprintf(out,
                 "usage: kelbench [--short] [--peers] [--rounds N] [--round-ms MS]\n"
                 "                [--json FILE] [--only GROUPS] [--monitor]\n"
                 "Measures kelquery against a bare AF_UNIX datagram ping-pong in the same\n"
                 "run, in alternating rounds, and prints the median of each ratio.\n"
                 "  --short       a few seconds: 3 short rounds, to check the bench runs\n"
                 "  --peers       also sd-bus (private dbus-daemon, direct) and ZeroMQ\n"
                 "  --rounds N    rounds per contender (default 7, at least 5 for figures)\n"
                 "  --round-ms MS length of one round (default 400)\n"
                 "  --json FILE   where to write every round (default kelbench.json)\n"
                 "  --only GROUPS comma list of rt,table,bulk,threads; bulk10 ... bulk1000000\n"
                 "                for one reply size\n"
                 "  --kel-only    run kelquery alone, for a profiler (ratios mean nothing)\n"
                 "  --monitor     rt: also kelquery with a traffic monitor attached\n");
    std::exit(code);
}

Options parse(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the following argument by advancing the loop's own index, so it must be called
        // once per option. An option at the end of the line without its value exits with code 2.
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) usage(2);
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            usage(0);
        } else if (a == "--short") {
            // Options apply from left to right: --short --rounds 5 runs 5 rounds of 30 ms, while
            // --rounds 5 --short runs 3.
            o.short_run = true;
            o.rounds = 3;
            o.round_ms = 30;
        } else if (a == "--peers") {
            o.peers = true;
        } else if (a == "--monitor") {
            o.monitor = true;
        } else if (a == "--kel-only") {
            o.kel_only = true;
        } else if (a == "--rounds") {
            o.rounds = std::atoi(value());
        } else if (a == "--round-ms") {
            o.round_ms = std::atoi(value());
        } else if (a == "--json") {
            o.json = value();
        } else if (a == "--only") {
            o.only = value();
        } else {
            std::fprintf(stderr, "kelbench: unknown option %s\n", a.c_str());
            usage(2);
        }
    }
    // atoi turns text that is not a number into 0, so such arguments are refused here along with
    // zero and negative ones.
    if (o.rounds < 1 || o.round_ms < 1) usage(2);
    return o;
}

bool wanted(const Options &o, const char *group) {
    if (o.only.empty()) return true;
    std::stringstream list(o.only);
    std::string item;
    // Items must match whole: bulk10 does not select bulk1000, and a blank after a comma becomes
    // part of the item and prevents a match.
    while (std::getline(list, item, ','))
        if (item == group) return true;
    return false;
}

// Takes its own copy because it sorts. An even count averages the middle two, so 4, 1, 3, 2 gives
// 2.5; an empty list gives NAN, which later prints as null.
double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- contenders and comparisons ----

struct Contender {
    std::string name;
    // Makes one worker for a given index; run_round receives it anew for each round.
    WorkerFn make;
    // Entry i belongs to round i for every contender of a comparison. ratio() pairs results by
    // this index.
    std::vector<RoundResult> rounds;
    bool reference = false;  // a second baseline, not a peer kelquery must beat
};

struct Comparison {
    std::string group;
    std::string name;
    std::string unit;   // of the rate: "rt/s", "entries/s", "values/s"
    double per_op = 1;  // units per operation (values per round trip for bulk)
    int threads = 1;
    std::vector<Contender> contenders;  // [0] is the baseline, [1] kelquery

    // For bulk 1000, 50 round trips in 0.5 s give 50 * 1000 / 0.5 = 100000 values/s.
    double rate(const RoundResult &r) const { return r.ops * per_op / r.wall_s; }
    // Charges client and service together, so work moved from one process to the other does not
    // look like a saving. The result is per operation as the worker counts it, and per_op is not
    // applied: for bulk that is a whole reply, for the kelquery table one entry.
    double cpu_per_op(const RoundResult &r) const {
        return (r.client_cpu_s + r.service_cpu_s) / r.ops;
    }
    // Median over rounds of contender c's figure divided by contender base's
    // (the baseline by default) in the same round.
    double ratio(std::size_t c, bool cpu, std::size_t base = 0) const {
        // Dividing within each round first cancels slowdowns that hit both sides. Rates of 90, 50,
        // 95 against 100, 50, 100 give 0.90, 1.00, 0.95 and so a median of 0.95; dividing the two
        // medians would give 0.90.
        std::vector<double> ratios;
        for (std::size_t i = 0; i < contenders[base].rounds.size(); ++i) {
            const RoundResult &b = contenders[base].rounds[i], &x = contenders[c].rounds[i];
            ratios.push_back(cpu ? cpu_per_op(x) / cpu_per_op(b) : rate(x) / rate(b));
        }
        return median(ratios);
    }
    // Takes a plain function pointer, so the lambdas passed in cannot capture; the comparison is
    // handed to them as an argument because rate() needs its per_op.
    double median_of(std::size_t c, double (*f)(const Comparison &, const RoundResult &)) const {
        std::vector<double> v;
        for (const RoundResult &r : contenders[c].rounds) v.push_back(f(*this, r));
        return median(v);
    }
    double median_rate(std::size_t c) const {
        return median_of(c, [](const Comparison &k, const RoundResult &r) { return k.rate(r); });
    }
    double median_cpu(std::size_t c) const {
        return median_of(c,
                         [](const Comparison &k, const RoundResult &r) { return k.cpu_per_op(r); });
    }
    // The member pointer picks which RoundResult counter to divide by the operations, so one
    // function serves the client and service figures for both allocators.
    double median_per_query(std::size_t c, double RoundResult::*field) const {
        std::vector<double> v;
        for (const RoundResult &r : contenders[c].rounds) v.push_back(r.*field / r.ops);
        return median(v);
    }
};

void run_comparison(Comparison &k, const Options &o, const Service &service,
                    const std::vector<pid_t> &service_pids) {
    // Milliseconds to nanoseconds, widened before multiplying: 400 ms is 400000000 ns, and 3000 ms
    // would already overflow a 32-bit int.
    const std::int64_t duration = static_cast<std::int64_t>(o.round_ms) * 1000000;
    std::fprintf(stderr, "  %-22s", k.name.c_str());
    for (int round = 0; round < o.rounds; ++round) {
        // Alternate the order so that drift of the machine hits every contender alike.
        std::vector<std::size_t> order(k.contenders.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Three contenders run as 0, 1, 2 and then as 2, 1, 0. Results are appended to the
        // contender itself, so the running order does not disturb the pairing by round.
        if (round % 2 == 1) std::reverse(order.begin(), order.end());
        for (std::size_t c : order)
            k.contenders[c].rounds.push_back(
                run_round(k.contenders[c].make, k.threads, duration, service, service_pids));
        // Progress goes to stderr, one dot per finished round, which leaves stdout to the report.
        std::fputc('.', stderr);
    }
    std::fputc('\n', stderr);
}

// ---- machine ----

struct Machine {
    std::string cpu;
    long cores = 0;
    std::string kernel;
};

Machine read_machine() {
    Machine m;
    std::ifstream info("/proc/cpuinfo");
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("model name", 0) == 0) {
            const std::size_t colon = line.find(':');
            // Skips the colon and the blank after it to leave just the model text.
            if (colon != std::string::npos) m.cpu = line.substr(colon + 2);
            // The line repeats for each processor, and the first one is enough.
            break;
        }
    }
    m.cores = sysconf(_SC_NPROCESSORS_ONLN);
    utsname u{};
    // If uname fails the kernel text stays empty; the report goes on without it.
    if (uname(&u) == 0) m.kernel = std::string(u.sysname) + " " + u.release + " " + u.machine;
    return m;
}

// ---- output ----

std::string json_escape(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

std::string num(double v) {
    // JSON has no notation for NAN or infinity. A round without operations can lead to such a
    // figure, and the printed table shows the same null.
    if (!std::isfinite(v)) return "null";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

std::string human(double v) {
    char buf[32];
    // Scaled for reading only: 1234567 prints as 1.23M and 45678 as 45.7k. The JSON output uses
    // num() instead.
    if (v >= 1e6) {
        std::snprintf(buf, sizeof buf, "%.2fM", v / 1e6);
    } else if (v >= 1e3) {
        std::snprintf(buf, sizeof buf, "%.1fk", v / 1e3);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f", v);
    }
    return buf;
}

struct Target {
    std::string what;
    double figure;
    std::string bound;  // ">= 0.90" or "<= 1.15" or "== 0"
    // Decided from the unrounded figure, which may look equal to the bound once printed.
    bool met;
};

Target at_least(const std::string &what, double figure, double bound) {
    char b[16];
    std::snprintf(b, sizeof b, ">= %.2f", bound);
    // The bound is inclusive: 0.97 meets 0.97 and 0.9651 does not. A NAN figure compares false, so
    // a target that could not be measured counts as missed.
    return {what, figure, b, figure >= bound};
}

Target at_most(const std::string &what, double figure, double bound) {
    char b[16];
    std::snprintf(b, sizeof b, "<= %.2f", bound);
    // With a bound of 0, as the allocation targets use, any positive median misses. NAN misses
    // here too.
    return {what, figure, b, figure <= bound};
}

void print_table(const std::vector<Comparison> &all, const std::vector<Target> &targets,
                 const Machine &m, const Options &o, double rss_per_value) {
    std::printf("kelbench: %s, %ld cores, %s; %d rounds of %d ms per contender%s\n", m.cpu.c_str(),
                m.cores, m.kernel.c_str(), o.rounds, o.round_ms,
                o.short_run ? " (short run: figures not meaningful)" : "");
    std::printf("Ratios are medians of per-round ratios to the bare datagram baseline.\n\n");
    std::printf("%-24s %-18s %14s %12s %8s %12s %8s\n", "workload", "contender", "rate", "unit",
                "ratio", "CPU/op", "ratio");
    for (const Comparison &k : all) {
        for (std::size_t c = 0; c < k.contenders.size(); ++c) {
            // Seconds to microseconds, the unit of the CPU column.
            const double cpu_us = k.median_cpu(c) * 1e6;
            char cpu[32];
            std::snprintf(cpu, sizeof cpu, "%.2f us", cpu_us);
            // The workload's name stands only on its first row. That row is the baseline, whose
            // ratios to itself are printed as a plain 1 instead of being computed.
            std::printf("%-24s %-18s %14s %12s %8s %12s %8s\n", c == 0 ? k.name.c_str() : "",
                        k.contenders[c].name.c_str(), human(k.median_rate(c)).c_str(),
                        k.unit.c_str(), c == 0 ? "1" : num(k.ratio(c, false)).c_str(), cpu,
                        c == 0 ? "1" : num(k.ratio(c, true)).c_str());
        }
    }
    std::printf("\nAllocations per query in steady state (counted, kelquery):\n");
    std::printf("%-24s %14s %14s %14s %14s\n", "workload", "client malloc", "client slab",
                "service malloc", "service slab");
    for (const Comparison &k : all) {
        // Of the thread counts, only the single-threaded comparison appears in the allocation
        // table.
        if (k.group == "threads" && k.threads != 1) continue;
        // Contender 1 is read without a name check, so kelquery has to be the second one added to
        // every comparison.
        std::printf("%-24s %14s %14s %14s %14s\n", k.name.c_str(),
                    num(k.median_per_query(1, &RoundResult::client_mallocs)).c_str(),
                    num(k.median_per_query(1, &RoundResult::client_slab)).c_str(),
                    num(k.median_per_query(1, &RoundResult::service_mallocs)).c_str(),
                    num(k.median_per_query(1, &RoundResult::service_slab)).c_str());
    }
    // NAN stands for a probe that was not run or that failed; the line is then left out, whereas
    // the JSON file keeps the key with null.
    if (std::isfinite(rss_per_value))
        std::printf("\nClient peak RSS for one reply of %d values: %.1f bytes per value\n",
                    plan_values(kPlanBulk1M), rss_per_value);
    if (!targets.empty()) {
        std::printf("\nTargets:\n");
        for (const Target &t : targets)
            std::printf("  %-52s %10s  %-8s %s\n", t.what.c_str(), num(t.figure).c_str(),
                        t.bound.c_str(), t.met ? "met" : "MISSED");
    }
}

void write_json(const std::string &path, const std::vector<Comparison> &all,
                const std::vector<Target> &targets, const Machine &m, const Options &o,
                double rss_per_value) {
    std::ofstream out(path);
    // The file is opened only after all rounds have run, so a path that cannot be written ends the
    // program after the table was printed.
    if (!out) die("cannot write the JSON file", errno);
    out << "{\n  \"machine\": {\"cpu\": \"" << json_escape(m.cpu) << "\", \"cores\": " << m.cores
        << ", \"kernel\": \"" << json_escape(m.kernel) << "\"},\n";
    out << "  \"config\": {\"rounds\": " << o.rounds << ", \"round_ms\": " << o.round_ms
        << ", \"short\": " << (o.short_run ? "true" : "false") << "},\n";
    out << "  \"client_peak_rss_bytes_per_value\": " << num(rss_per_value) << ",\n";
    out << "  \"comparisons\": [\n";
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Comparison &k = all[i];
        out << "    {\"name\": \"" << json_escape(k.name) << "\", \"group\": \"" << k.group
            << "\", \"unit\": \"" << k.unit << "\", \"threads\": " << k.threads
            << ", \"contenders\": [\n";
        // Medians and allocation figures are written for every contender here, not just for
        // kelquery as in the printed table.
        for (std::size_t c = 0; c < k.contenders.size(); ++c) {
            const Contender &x = k.contenders[c];
            out << "      {\"name\": \"" << json_escape(x.name)
                << "\", \"median_rate\": " << num(k.median_rate(c))
                << ", \"median_cpu_s_per_op\": " << num(k.median_cpu(c))
                << ", \"ratio_rate\": " << num(k.ratio(c, false))
                << ", \"ratio_cpu\": " << num(k.ratio(c, true)) << ", \"client_mallocs_per_op\": "
                << num(k.median_per_query(c, &RoundResult::client_mallocs))
                << ", \"client_slab_per_op\": "
                << num(k.median_per_query(c, &RoundResult::client_slab))
                << ", \"service_mallocs_per_op\": "
                << num(k.median_per_query(c, &RoundResult::service_mallocs))
                << ", \"service_slab_per_op\": "
                << num(k.median_per_query(c, &RoundResult::service_slab)) << ", \"rounds\": [";
            for (std::size_t r = 0; r < x.rounds.size(); ++r) {
                const RoundResult &q = x.rounds[r];
                // The separator goes before each element but the first; the outer lists put theirs
                // after each element but the last. Either way no comma trails, which JSON would
                // reject.
                out << (r ? ", " : "") << "{\"wall_s\": " << num(q.wall_s)
                    << ", \"ops\": " << num(q.ops) << ", \"client_cpu_s\": " << num(q.client_cpu_s)
                    << ", \"service_cpu_s\": " << num(q.service_cpu_s) << "}";
            }
            out << "]}" << (c + 1 < k.contenders.size() ? "," : "") << "\n";
        }
        out << "    ]}" << (i + 1 < all.size() ? "," : "") << "\n";
    }
    out << "  ],\n  \"targets\": [\n";
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const Target &t = targets[i];
        out << "    {\"what\": \"" << json_escape(t.what) << "\", \"figure\": " << num(t.figure)
            << ", \"bound\": \"" << t.bound << "\", \"met\": " << (t.met ? "true" : "false") << "}"
            << (i + 1 < targets.size() ? "," : "") << "\n";
    }
    out << "  ]\n}\n";
}

const Comparison *find(const std::vector<Comparison> &all, const std::string &name) {
    // The result points into the list, so it is valid only while the list is not changed. A null
    // result means --only left the workload out, and evaluate() then skips its targets.
    for (const Comparison &k : all)
        if (k.name == name) return &k;
    return nullptr;
}

// Index of the contender called name in k, or 0 (the baseline) when there is none.
std::size_t contender(const Comparison &k, const char *name) {
    // The baseline's index can double as the answer for a missing name because callers only look
    // for peers, which never stand at 0.
    for (std::size_t c = 0; c < k.contenders.size(); ++c)
        if (k.contenders[c].name == name) return c;
    return 0;
}

std::vector<Target> evaluate(const std::vector<Comparison> &all, double rss_per_value) {
    // Targets are collected only for comparisons that ran, so a run narrowed by --only yields a
    // shorter list, not missed entries. The names looked up here must match those bench_main gives
    // its comparisons, or a target silently disappears.
    std::vector<Target> t;
    if (const Comparison *k = find(all, "round trip")) {
        t.push_back(at_least("round trip: rate / bare", k->ratio(1, false), 0.97));
        t.push_back(at_most("round trip: CPU per round trip / bare", k->ratio(1, true), 1.05));
    }
    if (const Comparison *k = find(all, "table refresh"))
        t.push_back(
            at_least("table refresh: entries/s / bare round trips/s", k->ratio(1, false), 0.97));
    if (const Comparison *k = find(all, "bulk 1000"))
        t.push_back(at_least("bulk 1000: values/s / bare, walking", k->ratio(1, false), 0.95));
    for (const char *name : {"bulk 100000", "bulk 1000000"})
        if (const Comparison *k = find(all, name))
            t.push_back(at_least(std::string(name) + ": values/s / bare, walking",
                                 k->ratio(1, false), 0.60));
    if (const Comparison *k = find(all, "bulk 1000000")) {
        // The ratio puts ZeroMQ over kelquery, base 1, and is then inverted: if ZeroMQ reaches 0.5
        // of kelquery's rate, the figure is 1 / 0.5 = 2, which meets 1.5. For CPU the direction
        // flips, so there the inverted figure must stay small.
        if (const std::size_t z = contender(*k, "ZeroMQ ipc"); z != 0) {
            t.push_back(
                at_least("bulk 1000000: kelquery rate / ZeroMQ", 1 / k->ratio(z, false, 1), 1.5));
            t.push_back(
                at_most("bulk 1000000: kelquery CPU / ZeroMQ", 1 / k->ratio(z, true, 1), 0.6));
        }
    }
    for (const Comparison &k : all) {
        if (k.group != "threads") continue;
        // The same inversion for each thread count. Without the peer the index is 0 and no target
        // is added.
        if (const std::size_t d = contender(k, "sd-bus (direct)"); d != 0)
            t.push_back(at_least(k.name + ": kelquery rate / sd-bus (direct)",
                                 1 / k.ratio(d, false, 1), 1.15));
    }
    if (const Comparison *k = find(all, "threads 8"))
        t.push_back(at_least("threads 8: rate / 8 bare pairs", k->ratio(1, false), 0.95));
    // A probe growth of 40000 kB is 40.96 bytes per value and just meets this bound.
    if (std::isfinite(rss_per_value))
        t.push_back(
            at_most("client peak RSS per value, 1000000 values (bytes)", rss_per_value, 41));
    for (const Comparison &k : all) {
        // The allocation targets leave out the thread comparisons and cover the other workloads,
        // each judged by its median round.
        if (k.group == "threads") continue;
        t.push_back(at_most(k.name + ": client libc mallocs per query",
                            k.median_per_query(1, &RoundResult::client_mallocs), 0));
        t.push_back(at_most(k.name + ": service libc mallocs per query",
                            k.median_per_query(1, &RoundResult::service_mallocs), 0));
    }
    // Every peer slower than kelquery on every workload, round by round.
    for (const Comparison &k : all)
        for (std::size_t c = 2; c < k.contenders.size(); ++c)
            if (!k.contenders[c].reference)
                t.push_back(at_most(k.name + ": " + k.contenders[c].name + " rate / kelquery",
                                    k.ratio(c, false, 1), 1.0));
    return t;
}

int bench_main(int argc, char **argv) {
    const Options o = parse(argc, argv);
    const Machine machine = read_machine();
    std::vector<Peer> peers;
    std::vector<pid_t> service_pids;
    // A writable array and not a pointer to a literal, because mkdtemp puts the generated name in
    // place of the X characters.
    char dir_pattern[] = "/tmp/kelbench-peers-XXXXXX";
    std::string peer_dir;
    if (o.peers) {
        peers = peers_available();
        // Asking for peers in a build that has none is an error, so the report cannot quietly lack
        // them.
        if (peers.empty()) die("this build has no peers (run bench/peers.sh)", 0);
        if (mkdtemp(dir_pattern) == nullptr) die("mkdtemp", errno);
        peer_dir = dir_pattern;
        service_pids = start_peer_daemons(peer_dir);
    }
    Service service = start_service(argv[0], o.peers);
    // The list handed to every run_round call holds the peer daemons, if there are any, and the
    // service child.
    service_pids.push_back(service.pid);

    // Without --peers the list is empty and this adds nothing. It has to be called after the
    // baseline and kelquery are in place, so that peers start at index 2 or later.
    auto add_peers = [&](Comparison &k, int plan, bool table) {
        for (const Peer &p : peers) k.contenders.push_back({p.name, p.client(plan, table), {}});
    };
    std::vector<Comparison> all;
    // Under --kel-only the baseline's place is taken by kelquery too, so that a
    // profile of the run shows kelquery alone.
    auto baseline = [&](int plan, bool walk) {
        return o.kel_only ? kel_client(plan) : bare_client(service.bare_dir, plan, walk);
    };
    if (wanted(o, "rt")) {
        Comparison k{"rt", "round trip", "rt/s", 1, 1, {}};
        // The plain client is enough as a baseline here, since a reply holds a single short value.
        // Bulk comparisons use the walking one.
        k.contenders.push_back({"bare datagram", baseline(kPlanShort, false), {}});
        k.contenders.push_back({"kelquery", kel_client(kPlanShort), {}});
        // The trailing true marks this contender as a reference. Without it evaluate() would
        // demand that kelquery with a monitor be no faster than kelquery without one.
        if (o.monitor)
            k.contenders.push_back({"kelquery, monitor attached",
                                    with_monitor(kel_client(kPlanShort), argv[0]),
                                    {},
                                    true});
        add_peers(k, kPlanShort, false);
        all.push_back(std::move(k));
    }
    if (wanted(o, "table")) {
        Comparison k{"table", "table refresh", "entries/s", 1, 1, {}};
        // One table entry is set against one bare round trip: both sides count 1 per operation, so
        // entries/s and round trips/s divide directly.
        k.contenders.push_back({"bare datagram", baseline(kPlanShort, false), {}});
        k.contenders.push_back({"kelquery", kel_table(), {}});
        add_peers(k, kPlanShort, true);
        all.push_back(std::move(k));
    }
    {
        for (int plan : {kPlanBulk10, kPlanBulk1k, kPlanBulk100k, kPlanBulk1M}) {
            const std::string one = "bulk" + std::to_string(plan_values(plan));
            // The group name bulk selects all four sizes, and a name such as bulk1000 selects one.
            // Naming both still runs a size once.
            if (!wanted(o, "bulk") && !wanted(o, one.c_str())) continue;
            Comparison k{"bulk",     "bulk " + std::to_string(plan_values(plan)),
                         "values/s", static_cast<double>(plan_values(plan)),
                         1,          {}};
            // The baseline walks every value as kelquery's caller does; the
            // plain bare client, which only receives the bytes, stands beside it.
            k.contenders.push_back({"bare, walking", baseline(plan, true), {}});
            k.contenders.push_back({"kelquery", kel_client(plan), {}});
            // Under --kel-only the baseline is already a kelquery client, so a third contender
            // would only repeat it.
            if (!o.kel_only)
                k.contenders.push_back({"bare datagram", baseline(plan, false), {}, true});
            add_peers(k, plan, false);
            all.push_back(std::move(k));
        }
    }
    if (wanted(o, "threads")) {
        // The largest count equals kMaxThreads, the number of endpoints the child opens for each
        // kind; a higher one would have no service to talk to.
        for (int threads : {1, 2, 4, 8}) {
            Comparison k{"threads", "threads " + std::to_string(threads), "rt/s", 1, threads, {}};
            k.contenders.push_back({"bare datagram", baseline(kPlanShort, false), {}});
            k.contenders.push_back({"kelquery", kel_client(kPlanShort), {}});
            add_peers(k, kPlanShort, false);
            all.push_back(std::move(k));
        }
    }

    std::fprintf(stderr, "kelbench: %d rounds of %d ms per contender\n", o.rounds, o.round_ms);
    // Every comparison is assembled before the first round starts, so one workload finishes all
    // its rounds before the next begins.
    for (Comparison &k : all) run_comparison(k, o, service, service_pids);
    double rss_per_value = NAN;
    // The probe process queries endpoint 0 of the same child, so this has to happen before
    // stop_service. It runs outside the timed rounds and does not affect their figures.
    if (!o.kel_only && (wanted(o, "bulk") || wanted(o, "bulk1000000")))
        rss_per_value = client_peak_rss_per_value(kPlanBulk1M);
    stop_service(service);
    if (o.peers) {
        // The daemons are stopped before their directory is removed, so that they do not lose
        // files they still use.
        stop_peer_daemons();
        std::error_code ignored;
        // The error_code overload reports failure without throwing, so a leftover file in /tmp
        // does not cost the finished measurements.
        std::filesystem::remove_all(peer_dir, ignored);
    }

    // Evaluated once and passed to both outputs, so the table and the JSON file agree on what was
    // met.
    const std::vector<Target> targets = evaluate(all, rss_per_value);
    print_table(all, targets, machine, o, rss_per_value);
    write_json(o.json, all, targets, machine, o, rss_per_value);
    std::printf("\nJSON: %s\n", o.json.c_str());
    // Missed targets show in the report only; the exit status stays 0. A script that wants to act
    // on them has to read the met fields.
    return 0;
}

}  // namespace

}  // namespace kel::bench

int main(int argc, char **argv) {
    // Helper modes are tested before option parsing, since parse() would refuse them as unknown.
    // They count only as the first argument.
    if (argc > 1 && std::strcmp(argv[1], "--monitor-sink") == 0)
        return kel::bench::monitor_sink_main();
    // Drops the program name and the mode word, so serve_main sees just its own arguments.
    if (argc > 1 && std::strcmp(argv[1], "--serve") == 0)
        return kel::bench::serve_main(argc - 2, argv + 2);
    // Needs the plan number as well; without it the call falls through to bench_main, which
    // rejects the option and prints the usage text.
    if (argc > 2 && std::strcmp(argv[1], "--rss-probe") == 0)
        return kel::bench::rss_probe_main(std::atoi(argv[2]));
    return kel::bench::bench_main(argc, argv);
}
