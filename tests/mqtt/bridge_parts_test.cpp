// The parts of kel-mqtt that work without a broker: topic names, the broker
// address, the allow list, the rate limit, the backoff and the outbox.

#include "bridge_parts.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kel::mqtt {
namespace {

// Escaping works byte by byte: letters, digits, '-', '_' and '.' pass through, and any other byte
// in the table becomes '%' and two uppercase hex digits. A two-byte UTF-8 character therefore
// gives two escapes, and a NUL inside the label does not end it.
TEST(TopicLevel, UnsafeBytesAreEscapedOneToOne) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"mem.free", "mem.free"},
        {"A-z_0.9", "A-z_0.9"},
        {"a b", "a%20b"},
        {"a/b", "a%2Fb"},
        {"+#", "%2B%23"},
        {"$online", "%24online"},  // cannot pose as the bridge's own topics
        {"100%", "100%25"},
        {"%20", "%2520"},  // the escape character itself is escaped
        {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
        {std::string("a\0b", 3), "a%00b"},
        {"tab\there", "tab%09here"},
    };
    // The labels are all different, so if two of them shared a topic level the set would end up
    // smaller than the table.
    std::set<std::string> levels;
    for (const auto &[label, level] : cases) {
        EXPECT_EQ(topic_level(label), level) << label;
        levels.insert(topic_level(label));
    }
    EXPECT_EQ(levels.size(), cases.size());
    // Replacing unsafe bytes with '_' would merge these two labels into one topic.
    EXPECT_NE(topic_level("a b"), topic_level("a_b"));
}

