// kel-mqtt: publishes a table of queries of this device to an MQTT broker
// and answers allow-listed queries of the fleet.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "bridge.h"
#include "toolkit.h"

#ifndef KEL_VERSION
// Fallback for a build that passes no KEL_VERSION of its own; --version prints whichever applies.
#define KEL_VERSION "unknown"
#endif

namespace kel::mqtt {
namespace {

using tools::printable;

// The environment variable that may hold the broker password.
constexpr char kPasswordVariable[] = "KEL_MQTT_PASSWORD";
constexpr std::size_t kMaxPasswordBytes = 65535;  // an MQTT string, at most

// Feeds both the getopt table and the help text, so an option is described once. The letter in the
// third field is what getopt_long returns, so each entry needs a case with the same letter in
// run's switch; without one it falls to the default branch and is refused as an error.
constexpr tools::OptionSpec kOptions[] = {
    {"broker", required_argument, 'b', "HOST:PORT", "the broker (port 1883, with TLS 8883)"},
    {"device", required_argument, 'd', "ID", "this device's id, a topic level"},
    {"interval", required_argument, 'i', "SECONDS", "time between table runs (default 2)"},
    {"prefix", required_argument, 'P', "PREFIX", "first topic levels (default kel)"},
    {"full-every", required_argument, 'f', "SECONDS",
     "republish every entry this often (default 300)"},
    {"allow", required_argument, 'a', "PATTERN", "answer remote queries matching this glob"},
    {"query-rate", required_argument, 'r', "N", "remote queries a second (default 2, burst 5)"},
    {"username", required_argument, 'u', "USER", "user name at the broker"},
    {"password-file", required_argument, 'p', "FILE", "the password: first line of FILE"},
    {"cafile", required_argument, 'C', "FILE", "TLS: trust the CAs in FILE"},
    {"capath", required_argument, 'D', "DIR", "TLS: trust the CAs in DIR"},
    {"cert", required_argument, 'c', "FILE", "TLS: client certificate"},
    {"key", required_argument, 'k', "FILE", "TLS: private key of --cert"},
    {"keepalive", required_argument, 'K', "SECONDS", "MQTT keep-alive (default 30)"},
    {"reconnect-max", required_argument, 'R', "SECONDS",
     "longest wait between attempts (default 30)"},
    {"protocol", required_argument, 'm', "VERSION", "5 (default) or 3.1.1 (no remote queries)"},
    {"verbose", no_argument, 'v', nullptr, "log remote queries and their answers"},
    {"help", no_argument, 'h', nullptr, "show this help and exit"},
    {"version", no_argument, 'V', nullptr, "show the version and exit"},
};
constexpr std::size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

// The option list between the two fixed texts is built from kOptions, so a new entry there shows
// up by itself. Limits and defaults quoted in the fixed texts are plain words and must be changed
// by hand. Write errors are not looked at here: run flushes stdout afterwards and turns a failure
// into the exit status.
void print_help() {
    std::fputs(
        "Usage: kel-mqtt TABLE --broker HOST:PORT --device ID [OPTION]...\n"
        "\n"
        "Refreshes the queries of TABLE (one per line, \"label = query\" allowed)\n"
        "every interval and publishes each entry, retained, to PREFIX/ID/LABEL as\n"
        "{\"value\", \"status\", \"stale\", \"age\", \"time\"} whenever its value or\n"
        "status changed, and all of them after every connection. PREFIX/ID/$online\n"
        "is 1 while the bridge is connected and 0 (the will) once it is gone.\n"
        "A label's bytes other than A-Z a-z 0-9 - _ . become %XX in its topic.\n"
        "MQTT 5 requests on PREFIX/ID/$query carry a query string; those matching\n"
        "an --allow glob are sent and answered on the request's response topic\n"
        "with the JSON of kelquery --json; any other gets an error answer.\n"
        "\n"
        "Options:\n",
        stdout);
    std::fputs(tools::format_option_help(kOptions, kOptionCount).c_str(), stdout);
    std::fputs(
        "\n"
        "The password is never taken from the command line: it is the first line\n"
        "of --password-file, else $KEL_MQTT_PASSWORD. TLS is on with --cafile or\n"
        "--capath; the broker's certificate and host name are checked.\n"
        "The client id is kel-mqtt-ID. A broker that is away is tried again after\n"
        "0.5 s, doubling up to --reconnect-max; the table keeps refreshing, and\n"
        "only the latest state of each entry waits for it.\n"
        "Exit status: 0 after SIGINT/SIGTERM/SIGHUP, 1 failure, 2 usage error.\n"
        "Sockets live in $KEL_RUNTIME_DIR; $KEL_TIMER_TICK_MS sets the timer tick.\n",
        stdout);
}

// Returns the exit status so that a caller can print and leave in one statement. The program name
// and the line end are added here, so a reason carries neither.
int usage_error(const std::string &reason) {
    std::fprintf(stderr, "kel-mqtt: %s\n", reason.c_str());
    return kExitUsage;
}

// The password from the first line of path. Its text is never put in a message.
bool read_password_file(const char *path, std::string *ret, std::string *error) {
    // Holds the whole file at first, not only its first line. The size limit passed below works
    // out as 2 * 65536 / 1024 = 128.
    std::string text;
    // Twice the longest password: room for a line end and a comment after it.
    if (!tools::read_text_file(path, 2 * (kMaxPasswordBytes + 1) / 1024, &text, error)) {
        *error = "password file " + *error;
        return false;
    }
    // Without a line end find gives npos and substr keeps the whole text, so a file that lacks the
    // final newline works too.
    text = text.substr(0, text.find('\n'));
    // For files with CRLF line ends: "abc\r\n" gives "abc". Only one '\r' is removed; other
    // trailing blanks count as part of the password.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // Checked after the line end is cut off, so a file that starts with an empty line is refused
    // even if text follows. *ret is left untouched on failure.
    if (text.empty() || text.size() > kMaxPasswordBytes) {
        *error = "password file " + printable(path) + ": the first line must hold 1 to " +
                 std::to_string(kMaxPasswordBytes) + " bytes";
        return false;
    }
    *ret = std::move(text);
    return true;
}

// Reads getopt's global optarg, so it may be called only from the option loop, for an option that
// takes an argument. Both limits are inclusive. A number below min has already been stored in *ret
// when false is returned, so the caller must not go on with it.
bool seconds_option(const char *name, double min, double max, double *ret, std::string *error) {
    if (!tools::parse_seconds(optarg, max, ret) || *ret < min) {
        char range[64];
        std::snprintf(range, sizeof range, "%g to %g", min, max);
        *error = std::string("--") + name + " wants seconds from " + range + ", not '" +
                 printable(optarg) + "'";
        return false;
    }
    return true;
}

// getopt_long takes "--password", "--pass=..." and the like for --password-file,
// and its argument, a password typed where it does not belong, for a file
// name that an error would then show. Only the full spelling is accepted.
bool password_abbreviated(int argc, char **argv) {
    constexpr std::string_view kFull = "--password-file";
    // Looks at each word up to "--", not only at those getopt would take as options, and has to
    // run before getopt_long gets to see them.
    for (int i = 1; i < argc; ++i) {
        const std::string_view word(argv[i]);
        // What follows "--" is an operand for getopt, however it is spelled.
        if (word == "--") return false;
        // Drops an attached value: "--pass=x" becomes "--pass", 6 characters that begin the 15 of
        // the full name, and is refused. "--password-file=x" is cut to all 15 characters, is no
        // longer shorter than the full name, and passes.
        const std::string_view name = word.substr(0, word.find('='));
        // "--p" alone is ambiguous (--prefix, --protocol) and refused by getopt.
        if (name.size() > 3 && name.size() < kFull.size() && kFull.substr(0, name.size()) == name)
            return true;
    }
    return false;
}

// Works in three stages: the loop stores the options and checks each by itself, then come the
// checks that involve several options, then the settings go to run_bridge. Options may come in any
// order, so a check that needs two of them belongs after the loop.
int run(int argc, char **argv) {
    Settings settings;
    if (password_abbreviated(argc, argv))
        return usage_error(
            std::string("there is no --password option: the password comes from --password-file "
                        "FILE or $") +
            kPasswordVariable);
    // The broker stays text until the loop is done, because its default port depends on whether a
    // TLS option was given.
    std::string broker, password_file, error;
    // Tells a missing --device from an empty one, which device_id_problem gets to judge.
    bool have_device = false;
    // Must outlive the loop: getopt_long reads the short and long tables in it at every call.
    const tools::GetoptTable table = tools::make_getopt_table(kOptions, kOptionCount);
    // Silences getopt's own messages; the default case words them through option_error.
    opterr = 0;
    double seconds = 0;
    for (int c;
         (c = getopt_long(argc, argv, table.shorts.c_str(), table.longs.data(), nullptr)) != -1;) {
        switch (c) {
            case 'b':
                broker = optarg;
                break;
            case 'd':
                settings.device = optarg;
                have_device = true;
                break;
            case 'i':
                if (!seconds_option("interval", 0.01, 86400, &settings.interval_s, &error))
                    return usage_error(error);
                break;
            case 'P':
                settings.prefix = optarg;
                break;
            case 'f':
                if (!seconds_option("full-every", 1, 86400 * 7, &settings.full_every_s, &error))
                    return usage_error(error);
                break;
            case 'a':
                if (*optarg == '\0') return usage_error("--allow wants a pattern");
                // May be given several times, each adding a pattern. Of the single-valued options
                // the last one given counts.
                settings.allow.emplace_back(optarg);
                break;
            case 'r':
                if (!tools::parse_seconds(optarg, 1000, &settings.query_rate))
                    return usage_error("--query-rate wants a number from 0.01 to 1000, not '" +
                                       printable(optarg) + "'");
                // The burst follows the rate: 2 a second gives 5, while 0.1 would give 0.25 and is
                // raised to 1, one whole query.
                settings.query_burst = std::max(1.0, settings.query_rate * 2.5);
                break;
            case 'u':
                // An empty name would look like no --username at all to the password checks below.
                if (*optarg == '\0') return usage_error("--username wants a name");
                settings.client.username = optarg;
                break;
            case 'p':
                password_file = optarg;
                break;
            case 'C':
                settings.client.cafile = optarg;
                break;
            case 'D':
                settings.client.capath = optarg;
                break;
            case 'c':
                settings.client.cert = optarg;
                break;
            case 'k':
                settings.client.key = optarg;
                break;
            case 'K':
                if (!seconds_option("keepalive", 5, 65535, &seconds, &error))
                    return usage_error(error);
                // Fractions are cut off, 7.9 becoming 7. The range was checked before, so the
                // result lies within 5 to 65535, and MQTT carries the keep-alive in 16 bits.
                settings.client.keepalive_s = static_cast<int>(seconds);
                break;
            case 'R':
                if (!seconds_option("reconnect-max", 0.5, 3600, &seconds, &error))
                    return usage_error(error);
                settings.client.reconnect_max_ms = static_cast<int64_t>(seconds * 1000);
                break;
            case 'm':
                if (std::strcmp(optarg, "5") == 0) {
                    settings.client.protocol = 5;
                } else if (std::strcmp(optarg, "3.1.1") == 0) {
                    // MQTT 3.1.1 announces itself with protocol level 4 when it connects.
                    settings.client.protocol = 4;
                } else {
                    return usage_error("--protocol wants 5 or 3.1.1, not '" + printable(optarg) +
                                       "'");
                }
                break;
            case 'v':
                settings.client.verbose = true;
                break;
            case 'h':
                print_help();
                // stdout is buffered, so a full disk or a closed pipe may show only at the flush.
                // Returning here also means that --help needs no TABLE or --broker.
                return tools::flush_stdout("kel-mqtt") ? kExitOk : kExitFailure;
            case 'V':
                std::printf("kel-mqtt %s\n", KEL_VERSION);
                return tools::flush_stdout("kel-mqtt") ? kExitOk : kExitFailure;
            default:
                return usage_error(tools::option_error(c, argc, argv));
        }
    }
    // After the loop optind is the index of the first operand, so the difference is the number of
    // operands.
    if (argc - optind != 1) return usage_error("wants exactly one TABLE file (see --help)");
    settings.table_path = argv[optind];
    if (broker.empty()) return usage_error("--broker HOST:PORT is needed");
    if (!have_device) return usage_error("--device ID is needed");
    if (std::string problem = device_id_problem(settings.device); !problem.empty())
        return usage_error(problem);
    if (std::string problem = prefix_problem(settings.prefix); !problem.empty())
        return usage_error(problem);

    ClientSettings &client = settings.client;
    // There is no separate TLS switch: naming a CA file or directory turns it on, and the default
    // port follows.
    const bool tls = !client.cafile.empty() || !client.capath.empty();
    if (!tls && (!client.cert.empty() || !client.key.empty()))
        return usage_error("--cert and --key need --cafile or --capath");
    if (client.cert.empty() != client.key.empty())
        return usage_error("--cert and --key go together");
    // libmosquitto says only "invalid arguments" of a file it cannot read: name it here.
    for (const auto &[option, path] : {std::pair{"--cafile", &client.cafile},
                                       {"--capath", &client.capath},
                                       {"--cert", &client.cert},
                                       {"--key", &client.key}})
        if (!path->empty() && ::access(path->c_str(), R_OK) != 0)
            return usage_error(std::string(option) + " " + printable(*path) + ": " +
                               std::strerror(errno));
    if (!parse_broker(broker, tls ? 8883 : 1883, &client.broker, &error)) return usage_error(error);
    // The first wait may not exceed the longest one, so a small --reconnect-max lowers both.
    if (client.reconnect_max_ms < client.reconnect_initial_ms)
        client.reconnect_initial_ms = client.reconnect_max_ms;

    // A password file wins over the environment variable, which is then not read at all. An empty
    // variable counts as unset.
    if (!password_file.empty()) {
        if (client.username.empty()) return usage_error("--password-file needs --username");
        if (!read_password_file(password_file.c_str(), &client.password, &error))
            return usage_error(error);
        client.has_password = true;
    } else if (const char *env = std::getenv(kPasswordVariable); env != nullptr && *env != '\0') {
        if (client.username.empty())
            return usage_error(std::string("$") + kPasswordVariable +
                               " is set but --username is not");
        client.password = env;
        client.has_password = true;
    }
    // A broker closes the older connection when a second one arrives with the same client id, so
    // two bridges with one device id would keep displacing each other.
    client.client_id = "kel-mqtt-" + settings.device;
    if (std::string problem = tools::tick_setting_problem(); !problem.empty())
        return usage_error(problem);
    return run_bridge(settings);
}

}  // namespace
}  // namespace kel::mqtt

int main(int argc, char **argv) {
    // A broker that goes away must show as a failed write, not end the bridge.
    std::signal(SIGPIPE, SIG_IGN);
    // With SIGPIPE ignored before this call, output of --help into a closed pipe also ends as a
    // failed write and not as a killed process.
    return kel::mqtt::run(argc, argv);
}
