// kelquery: sends queries to local services and prints their replies, keeps a
// table of queries refreshed on the screen, lists the endpoints of the runtime
// directory, or waits for a service to answer.

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cli.h"
#include "kelhost.h"
#include "kelquery.h"
#include "toolkit.h"

// The second macro expands its argument before this one turns it into text. Calling this one
// directly with KELQUERY_TIMEOUT_TICKS would put that name into the help text instead of its
// number.
#define KEL_STRINGIFY_(x) #x
#define KEL_STRINGIFY(x) KEL_STRINGIFY_(x)

#ifndef KEL_VERSION
// Used only when the build defines no KEL_VERSION. A definition from the build must be a string
// literal too, since --version prints it with %s.
#define KEL_VERSION "unknown"
#endif

namespace kel::tools {
namespace {

// --timeout sets the tick to a 25th of it; the tick is whole milliseconds.
constexpr double kMinTimeout = KELQUERY_TIMEOUT_TICKS / 1000.0;
// The longest timeout is the largest tick in seconds times the number of ticks. With 25 ticks, the
// 90000 s named in the help stand for a tick of 3600 s.
constexpr double kMaxTimeout = KELQUERY_TIMEOUT_TICKS * (KEL_TIMER_TICK_MAX_MS / 1000.0);
// Seconds that --wait waits in all when no --timeout was given; run() puts it in place of the 0 in
// Settings.
constexpr double kDefaultWait = 10;

// One table feeds both the getopt tables and the option list of --help, so the two cannot drift
// apart. The short letter is also what the switch in run() matches: a new row needs a case there,
// or the option ends in the default branch as a usage error.
constexpr OptionSpec kOptions[] = {
    {"json", no_argument, 'j', nullptr, "print JSON, one object per query or run"},
    {"quiet", no_argument, 'q', nullptr, "values only, no messages: see the exit code"},
    {"no-label", no_argument, 'L', nullptr, "no QUERY<TAB> before values of several queries"},
    {"timeout", required_argument, 't', "SECONDS", "reply timeout (--wait: time to wait)"},
    {"runtime-dir", required_argument, 'R', "DIR", "the endpoints' directory ($KEL_RUNTIME_DIR)"},
    {"watch", no_argument, 'w', nullptr, "refresh the queries of TABLE ('-': stdin)"},
    {"interval", required_argument, 'i', "SECONDS", "time between runs (default 2)"},
    {"count", required_argument, 'n', "N", "stop after N runs (default: on Ctrl-C)"},
    {"plain", no_argument, 'p', nullptr, "print runs as lines, also on a terminal"},
    {"list", no_argument, 'l', nullptr, "list the endpoints, live or stale"},
    {"wait", required_argument, 'W', "SERVICE", "wait until SERVICE answers"},
    {"record", required_argument, 'r', "FILE", "write the replies to FILE for kel-mock"},
    {"monitor", no_argument, 'm', nullptr, "show the traffic of SERVICEs (default: all)"},
    {"help", no_argument, 'h', nullptr, "show this help and exit"},
    {"version", no_argument, 'V', nullptr, "show the version and exit"},
};
constexpr std::size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

// Writes the help in three pieces, with the option list generated from kOptions in the middle.
// Results of the writes are not looked at here; the caller's flush_stdout decides between exit
// codes 0 and 1. The limits 0.025 and 90000 in the text are typed by hand and must follow
// kMinTimeout and kMaxTimeout.
void print_help() {
    std::fputs(
        "Usage: kelquery [--json | --quiet | --no-label] ADDRESSEE:QUERY...\n"
        "       kelquery --watch [--interval SECONDS] [--count N] [--json] TABLE\n"
        "       kelquery --list [--json]\n"
        "       kelquery --wait SERVICE [--timeout SECONDS]\n"
        "       kelquery --record FILE ADDRESSEE:QUERY...\n"
        "       kelquery --record FILE --watch [--interval SECONDS] [--count N] TABLE\n"
        "       kelquery --monitor [--json] [SERVICE...]\n"
        "\n"
        "Sends each query to the service ADDRESSEE and prints the values of its\n"
        "reply, one per line; with several queries each line starts with its\n"
        "query and a tab, and a failed query has a line QUERY, -, status and\n"
        "reason. Control characters, the backslash and bytes that are\n"
        "not UTF-8 are escaped (\\n, \\t, \\\\, \\xHH). --json shows the text as it is;\n"
        "where it is not UTF-8 it also gives the exact bytes as \"content_base64\".\n"
        "An empty query text (\"sysinfo:\") is sent as it is; an empty ADDRESSEE\n"
        "is an error. --timeout sets the timer tick to a " KEL_STRINGIFY(
            KELQUERY_TIMEOUT_TICKS) "th of SECONDS (from\n"
                                    "0.025 to 90000 s, in steps of 0.025 s); with --wait it is the time to\n"
                                    "wait in all, 10 s by default.\n"
        "\n"
        "--watch runs the queries of TABLE (one per line, \"label = query\"\n"
        "allowed, '#' starts a comment) every interval. Each entry shows its\n"
        "status (ok, no-value, error, timeout, not-sent, skipped); a value that\n"
        "is not from this run is kept, marked stale. Once a service timed out\n"
        "or cannot be reached, its other entries are skipped for that run.\n"
        "\n"
        "With --record, writes each reply part by part (values, states and the\n"
        "time before each part) to FILE (\"-\": stdout) as an answer file that\n"
        "kel-mock serves, keyed by the query text after the colon.\n"
        "With --monitor, shows every query and reply part to or from the SERVICEs\n"
        "(globs; all when none is named) as it passes, until Ctrl-C.\n"
        "\n"
        "Options:\n",
        stdout);
    std::fputs(format_option_help(kOptions, kOptionCount).c_str(), stdout);
    std::fputs(
        "\n"
        "Exit status: 0 every query got a value, 1 a reply had no usable value\n"
        "or timed out (--wait: the time ran out), 2 usage error, 3 a query\n"
        "could not be sent (with --watch: in any run), 128 + N when signal N\n"
        "(Ctrl-C: 130) ended it.\n"
        "Environment: KEL_RUNTIME_DIR (the endpoints' directory),\n"
        "KEL_TIMER_TICK_MS (the tick, 1 to " KEL_STRINGIFY(
            KEL_TIMER_TICK_MAX_MS) " ms, default 100: a reply times\n"
                                   "out after " KEL_STRINGIFY(
                                       KELQUERY_TIMEOUT_TICKS) " ticks), NO_COLOR and TERM=dumb (no "
                                                               "escapes).\n",
        stdout);
}

// Builds the message from the two constants, so the range it names is the one that was checked.
// The user's text goes through printable() before it reaches the terminal.
std::string timeout_error(const char *text) {
    char range[64];
    std::snprintf(range, sizeof range, "%g to %g", kMinTimeout, kMaxTimeout);
    return "--timeout wants seconds from " + std::string(range) + ", not '" + printable(text) + "'";
}

// Returns the exit code so that a check can report and leave in one statement. The reason is
// passed as an argument to %s, never as the format, because it may hold user text with a percent
// sign.
int usage_error(const std::string &reason) {
    std::fprintf(stderr, "kelquery: %s\n", reason.c_str());
    return kExitUsage;
}

// Which options each mode takes besides --json, --timeout and --runtime-dir.
struct Given {
    // Kept apart from Settings because a value there can equal its default: "--interval 2" leaves
    // settings.interval as it was, yet must still be refused without --watch.
    bool quiet = false, no_label = false, interval = false, count = false, plain = false;
    // Counts --watch, --list and --wait as they are parsed, so repeating one of them is refused as
    // well. --record and --monitor are not counted, as they have checks of their own.
    int modes = 0;
};

// Works in four steps whose order matters: parse the whole command line, refuse combinations that
// do not fit, put the settings into the environment, then call the one function of the chosen
// mode. The result is the exit code of the process. --help and --version act as soon as they are
// reached, so a bad option before them is reported and one after them is not looked at.
int run(int argc, char **argv) {
    Settings settings;
    Given given;
    const char *runtime_dir = nullptr;
    // Must live as long as the loop, since getopt_long is given pointers into its two members on
    // each call.
    const GetoptTable table = make_getopt_table(kOptions, kOptionCount);
    // Stops getopt_long from printing its own messages; option_error supplies the text in the
    // default branch.
    opterr = 0;
    for (int c;
         (c = getopt_long(argc, argv, table.shorts.c_str(), table.longs.data(), nullptr)) != -1;) {
        switch (c) {
            case 'j':
                settings.json = true;
                break;
            case 'q':
                settings.quiet = given.quiet = true;
                break;
            case 'L':
                settings.no_label = given.no_label = true;
                break;
            case 't':
                // parse_seconds is given the upper limit and the lower one is compared here. As 0
                // lies below kMinTimeout, an explicit 0 is refused, which leaves 0 in Settings
                // free to mean that no timeout was given.
                if (!parse_seconds(optarg, kMaxTimeout, &settings.timeout) ||
                    settings.timeout < kMinTimeout)
                    return usage_error(timeout_error(optarg));
                break;
            case 'r':
                // Keeps a pointer into argv, which lasts as long as the program.
                settings.record = optarg;
                break;
            case 'R':
                if (*optarg == '\0') return usage_error("--runtime-dir wants a directory");
                runtime_dir = optarg;
                break;
            case 'w':
                settings.mode = Mode::kWatch;
                ++given.modes;
                break;
            case 'l':
                settings.mode = Mode::kList;
                ++given.modes;
                break;
            case 'W':
                settings.mode = Mode::kWait;
                // Only stored here; the name is checked in the kWait branch, after the option
                // combinations.
                settings.wait_for = optarg;
                ++given.modes;
                break;
            case 'p':
                settings.plain = given.plain = true;
                break;
            case 'm':
                settings.monitor = true;
                break;
            case 'i':
                // The upper limit is passed to the parser and the lower one is checked here, so
                // 0.01 and 86400 are themselves allowed.
                if (!parse_seconds(optarg, 86400, &settings.interval) || settings.interval < 0.01)
                    return usage_error("--interval wants seconds from 0.01 to 86400, not '" +
                                       printable(optarg) + "'");
                given.interval = true;
                break;
            case 'n': {
                uint64_t n = 0;
                // 0 is refused because Settings uses it for "no limit": accepting "--count 0"
                // would run the watch without end.
                if (!parse_uint(optarg, UINT32_MAX, &n) || n == 0)
                    return usage_error("--count wants a positive whole number, not '" +
                                       printable(optarg) + "'");
                settings.count = n;
                given.count = true;
                break;
            }
            case 'h':
                print_help();
                // Help that could not be written, for instance to a full disk, must not count as
                // success.
                return flush_stdout("kelquery") ? kExitOk : kExitNoValue;
            case 'V':
                std::printf("kelquery %s\n", KEL_VERSION);
                return flush_stdout("kelquery") ? kExitOk : kExitNoValue;
            default:
                // getopt_long reports an unknown option or a missing argument with a character
                // that has no case of its own, so both end here.
                return usage_error(option_error(c, argc, argv));
        }
    }
    // After the loop optind is the index of the first operand, so the operands are the tail of
    // argv and need no copy.
    char **operands = argv + optind;
    const int operand_count = argc - optind;

    // Comes before the other checks because settings.mode holds only the last mode given. With
    // "--list --watch" they would test kWatch alone and miss the conflict.
    if (given.modes > 1) return usage_error("--watch, --list and --wait exclude each other");
    if (settings.mode != Mode::kWatch && (given.interval || given.count || given.plain))
        return usage_error("--interval, --count and --plain go with --watch");
    if (settings.mode != Mode::kQuery && (given.quiet || given.no_label))
        return usage_error("--quiet and --no-label go with one-shot queries");
    if (settings.quiet && settings.json)
        return usage_error("--quiet and --json exclude each other");

    // Settings reach the platform through its environment, before its first use.
    if (runtime_dir != nullptr && setenv("KEL_RUNTIME_DIR", runtime_dir, 1) != 0)
        return usage_error(std::string("--runtime-dir: ") + std::strerror(errno));
    // With --wait the timeout is the whole time to wait and is used by run_wait, so it must not
    // change the tick.
    if (settings.timeout > 0 && settings.mode != Mode::kWait) {
        // For "--timeout 5" and 25 ticks this gives 5000 / 25 = 200 ms. Rounding goes to the
        // nearest whole millisecond: 0.03 s gives 1.2, so a tick of 1 ms and a real timeout of
        // 0.025 s. The range check at parsing keeps the result between 1 and
        // KEL_TIMER_TICK_MAX_MS.
        const long tick = std::lround(settings.timeout * 1000 / KELQUERY_TIMEOUT_TICKS);
        // The last argument makes setenv replace a tick already in the environment, so the option
        // wins over the variable.
        if (setenv("KEL_TIMER_TICK_MS", std::to_string(tick).c_str(), 1) != 0)
            return usage_error(std::string("--timeout: ") + std::strerror(errno));
    }
    // Placed after the setenv, so that a tick from --timeout is already in effect, and before the
    // dispatch, so that a bad setting stops every mode with exit code 2. An empty string means no
    // problem.
    if (const std::string problem = tick_setting_problem(); !problem.empty())
        return usage_error(problem);

    if (settings.record != nullptr && settings.monitor)
        return usage_error("--record and --monitor exclude each other");
    // Recording is no Mode value but a variant of kQuery and kWatch, so it has to branch off
    // before the switch. The operand checks in the switch do not run on this path: run_record gets
    // the operands as they were typed.
    if (settings.record != nullptr) {
        if (settings.mode != Mode::kQuery && settings.mode != Mode::kWatch)
            return usage_error("--record goes with queries or --watch");
        return run_record(settings, operands, operand_count);
    }
    if (settings.monitor) {
        // kQuery is the default, so this test means that none of --watch, --list and --wait was
        // given. The operands are then service patterns, not queries, and must not reach
        // query_problem.
        if (settings.mode != Mode::kQuery || given.quiet || given.no_label)
            return usage_error("--monitor goes with --json and SERVICE names only");
        return run_monitor(settings, operands, operand_count);
    }

    switch (settings.mode) {
        case Mode::kQuery:
            if (operand_count == 0) return usage_error("no query given (see --help)");
            // All queries are checked before the first is sent, so a mistake in the last one does
            // not leave the earlier ones already carried out.
            for (int i = 0; i < operand_count; ++i)
                if (std::string problem = query_problem(operands[i]); !problem.empty())
                    return usage_error(problem);
            return run_queries(settings, operands, operand_count);
        case Mode::kWatch:
            if (operand_count != 1) return usage_error("--watch wants exactly one TABLE file");
            return run_watch(settings, operands[0]);
        case Mode::kList:
            if (operand_count != 0) return usage_error("--list takes no operand");
            return run_list(settings);
        case Mode::kWait:
            if (operand_count != 0) return usage_error("--wait takes one SERVICE, no operand");
            if (std::string problem = name_problem(settings.wait_for); !problem.empty())
                return usage_error(problem);
            // From here on the timeout is above 0, so run_wait has a limit in each case.
            if (settings.timeout == 0) settings.timeout = kDefaultWait;
            return run_wait(settings);
    }
    // Each Mode value returns inside the switch; this line only gives the function a result for a
    // value outside the enum.
    return kExitUsage;
}

}  // namespace

// The caller owns the SignalWatch and passes it in closed. The directory is asked for first, so
// when that fails the signal watch has not been opened. Both failures give exit code 3, and the
// modes return a result other than 0 unchanged.
int start_session(SignalWatch *signals) {
    if (kel_runtime_dir() == nullptr) {
        std::fprintf(stderr, "kelquery: %s\n", kel_runtime_dir_error());
        return kExitNotSent;
    }
    if (const int opened = signals->open(); opened < 0) {
        std::fprintf(stderr, "kelquery: signals: %s\n", std::strerror(-opened));
        return kExitNotSent;
    }
    return 0;
}

}  // namespace kel::tools

int main(int argc, char **argv) {
    // A closed stdout (kelquery ... | head) must end the tool through its own
    // clean-up, which removes its socket, not through SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // The handler matters for the clean-up as well as the message: for an exception nobody
    // catches, C++ does not promise to unwind the stack, and the destructors that release what a
    // mode holds might not run.
    try {
        return kel::tools::run(argc, argv);
    } catch (const std::bad_alloc &) {
        // Whatever the tool held was released on the way out (sockets included).
        std::fputs("kelquery: out of memory\n", stderr);
        return kel::tools::kExitNoValue;
    }
}
