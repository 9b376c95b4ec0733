// kel-web's shared state and its small parsers, without a server: what the
// events of a run hold, the bounded history, the metrics text, the listen
// address and the token comparison.

#include "gateway.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "http.h"

namespace kel::web {
namespace {

// Staleness follows from the status: anything but "ok" is stale, even when a value is given. A
// null value leaves the entry without one, which differs from an empty text.
EntryView entry(const std::string &label, const std::string &status, const char *value) {
    EntryView e;
    e.label = label;
    e.status = status;
    if (value != nullptr) e.value = value;
    e.stale = status != "ok";
    e.json = "{\"label\": \"" + label + "\"}";
    return e;
}

// The fixed figures are what later expectations rest on: run 11 has time 11000, and each run lasts
// 0.02 s, between the 0.01 and 0.05 bounds of the duration histogram.
RunView run(uint64_t number, std::vector<EntryView> entries) {
    RunView r;
    r.number = number;
    r.time_ms = 1000 * static_cast<int64_t>(number);
    r.duration_s = 0.02;
    r.json = "{\"run\": " + std::to_string(number) + "}";
    r.entries = std::move(entries);
    return r;
}

// Surrounding white space is accepted, but anything else left over refuses the whole text, as in
// "12 kB" or "3.1 2.0". Forms that strtod would take are refused too: "inf", "nan", "0x10" and
// "1e999", which overflows a double.
TEST(ParseNumber, OnlyWholeDecimalNumbers) {
    const struct {
        const char *text;
        bool number;
        double value;
    } cases[] = {
        {"12", true, 12},    {"-0.5", true, -0.5},  {" 7\n", true, 7},   {"1e3", true, 1000},
        {".5", true, 0.5},   {"", false, 0},        {"-", false, 0},     {"inf", false, 0},
        {"nan", false, 0},   {"0x10", false, 0},    {"1.2.3", false, 0}, {"12 kB", false, 0},
        {"1e999", false, 0}, {"3.1 2.0", false, 0}, {"+1", false, 0},
    };
    for (const auto &c : cases) {
        const std::optional<double> got = parse_number(c.text);
        EXPECT_EQ(got.has_value(), c.number) << "'" << c.text << "'";
        // Compares values only when both sides hold a number; a mismatch was already reported
        // above, and reading an empty optional would be undefined.
        if (got && c.number) {
            EXPECT_DOUBLE_EQ(*got, c.value) << c.text;
        }
    }
}

TEST(MetricLabel, ReadsBackAsTheLabel) {
    // Only backslash, quote and newline take the format's escapes, so that a
    // reader gets the entry's own label back.
    EXPECT_EQ(metric_label_value("a \"b\" \\c"), "a \\\"b\\\" \\\\c");
    // The input has a backslash followed by the letter t or n, not a tab or newline. Doubling the
    // backslash keeps a reader from turning the \n part into a line break.
    EXPECT_EQ(metric_label_value("C:\\temp\\n"), "C:\\\\temp\\\\n");
    EXPECT_EQ(metric_label_value("two\nlines"), "two\\nlines");
    EXPECT_EQ(metric_label_value("a\tb"), "a\tb");
    EXPECT_EQ(metric_label_value("temp °C €"), "temp °C €");
    // Bytes that are not UTF-8, alone or cutting a character short.
    EXPECT_EQ(metric_label_value(std::string("bad \xff byte")), "bad \\\\xff byte");
    // These are the first two bytes of the three-byte euro sign. Each becomes the text \xNN, whose
    // backslash is then doubled like any other, so the output stays valid UTF-8.
    EXPECT_EQ(metric_label_value(std::string("cut \xe2\x82")), "cut \\\\xe2\\\\x82");
}

// Entry a changes its value, b nothing, and c only its status while its value stays "5". The event
// for run 2 must therefore carry indexes 0 and 2 but not 1.
TEST(Gateway, RunEventsHoldTheEntriesThatChanged) {
    Gateway g("t.table");
    int woken = 0;
    g.set_wake([&] { ++woken; });
    g.publish(run(1, {entry("a", "ok", "1"), entry("b", "ok", "x"), entry("c", "ok", "5")}));
    g.publish(run(2, {entry("a", "ok", "2"), entry("b", "ok", "x"), entry("c", "timeout", "5")}));
    EXPECT_EQ(woken, 2);
    // Starts out true so that the check below proves the call writes false, rather than leaving
    // the flag alone.
    bool stale = true;
    const Gateway::Events events = g.events_after(1, &stale);
    ASSERT_NE(events.text, nullptr);
    EXPECT_FALSE(stale);
    EXPECT_EQ(events.last_run, 2u);
    const std::string &text = *events.text;
    // rfind with position 0 matches only at the very start, which makes this a prefix test.
    EXPECT_EQ(text.rfind("event: run\nid: 2\ndata: {", 0), 0u) << text;
    EXPECT_NE(text.find("{\"index\":0,"), std::string::npos) << "value changed";
    EXPECT_EQ(text.find("{\"index\":1,"), std::string::npos) << "nothing changed";
    EXPECT_NE(text.find("{\"index\":2,"), std::string::npos) << "status changed";
    // In the server-sent events format the blank line is what makes a browser dispatch the event.
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
    EXPECT_EQ(text.find('\n'), text.find("\nid:")) << "one event, data on one line";

    // A client that already has the latest run gets no text, yet is not stale: it just waits. Only
    // the flag tells this from having fallen too far behind.
    EXPECT_EQ(g.events_after(2, &stale).text, nullptr);
    EXPECT_FALSE(stale);
    EXPECT_EQ(*g.table_json(), "{\"run\": 2}");
}

TEST(Gateway, KeepAliveWakesTheStreamsWithoutARun) {
    Gateway g("t");
    int woken = 0;
    g.set_wake([&] { ++woken; });
    g.publish(run(1, {entry("a", "ok", "1")}));
    g.keep_alive();
    g.keep_alive();
    // One wake for the published run and one for each of the two keep-alives.
    EXPECT_EQ(woken, 3);
    EXPECT_EQ(g.keep_alives(), 2u);
    bool stale = true;
    EXPECT_EQ(g.events_after(1, &stale).text, nullptr) << "no run event for a keep-alive";
    EXPECT_EQ(g.run_number(), 1u);
}

TEST(Gateway, ClientsFarBehindGetASnapshot) {
    Gateway g("t");
    // Publishes five runs more than the backlog holds, each with a new value, so that every run
    // has a change to report.
    for (uint64_t n = 1; n <= Gateway::kEventBacklog + 5; ++n)
        g.publish(run(n, {entry("a", "ok", std::to_string(n).c_str())}));
    bool stale = false;
    // Run 2, the next one this client needs, has been dropped. It gets no partial text, only the
    // stale flag that calls for a snapshot.
    EXPECT_EQ(g.events_after(1, &stale).text, nullptr);
    EXPECT_TRUE(stale);
    // A client two runs behind gets both events joined in one text, and last_run moves it on to
    // the newer.
    const Gateway::Events two = g.events_after(Gateway::kEventBacklog + 3, &stale);
    ASSERT_NE(two.text, nullptr);
    EXPECT_FALSE(stale);
    EXPECT_EQ(two.last_run, Gateway::kEventBacklog + 5);
    EXPECT_NE(two.text->find("id: " + std::to_string(Gateway::kEventBacklog + 4) + "\n"),
              std::string::npos);
    EXPECT_NE(two.text->find("id: " + std::to_string(Gateway::kEventBacklog + 5) + "\n"),
              std::string::npos);
}

TEST(Gateway, SnapshotChartsFreshNumbersOnly) {
    Gateway g("t");
    // Before the first run a snapshot is still valid: run 0, no entries and a null history.
    EXPECT_NE(g.snapshot_event().text->find("\"history\":null,\"run\":0,\"entries\":[]}"),
              std::string::npos);
    g.publish(run(1, {entry("n", "ok", "1"), entry("t", "ok", "text"), entry("s", "ok", "3")}));
    g.publish(
        run(2, {entry("n", "ok", "2"), entry("t", "ok", "text"), entry("s", "timeout", "3")}));
    // The run's own JSON is joined on after the history without its opening brace, which is why
    // the expected text ends in "run": 2}.
    const Gateway::Events snapshot = g.snapshot_event();
    EXPECT_EQ(snapshot.last_run, 2u);
    EXPECT_EQ(snapshot.text->rfind("event: snapshot\nid: 2\ndata: {", 0), 0u);
    // The stale entry has the point of run 1 and none for run 2.
    EXPECT_NE(
        snapshot.text->find(
            "\"history\":{\"times\":[1000,2000],\"values\":[[1,2],null,[3,null]]},\"run\": 2}"),
        std::string::npos)
        << *snapshot.text;
    // A number that turns into text ends its chart.
    g.publish(
        run(3, {entry("n", "ok", "now text"), entry("t", "ok", "text"), entry("s", "ok", "4")}));
    // The text removes the whole chart of n, including its earlier points 1 and 2. Entry s keeps
    // its list, with a null for the run that timed out, so its values stay lined up with the
    // times.
    EXPECT_NE(g.snapshot_event().text->find("\"values\":[null,null,[3,null,4]]"), std::string::npos)
        << *g.snapshot_event().text;
}

TEST(Gateway, HistoryKeepsTheLastRunsOnly) {
    Gateway g("t");
    const std::size_t runs = Gateway::kHistoryPoints + 10;
    for (std::size_t n = 1; n <= runs; ++n)
        g.publish(run(n, {entry("n", "ok", std::to_string(n * 0.5).c_str())}));
    const std::string &text = *g.snapshot_event().text;
    // 160 runs are published and the first 10 dropped, so the history starts at run 11: time 11000
    // and value 11 * 0.5 = 5.5. The last is run 160, with 80. The values are given as "5.500000"
    // but charted as 5.5, so they are formatted anew.
    EXPECT_NE(text.find("\"times\":[11000,12000,"), std::string::npos);
    EXPECT_NE(text.find(",160000],"), std::string::npos);
    EXPECT_NE(text.find("\"values\":[[5.5,6,6.5,"), std::string::npos);
    EXPECT_NE(text.find(",80]]}"), std::string::npos);
    // Every time has its value: as many commas in both lists.
    const std::size_t times = text.find("\"times\":["), values = text.find("\"values\":[");
    // Counts the commas up to the next closing bracket, so it must start inside or just before a
    // list that holds no nested one.
    const auto commas = [&](std::size_t from) {
        const std::size_t end = text.find(']', from);
        return std::count(text.begin() + static_cast<long>(from),
                          text.begin() + static_cast<long>(end), ',');
    };
    EXPECT_EQ(commas(times), static_cast<long>(Gateway::kHistoryPoints - 1));
    // The 11 skips the characters of "values":[[ and lands on the first number of the only entry's
    // list.
    EXPECT_EQ(commas(values + 11), static_cast<long>(Gateway::kHistoryPoints - 1));
}

// Entry values and statuses show the last run alone, while the totals add up over both: a reads
// 2.5 but counts two "ok" queries. Entries are numbered from 1 here, though the events index them
// from 0. A status that never occurred, such as "timeout", is still listed with 0.
TEST(Gateway, MetricsCountRunsQueriesAndRequests) {
    Gateway g("t");
    g.publish(run(1, {entry("a", "ok", "1.5"), entry("b", "not-sent", nullptr)}));
    g.publish(run(2, {entry("a", "ok", "2.5"), entry("b", "skipped", nullptr)}));
    g.count_http(200);
    g.count_http(200);
    g.count_http(404);
    const std::string m = g.metrics();
    for (const char *line : {
             "kel_web_entry_value{entry=\"1\",label=\"a\"} 2.5\n",
             "kel_web_entry_status{entry=\"2\",label=\"b\",status=\"skipped\"} 1\n",
             "kel_web_entry_stale{entry=\"2\",label=\"b\"} 1\n",
             "kel_web_runs_total 2\n",
             "kel_web_queries_total{status=\"ok\"} 2\n",
             "kel_web_queries_total{status=\"not-sent\"} 1\n",
             "kel_web_queries_total{status=\"timeout\"} 0\n",
             "kel_web_run_duration_seconds_bucket{le=\"0.01\"} 0\n",
             "kel_web_run_duration_seconds_bucket{le=\"0.05\"} 2\n",
             "kel_web_run_duration_seconds_bucket{le=\"+Inf\"} 2\n",
             "kel_web_run_duration_seconds_count 2\n",
             "kel_web_http_requests_total{code=\"200\"} 2\n",
             "kel_web_http_requests_total{code=\"404\"} 1\n",
         })
        EXPECT_NE(m.find(line), std::string::npos) << line;
    EXPECT_EQ(m.find("kel_web_entry_value{entry=\"2\""), std::string::npos) << "no value for b";
}

TEST(ListenAddress, LoopbackIsToldApart) {
    const struct {
        const char *text;
        bool valid;
        bool loopback;
    } cases[] = {
        {"127.0.0.1:8080", true, true}, {"127.9.8.7:1", true, true},
        {"localhost:0", true, true},    {"[::1]:80", true, true},
        {"0.0.0.0:80", true, false},    {"[::]:80", true, false},
        {"10.1.2.3:80", true, false},   {"127.0.0.1", false, false},
        {"127.0.0.1:x", false, false},  {"127.0.0.1:65536", false, false},
        {"::1:80", false, false},       {"host.example:80", false, false},
        {"[::1]80", false, false},      {":80", false, false},
    };
    for (const auto &c : cases) {
        // Made anew for each case, so an error text left by an earlier case cannot satisfy the
        // check for a refused one.
        ListenAddress address;
        std::string error;
        EXPECT_EQ(parse_listen_address(c.text, &address, &error), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(address.loopback, c.loopback) << c.text;
        } else {
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

// Covers a difference in the last byte alone, and a candidate that is longer or shorter but
// otherwise agrees, so comparing just the common length would fail.
TEST(SameSecret, EqualOnlyWhenEveryByteIs) {
    EXPECT_TRUE(same_secret("token", "token"));
    EXPECT_FALSE(same_secret("token", "tokeN"));
    EXPECT_FALSE(same_secret("token", "token2"));
    EXPECT_FALSE(same_secret("token", "toke"));
    EXPECT_FALSE(same_secret("", "x"));
    // The explicit length 3 keeps the zero byte and the b after it; a comparison that stopped at
    // the zero byte would call these equal.
    EXPECT_FALSE(same_secret(std::string("a\0b", 3), "a"));
}

}  // namespace
}  // namespace kel::web
