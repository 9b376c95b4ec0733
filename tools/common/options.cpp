// Option tables for getopt_long and --help, and number parsing.

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "toolkit.h"

namespace kel::tools {

// Builds getopt_long's tables and the --help text from the same OptionSpec array, words the
// message for a rejected option, and parses whole numbers and seconds strictly. The short option
// string starts with ':' so that getopt_long returns ':' for a missing argument and '?' for an
// unknown option, the difference option_error goes by. The table keeps the specs' name pointers,
// so the names must outlive it. The number parsers store a result only on success.
GetoptTable make_getopt_table(const OptionSpec *specs, std::size_t count) {
    GetoptTable table;
    table.shorts = ":";
    for (std::size_t i = 0; i < count; ++i) {
        table.longs.push_back(option{specs[i].name, specs[i].has_arg, nullptr, specs[i].key});
        table.shorts += static_cast<char>(specs[i].key);
        if (specs[i].has_arg == required_argument) table.shorts += ':';
    }
    table.longs.push_back(option{nullptr, 0, nullptr, 0});
    return table;
}

std::string format_option_help(const OptionSpec *specs, std::size_t count) {
    constexpr std::size_t kHelpColumn = 26;
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        std::string left = "  -";
        left += static_cast<char>(specs[i].key);
        left += ", --";
        left += specs[i].name;
        if (specs[i].arg != nullptr) {
            left += ' ';
            left += specs[i].arg;
        }
        out += left;
        // With fewer than two spaces left before the help column, the help goes on its own line:
        // 23 characters get 3 spaces, 25 a new line. Clearing left keeps the subtraction below
        // from wrapping.
        if (left.size() + 2 > kHelpColumn) {
            out += '\n';
            left.clear();
        }
        out.append(kHelpColumn - left.size(), ' ');
        out += specs[i].help;
        out += '\n';
    }
    return out;
}

std::string option_error(int result, int argc, char **argv) {
    // getopt_long has moved optind past the offending word.
    const char *word = optind - 1 < argc && optind >= 1 ? argv[optind - 1] : "";
    std::string name = word;
    // One word may bundle several short options, as in -abc, so optopt tells which one is meant.
    if (std::strncmp(word, "--", 2) != 0 && optopt != 0) name = std::string("-") + char(optopt);
    if (const std::size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos)
        name.resize(eq);
    if (result == ':') return "option '" + name + "' needs an argument";
    return "unknown option '" + name + "' (see --help)";
}

bool parse_uint(std::string_view text, uint64_t max, uint64_t *ret) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests value * 10 + digit against max without overflowing: with max 999, value 99 and
        // digit 9 pass, as (999 - 9) / 10 is 99. It needs a max of at least 9, so that max - digit
        // cannot wrap.
        if (value > (max - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *ret = value;
    return true;
}

bool parse_seconds(const char *text, double max, double *ret) {
    if (text == nullptr || *text == '\0') return false;
    // Digits and at most one point only: no sign, exponent, blanks, "inf" or "nan".
    bool point = false;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '.' && !point) {
            point = true;
        } else if (*p < '0' || *p > '9') {
            return false;
        }
    }
    errno = 0;
    char *end = nullptr;
    const double value = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(value) || value <= 0 ||
        value > max)
        return false;
    *ret = value;
    return true;
}

}  // namespace kel::tools
