// kelquery: sends queries to local services and prints their replies, or
// keeps a table of queries refreshed on the screen.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli.h"
#include "kelhost.h"
#include "kelquery.h"
#include "toolkit.h"

#define KEL_STRINGIFY_(x) #x
#define KEL_STRINGIFY(x) KEL_STRINGIFY_(x)

#ifndef KEL_VERSION
#define KEL_VERSION "unknown"
#endif

namespace kel::tools {
namespace {

constexpr OptionSpec kOptions[] = {
    {"json", no_argument, 'j', nullptr, "print JSON, one object per query or run"},
    {"watch", no_argument, 'w', nullptr, "refresh the queries of TABLE, like watch"},
    {"interval", required_argument, 'i', "SECONDS", "time between runs (default 2)"},
    {"count", required_argument, 'n', "N", "stop after N runs (default: on Ctrl-C)"},
    {"plain", no_argument, 'p', nullptr, "print runs as lines, also on a terminal"},
    {"record", required_argument, 'r', "FILE", "write the replies to FILE for kel-mock"},
    {"help", no_argument, 'h', nullptr, "show this help and exit"},
    {"version", no_argument, 'V', nullptr, "show the version and exit"},
};
constexpr std::size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

void print_help() {
    std::fputs(
        "Usage: kelquery [--json] ADDRESSEE:QUERY...\n"
        "       kelquery --watch [--interval SECONDS] [--count N] [--json] TABLE\n"
        "       kelquery --record FILE ADDRESSEE:QUERY...\n"
        "       kelquery --record FILE --watch [--interval SECONDS] [--count N] TABLE\n"
        "\n"
        "Sends each query to the service ADDRESSEE and prints the values of its\n"
        "reply, one per line, with control characters and bytes that are not\n"
        "UTF-8 escaped (\\n, \\t, \\xHH; --json shows them as they are). With\n"
        "--watch, runs the queries of TABLE (one per line, \"label = query\"\n"
        "allowed, '#' starts a comment) every interval and marks the entries\n"
        "that changed since the run before.\n"
        "With --record, writes each reply part by part (values, states and the\n"
        "time before each part) to FILE (\"-\": stdout) as an answer file that\n"
        "kel-mock serves, keyed by the query text after the colon.\n"
        "\n"
        "Options:\n",
        stdout);
    std::fputs(format_option_help(kOptions, kOptionCount).c_str(), stdout);
    std::fputs(
        "\n"
        "Exit status: 0 every query got a value, 1 a reply was empty or timed\n"
        "out, 2 usage error, 3 a query could not be sent (with --watch: in any\n"
        "run), 128 + N when signal N (Ctrl-C: 130) ended it.\n"
        "Sockets live in $KEL_RUNTIME_DIR; $KEL_TIMER_TICK_MS sets the timer tick\n"
        "(a reply times out after " KEL_STRINGIFY(
            KELQUERY_TIMEOUT_TICKS) " ticks, 100 ms each by default).\n",
        stdout);
}

int usage_error(const std::string &reason) {
    std::fprintf(stderr, "kelquery: %s\n", reason.c_str());
    return kExitUsage;
}

int run(int argc, char **argv) {
    Settings settings;
    bool interval_given = false, count_given = false;
    const GetoptTable table = make_getopt_table(kOptions, kOptionCount);
    opterr = 0;
    for (int c;
         (c = getopt_long(argc, argv, table.shorts.c_str(), table.longs.data(), nullptr)) != -1;) {
        switch (c) {
            case 'j':
                settings.json = true;
                break;
            case 'w':
                settings.watch = true;
                break;
            case 'p':
                settings.plain = true;
                break;
            case 'r':
                settings.record = optarg;
                break;
            case 'i':
                if (!parse_seconds(optarg, 86400, &settings.interval) || settings.interval < 0.01)
                    return usage_error("--interval wants seconds from 0.01 to 86400, not '" +
                                       printable(optarg) + "'");
                interval_given = true;
                break;
            case 'n': {
                uint64_t n = 0;
                if (!parse_uint(optarg, UINT32_MAX, &n) || n == 0)
                    return usage_error("--count wants a positive whole number, not '" +
                                       printable(optarg) + "'");
                settings.count = n;
                count_given = true;
                break;
            }
            case 'h':
                print_help();
                return flush_stdout("kelquery") ? kExitOk : kExitNoValue;
            case 'V':
                std::printf("kelquery %s\n", KEL_VERSION);
                return flush_stdout("kelquery") ? kExitOk : kExitNoValue;
            default:
                return usage_error(option_error(c, argc, argv));
        }
    }
    char **operands = argv + optind;
    const int operand_count = argc - optind;
    if (settings.record != nullptr) return run_record(settings, operands, operand_count);

    if (!settings.watch) {
        if (interval_given || count_given || settings.plain)
            return usage_error("--interval, --count and --plain go with --watch");
        if (operand_count == 0) return usage_error("no query given (see --help)");
        for (int i = 0; i < operand_count; ++i)
            if (std::string problem = query_problem(operands[i]); !problem.empty())
                return usage_error(problem);
        return run_queries(settings, operands, operand_count);
    }
    if (operand_count != 1) return usage_error("--watch wants exactly one TABLE file");
    return run_watch(settings, operands[0]);
}

}  // namespace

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
    return kel::tools::run(argc, argv);
}