TEST(Names, DeviceIdsAndPrefixes) {
    struct Case {
        const char *text;
        bool device_ok;
        bool prefix_ok;
    };
    // A device id is a single topic level, while a prefix may join several with '/', provided none
    // of them is empty. "site/kel" is the row that tells the two rules apart.
    const Case cases[] = {
        {"dev1", true, true},      {"plant-3.line_2", true, true},
        {"site/kel", false, true}, {"a//b", false, false},
        {"/kel", false, false},    {"kel/", false, false},
        {"", false, false},        {"+", false, false},
        {"a#", false, false},      {"$SYS", false, false},
        {"a b", false, false},     {"\xc3\xa9", false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(device_id_problem(c.text).empty(), c.device_ok) << c.text;
        EXPECT_EQ(prefix_problem(c.text).empty(), c.prefix_ok) << c.text;
    }
    EXPECT_TRUE(device_id_problem(std::string(64, 'a')).empty());
    EXPECT_EQ(device_id_problem(std::string(65, 'a')), "device id is longer than 64 characters");
    EXPECT_EQ(device_id_problem("a/b"), "device id may hold only A-Z a-z 0-9 - _ ., not '/'");
}

TEST(Broker, Addresses) {
    struct Case {
        const char *text;
        const char *host;  // nullptr: refused
        int port;
    };
    // The port must be a whole number from 1 to 65535, and a missing one falls back to the 1883
    // passed in below. A colon with nothing after it is refused rather than given the default. An
    // IPv6 address needs its brackets, since its own colons could be taken for the port separator.
    const Case cases[] = {
        {"localhost", "localhost", 1883},
        {"broker.example:8883", "broker.example", 8883},
        {"127.0.0.1:1", "127.0.0.1", 1},
        {"[::1]", "::1", 1883},
        {"[::1]:9000", "::1", 9000},
        {"host:65535", "host", 65535},
        {"host:65536", nullptr, 0},
        {"host:0", nullptr, 0},
        {"host:", nullptr, 0},
        {"host:-1", nullptr, 0},
        {"host:12a", nullptr, 0},
        {":1883", nullptr, 0},
        {"", nullptr, 0},
        {"::1", nullptr, 0},
        {"[::1", nullptr, 0},
        {"[::1]x", nullptr, 0},
        {"[::1]:", nullptr, 0},
        {"[]:1", nullptr, 0},
    };
    for (const Case &c : cases) {
        BrokerAddress address;
        std::string error;
        const bool ok = parse_broker(c.text, 1883, &address, &error);
        EXPECT_EQ(ok, c.host != nullptr) << c.text << ": " << error;
        // The second condition keeps a null host out of the string comparison when an address that
        // should be refused is accepted.
        if (ok && c.host != nullptr) {
            EXPECT_EQ(address.host, c.host) << c.text;
            EXPECT_EQ(address.port, c.port) << c.text;
        } else {
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

TEST(Allow, GlobOverTheWholeQuery) {
    // A pattern has to match from the first character to the last. The space before '*' is
    // literal, so "sysinfo:echo" without an argument is refused.
    const std::vector<std::string> patterns = {"sysinfo:uptime", "sysinfo:echo *", "fs:/var/*"};
    const std::pair<const char *, bool> cases[] = {
        {"sysinfo:uptime", true},   {"sysinfo:uptime ", false},
        {"xsysinfo:uptime", false}, {"sysinfo:echo a b", true},
        {"sysinfo:echo", false},    {"fs:/var/log/x", true},  // '*' also spans '/'
        {"fs:/etc/passwd", false},  {"", false},
    };
    for (const auto &[query, allowed] : cases)
        EXPECT_EQ(query_allowed(patterns, query), allowed) << query;
    EXPECT_FALSE(query_allowed({}, "sysinfo:uptime")) << "nothing is allowed without --allow";
}

TEST(RateLimit, BurstThenRate) {
    // Two tokens a second with room for three; the times passed to take are in milliseconds. The
    // bucket starts full.
    RateLimit limit(2.0, 3.0);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.take(1000)) << i;
    EXPECT_FALSE(limit.take(1000));
    // After 400 ms only 0.8 of a token has built up. The refusal must not discard it, or the take
    // at 1500 would fail.
    EXPECT_FALSE(limit.take(1400));
    EXPECT_TRUE(limit.take(1500));  // 2 a second: one more after 0.5 s
    EXPECT_FALSE(limit.take(1500));
    // A long pause fills the bucket to the burst, not beyond.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.take(100000)) << i;
    // The pause of 98.5 s would have earned 197 tokens without the cap.
    EXPECT_FALSE(limit.take(100000));
    // A clock that goes back gives nothing.
    EXPECT_FALSE(limit.take(50000));
}

TEST(Backoff, DoublesUpToTheCapWithJitter) {
    Backoff backoff(500, 4000);
    const int64_t expected[] = {500, 1000, 2000, 4000, 4000, 4000};
    for (const int64_t delay : expected) {
        // The copy draws the shortest delay from the same step, so only the call on the original
        // moves the backoff on.
        Backoff low = backoff;
        const int64_t shortest = low.next(0);
        // This picks a large random value whose remainder modulo delay / 2 + 1 is delay / 2, the
        // top of the jitter. For 500 the modulus is 251 and the remainder 250, which added to the
        // fixed half of 250 gives 500.
        const int64_t longest = backoff.next(UINT32_MAX - (UINT32_MAX % (delay / 2 + 1)) - 1);
        EXPECT_EQ(shortest, delay - delay / 2);
        EXPECT_EQ(longest, delay);
    }
    // Without the reset the next delay would be at least 2000, half the cap.
    backoff.reset();
    EXPECT_LE(backoff.next(12345), 500);
}

TEST(Outbox, LatestStateWinsAndStaysBounded) {
    Outbox outbox(3);
    outbox.put(2);
    outbox.put(0);
    // The repeat neither queues a second slot nor moves the entry back; it only raises the dropped
    // count.
    outbox.put(2);  // 2 changed again before it went out
    EXPECT_EQ(outbox.waiting(), 2u);
    EXPECT_EQ(outbox.dropped(), 1u);
    std::size_t index = 99;
    ASSERT_TRUE(outbox.take(&index));
    EXPECT_EQ(index, 2u);  // first come, first out
    // Entry 0 is still waiting, so a return to the back would make the next take yield 0.
    outbox.give_back(index);
    ASSERT_TRUE(outbox.take(&index));
    EXPECT_EQ(index, 2u);  // given back to the front

    // However many changes while the broker is away: one slot per entry.
    for (int round = 0; round < 10000; ++round) outbox.put(round % 3);
    EXPECT_EQ(outbox.waiting(), 3u);
    outbox.put_all();
    EXPECT_EQ(outbox.waiting(), 3u);
    std::vector<std::size_t> order;
    while (outbox.take(&index)) order.push_back(index);
    // Entry 0 was left waiting from the first puts and kept its place; 1 and 2 joined behind it.
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_FALSE(outbox.take(&index));

    outbox.put(7);  // not an entry
    EXPECT_EQ(outbox.waiting(), 0u);
    outbox.put(1);
    outbox.put_all();  // a reconnect adds the others after it, not as drops
    const uint64_t dropped = outbox.dropped();
    order.clear();
    while (outbox.take(&index)) order.push_back(index);
    // Entry 1 was already waiting and stays first, then put_all appends the missing ones in index
    // order.
    EXPECT_EQ(order, (std::vector<std::size_t>{1, 0, 2}));
    EXPECT_EQ(outbox.dropped(), dropped);
}

}  // namespace
}  // namespace kel::mqtt
