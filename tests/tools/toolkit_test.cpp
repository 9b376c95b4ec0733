// The parts of the tools that work without a service: the table file, JSON and
// terminal text, numbers and options.

#include "toolkit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kel::tools {
namespace {

// Feeds literal inputs to the tools' parsers and formatters and compares exact results and error
// texts. For the table tests, parse_ok turns the parsed entries into Parsed values, which compare
// by label, query and line. The other tests mostly walk through arrays of cases, with SCOPED_TRACE
// naming the one that fails. The option test runs the real getopt_long, whose global state it has
// to reset before each case.
struct Parsed {
    std::string label;
    std::string query;
    int line;
    bool operator==(const Parsed &o) const {
        return label == o.label && query == o.query && line == o.line;
    }
};

std::vector<Parsed> parse_ok(const std::string &text) {
    std::vector<TableEntry> entries;
    std::string error;
    // A refusal is reported here but does not stop the test, which then also shows how the entries
    // differ.
    EXPECT_TRUE(parse_table(text, &entries, &error)) << error;
    std::vector<Parsed> out;
    for (const TableEntry &e : entries) out.push_back(Parsed{e.label, e.query, e.line});
    return out;
}

TEST(Table, LinesLabelsCommentsAndBlanks) {
    const std::string text =
        "# system figures\n"
        "\n"
        "sysinfo:uptime\n"
        "  mem free =  sysinfo:mem.free  \r\n"
        "\t# indented comment\n"
        "sysinfo:echo a=b\n"         // '=' after the colon belongs to the query
        "eq = sysinfo:echo x = y\n"  // only the first '=' splits
        "colons = svc:a:b:c\n"
        "sysinfo:echo  two  blanks\n"  // inner blanks kept
        "last=sysinfo:time";           // no final newline
    EXPECT_EQ(parse_ok(text), (std::vector<Parsed>{
                                  {"sysinfo:uptime", "sysinfo:uptime", 3},
                                  {"mem free", "sysinfo:mem.free", 4},
                                  {"sysinfo:echo a=b", "sysinfo:echo a=b", 6},
                                  {"eq", "sysinfo:echo x = y", 7},
                                  {"colons", "svc:a:b:c", 8},
                                  {"sysinfo:echo  two  blanks", "sysinfo:echo  two  blanks", 9},
                                  {"last", "sysinfo:time", 10},
                              }));
}

TEST(Table, BadTablesNameTheLine) {
    struct Case {
        const char *text;
        const char *error;
    };
    const Case cases[] = {
        {"sysinfo:uptime\n\nuptime\n", "3: 'uptime' is not ADDRESSEE:QUERY"},
        {"a = sysinfo:time\nb = nocolon\n", "2: 'nocolon' is not ADDRESSEE:QUERY"},
        {"# only\n = sysinfo:time\n", "2: no label before '='"},
        {"x = \n", "1: '' is not ADDRESSEE:QUERY"},
        {":uptime\n", "1: ':uptime' names no service before the colon"},
        {"a/b:uptime\n", "1: 'a/b' is not a valid service name: '/' is not allowed"},
        {"ok:x\n..:x\n", "2: '..' is not a valid service name"},
        {"", "no query in the table"},
        {"# nothing\n\n   \n", "no query in the table"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<TableEntry> entries;
        std::string error;
        EXPECT_FALSE(parse_table(c.text, &entries, &error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(Table, NulByteInTheMiddleIsRefused) {
    // The case table above holds C strings; this one keeps its NUL.
    std::vector<TableEntry> entries;
    std::string error;
    // The explicit length keeps the bytes behind the NUL; built from the bare literal, the string
    // would end at "b:x", which is a valid line.
    EXPECT_FALSE(parse_table(std::string("a:ok\nb:x\0y\n", 12), &entries, &error));
    EXPECT_EQ(error, "2: the line holds a NUL byte");
}

TEST(Table, ReadErrorsStartWithThePath) {
    std::vector<TableEntry> entries;
    std::string error;
    EXPECT_FALSE(read_table("/nonexistent/table", &entries, &error));
    EXPECT_EQ(error, "/nonexistent/table: No such file or directory");
    // On Linux a directory can be opened for reading and fails only when read, so this takes
    // another path than the missing file above.
    EXPECT_FALSE(read_table("/", &entries, &error));  // a directory reads as an error
    EXPECT_EQ(error, "/: Is a directory");
}

TEST(Text, JsonStrings) {
    struct Case {
        std::string in;
        const char *out;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
        {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\""},
        {"\xff", "\"\\ufffd\""},                        // not UTF-8
        {"a\xc3", "\"a\\ufffd\""},                      // cut sequence
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},             // overlong
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
        {"", "\"\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        std::string out;
        append_json_string(&out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(Text, Base64AndUtf8Check) {
    // RFC 4648's test vectors, and bytes that no UTF-8 text holds.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\x80", "//6A"},
    };
    for (const auto &[in, out] : cases) EXPECT_EQ(base64(in), out) << in;
    EXPECT_TRUE(is_utf8("plain \xc3\xa4"));
    // 0xC3 opens a sequence of two bytes, and the second is missing.
    EXPECT_FALSE(is_utf8("a\xc3"));
    // The three bytes would decode to the surrogate U+D800, which UTF-8 does not allow.
    EXPECT_FALSE(is_utf8("\xed\xa0\x80"));
}

TEST(Text, PrintableKeepsOneLineAndNoEscapes) {
    struct Case {
        const char *in;
        const char *out;
    };
    // The literal with \x9b is split in two because a hex escape takes every hex digit that
    // follows and would swallow the "31".
    const Case cases[] = {
        {"2026-12-22T18:30:01Z", "2026-12-22T18:30:01Z"},
        {"a\nb\tc\r", "a\\nb\\tc\\r"},
        {"\x1b[2J", "\\x1b[2J"},
        {"\xc2\x9b"
         "31m",
         "\\xc2\\x9b31m"},  // C1 control sequence introducer
        {"\x9b", "\\x9b"},  // a lone byte, not UTF-8: not the same text as U+009B
        {"\xc3\xa4", "\xc3\xa4"},
        {"\xfe", "\\xfe"},
        // The backslash is escaped too: the text "\x1b" and an ESC byte differ.
        {"\\x1b", "\\\\x1b"},
        {"C:\\dir\\", "C:\\\\dir\\\\"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(printable(c.in), c.out);
    }
}

TEST(Numbers, WholeNumbers) {
    // 7 is a marker: the failing calls below must leave it untouched.
    uint64_t n = 7;
    EXPECT_TRUE(parse_uint("0", 10, &n));
    EXPECT_EQ(n, 0u);
    // The limit itself is accepted; 10000001 in the list below is the first number beyond it.
    EXPECT_TRUE(parse_uint("10000000", 10000000, &n));
    EXPECT_EQ(n, 10000000u);
    EXPECT_TRUE(parse_uint("18446744073709551615", UINT64_MAX, &n));
    EXPECT_EQ(n, UINT64_MAX);
    // 18446744073709551616 is 2^64: without an overflow check it would wrap to 0 and pass the
    // limit. Signs, blanks and the 0x prefix, which strtoull would take, are refused too.
    for (const char *bad : {"", "-1", "+1", " 1", "1 ", "1x", "10000001", "0x10",
                            "18446744073709551616", "99999999999999999999999"}) {
        SCOPED_TRACE(bad);
        n = 7;
        EXPECT_FALSE(parse_uint(bad, 10000000, &n));
        EXPECT_EQ(n, 7u);
    }
}

TEST(Numbers, Seconds) {
    double s = 0;
    EXPECT_TRUE(parse_seconds("0.2", 60, &s));
    EXPECT_DOUBLE_EQ(s, 0.2);
    EXPECT_TRUE(parse_seconds("5", 60, &s));
    EXPECT_DOUBLE_EQ(s, 5);
    EXPECT_TRUE(parse_seconds(".5", 60, &s));
    EXPECT_DOUBLE_EQ(s, 0.5);
    // Zero is refused, not only negative numbers, and 61 is above the limit of 60. "1e1", "inf"
    // and "nan" are forms that strtod would accept.
    for (const char *bad : {"", "0", "0.0", "-1", "61", "1e1", "inf", "nan", "1.2.3", " 1", "."}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_seconds(bad, 60, &s));
    }
}

TEST(Options, ErrorsNameTheOption) {
    constexpr OptionSpec kSpecs[] = {
        {"count", required_argument, 'n', "N", "runs"},
        {"json", no_argument, 'j', nullptr, "json"},
    };
    const GetoptTable table = make_getopt_table(kSpecs, 2);
    // The leading colon makes getopt return ':' for a missing argument and '?' for an unknown
    // option, so the two can be told apart. The colon after n says that it takes an argument.
    EXPECT_EQ(table.shorts, ":n:j");
    struct Case {
        // The first element stands for the program name, which getopt skips.
        std::vector<std::string> args;
        const char *error;
    };
    const Case cases[] = {
        {{"t", "--bogus"}, "unknown option '--bogus' (see --help)"},
        {{"t", "--bogus=3"}, "unknown option '--bogus' (see --help)"},
        {{"t", "-x"}, "unknown option '-x' (see --help)"},
        {{"t", "-jx"}, "unknown option '-x' (see --help)"},
        {{"t", "--count"}, "option '--count' needs an argument"},
        {{"t", "-n"}, "option '-n' needs an argument"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1]);
        // getopt_long wants writable char pointers, and c is const. storage must not change once
        // argv points into its strings.
        std::vector<std::string> storage = c.args;
        std::vector<char *> argv;
        for (std::string &a : storage) argv.push_back(a.data());
        argv.push_back(nullptr);
        optind = 0;  // a full reset of getopt's state
        // Keeps getopt from printing messages of its own; the test looks at option_error's text.
        opterr = 0;
        int result;
        // Steps over valid options: for "-jx" the first call returns 'j' and the second the error
        // for x.
        while ((result = getopt_long(static_cast<int>(storage.size()), argv.data(),
                                     table.shorts.c_str(), table.longs.data(), nullptr)) == 'j') {
        }
        ASSERT_TRUE(result == '?' || result == ':');
        EXPECT_EQ(option_error(result, static_cast<int>(storage.size()), argv.data()), c.error);
    }
}

}  // namespace
}  // namespace kel::tools
