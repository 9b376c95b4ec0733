// Wire form: round trips, parts cut to the datagram limit, and a decoder that
// refuses anything but the canonical form of a well-formed datagram.

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kelhost.h"
#include "no_blocks_left.h"
#include "wire_strings.h"

namespace {

namespace wire = kel::host::wire;

// A state and its text, owned by the test, so that lists can be compared after the message they
// came from is gone. Tests turn such lists into kel_value arrays with as_wire_values, encode them
// into a string, decode an exact-size copy of it and read the result back with values_of. What
// comes out must equal what went in, in the same order.
struct Value {
    int32_t state;
    std::string content;
    bool operator==(const Value &o) const { return state == o.state && content == o.content; }
};

// GoogleTest prints a failed comparison through this; PrintToString quotes the text and escapes
// control bytes, which would otherwise garble the output.
std::ostream &operator<<(std::ostream &os, const Value &v) {
    return os << "{" << v.state << ", " << testing::PrintToString(v.content) << "}";
}

// Decodes from a heap copy of exactly the datagram's bytes, so that AddressSanitizer
// sees any read past them.
Message *decode_exact(const char *data, std::size_t size) {
    // An empty datagram still gets a one-byte block, so the decoder sees a usable pointer with
    // size 0. The null pointer is a case of its own in FramingErrorsAreRejected.
    std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(copy.get(), data, size);
    return wire::decode(copy.get(), size);
}
// Passes the size along instead of a C string, so NULs inside the datagram reach the decoder.
Message *decode_exact(const std::string &datagram) {
    return decode_exact(datagram.data(), datagram.size());
}

// A datagram from its text, with the terminating NUL added.
std::string datagram(const std::string &text) { return text + '\0'; }

// The values of a list, checking the links both ways.
std::vector<Value> values_of(const QueryValue *first) {
    std::vector<Value> out;
    const QueryValue *prev = nullptr;
    for (const QueryValue *v = first; v != nullptr; v = v->next) {
        // The first value must have a null prev, and each later one must point back at the value
        // just visited.
        EXPECT_EQ(v->prev, prev);
        // The content is copied into a std::string, so the result stays valid after free_message.
        out.push_back({v->value_state, v->content});
        prev = v;
    }
    return out;
}

// The entries borrow the c_str() pointers of the given values: the list must outlive the result
// and must not be changed while it is in use.
std::vector<kel_value> as_wire_values(const std::vector<Value> &values) {
    std::vector<kel_value> out;
    for (const Value &v : values) out.push_back({v.state, v.content.c_str()});
    return out;
}

// Starts at 1 because texts travel as C strings, where a 0 byte would end them; the result is 255
// bytes long.
std::string every_byte() {
    std::string s;
    for (int c = 1; c < 256; ++c) s.push_back(static_cast<char>(c));
    return s;
}

// Some tests compare kel_slab_live() with live_before_ from the base, so a decoded message or a
// list taken from it has to be freed within its test.
class Wire : public NoBlocksLeft {};

struct RoundTripCase {
    const char *name;
    std::vector<Value> values;
};

// Each list must fit one datagram, because the round trip expects a single call to consume it
// whole. Longer inputs belong in the tests that loop over parts.
std::vector<RoundTripCase> round_trip_cases() {
    std::vector<RoundTripCase> cases;
    cases.push_back({"no values", {}});
    cases.push_back({"one empty value", {{1, ""}}});
    cases.push_back({"plain and 8-bit text", {{1, "hello world"}, {2, "gr\xc3\xbc\xc3\x9f"}}});
    cases.push_back({"every byte in one value", {{1, every_byte()}}});
    // State and byte carry the same number, so a value that ends up in the wrong place shows in
    // both.
    RoundTripCase alone{"every byte as a value of its own", {}};
    for (int c = 1; c < 256; ++c) alone.values.push_back({c, std::string(1, static_cast<char>(c))});
    cases.push_back(alone);
    // Escaping takes these 13002 bytes to 32008: 10000 newlines and backslashes at two bytes each,
    // and 3002 control bytes at four.
    cases.push_back({"escapes only",
                     {{1, std::string(5000, '\n') + std::string(5000, '\\') +
                              std::string(3000, '\x01') + "\x7f\x1f"}}});
    cases.push_back({"long value", {{1, std::string(60000, 'x')}}});
    // INT32_MIN has no positive counterpart in int32, so reading the digits first and negating
    // afterwards would overflow in that type.
    cases.push_back({"states at the int32 limits",
                     {{INT32_MIN, "min"}, {-1, "unknown key"}, {0, ""}, {INT32_MAX, "max"}}});
    // Short values in quantity: the lines run from "1 v0" to "1 v2999", 22890 bytes with their
    // newlines.
    RoundTripCase many{"many values", {}};
    for (int i = 0; i < 3000; ++i) many.values.push_back({1, "v" + std::to_string(i)});
    cases.push_back(many);
    return cases;
}

TEST_F(Wire, ReplyPartRoundTrip) {
    std::string out;
    for (const RoundTripCase &c : round_trip_cases()) {
        for (bool last : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (last ? ", last part" : ", more to come"));
            const std::vector<kel_value> in = as_wire_values(c.values);
            // Starts at a wrong number, so that an encoder leaving it untouched is noticed, also
            // for the empty list where 0 is expected.
            std::size_t consumed = 99;
            ASSERT_EQ(wire::encode_reply_part(out, "sysinfo", "extern.12.13", "id-1", in.data(),
                                              in.size(), last, &consumed),
                      0);
            EXPECT_EQ(consumed, in.size());
            ASSERT_LE(out.size(), wire::kMaxDatagram);
            EXPECT_EQ(out.back(), '\0');

            Message *m = decode_exact(out);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->type, KEL_MSG_TYPE_REPLY);
            EXPECT_EQ(m->version, wire::kVersion);
            // The length counts the terminating NUL, since out.size() does.
            EXPECT_EQ(m->length, static_cast<int32_t>(out.size()));
            ASSERT_NE(m->trans, nullptr);
            // With every value consumed, the state follows the last argument alone. When values
            // are left over, the part is marked as having more to come whatever the argument says;
            // PartsFitTheDatagramExactly covers that.
            EXPECT_EQ(m->trans->trans_state, last ? KEL_TRANS_STATE_LAST : KEL_TRANS_STATE_MORE);
            EXPECT_EQ(m->trans->value_count, static_cast<int32_t>(in.size()));
            EXPECT_STREQ(m->trans->sender, "sysinfo");
            EXPECT_STREQ(m->trans->addressee, "extern.12.13");
            EXPECT_STREQ(m->trans->trans_id, "id-1");
            EXPECT_STREQ(m->trans->query, "");
            EXPECT_STREQ(m->sender, "sysinfo");
            EXPECT_STREQ(m->addressee, "extern.12.13");
            EXPECT_EQ(values_of(m->trans->values), c.values);
            wire::free_message(m);
        }
    }
}

// The byte-by-byte escape, for comparison with the encoder's scans.
std::string escaped(const std::string &text) {
    std::string out;
    // The unsigned type matters: as a signed char, 0xc3 would be negative, pass the test for c <
    // 0x20 and be written as a hex escape instead of as itself.
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            static const char hex[] = "0123456789abcdef";
            // High half first, in lower-case digits: 0x1f gives 1 and 15, written as \x1f.
            out += {'\\', 'x', hex[c >> 4], hex[c & 15]};
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The scans take 16 and 8 bytes at a time, and the usual short value takes a
// path of its own: one byte of every kind at every position of texts around
// those sizes is written as the byte-by-byte escape writes it, and reads back.
TEST_F(Wire, EveryBytePositionAroundTheScanBlocks) {
    std::vector<Value> values;
    // Lengths up to 34 cover one and two blocks of 16 with a remainder of up to two bytes, so the
    // special byte falls in a full block, on its edges and in the tail.
    for (std::size_t length = 1; length <= 34; ++length)
        for (std::size_t at = 0; at < length; ++at)
            for (char c : {'\\', '\n', '\x01', '\x1f', '\x7f', '\x80', ' ', '~'}) {
                std::string text(length, 'a');
                text[at] = c;
                // The state stays a single digit, so the prefix before each text is two bytes long
                // throughout and only the text's length varies.
                values.push_back({static_cast<int32_t>(at % 10), text});
            }
    const std::vector<kel_value> in = as_wire_values(values);
    std::size_t done = 0;
    std::string out;
    // Sends the values in as many parts as they need, each call starting at the first value not
    // yet consumed.
    while (done < in.size()) {
        std::size_t consumed = 0;
        ASSERT_EQ(wire::encode_reply_part(out, "sysinfo", "extern.12.13", "id-1", in.data() + done,
                                          in.size() - done, true, &consumed),
                  0);
        // Without progress the loop would never end, so a part that takes nothing stops the test.
        ASSERT_GT(consumed, 0u);
        std::string lines;
        for (std::size_t i = done; i < done + consumed; ++i)
            lines += std::to_string(values[i].state) + " " + escaped(values[i].content) + "\n";
        // Checked first because the subtraction below is unsigned and would wrap round if the part
        // were shorter than its expected lines.
        ASSERT_GE(out.size(), lines.size() + 1);
        // The value lines are the last thing in the part before its NUL, which the 1 leaves out.
        // Comparing the raw bytes catches an escape that is written wrongly but happens to decode
        // correctly.
        EXPECT_EQ(out.substr(out.size() - 1 - lines.size(), lines.size()), lines);
        Message *m = decode_exact(out);
        ASSERT_NE(m, nullptr);
        const std::vector<Value> expected(
            values.begin() + static_cast<std::ptrdiff_t>(done),
            values.begin() + static_cast<std::ptrdiff_t>(done + consumed));
        EXPECT_EQ(values_of(m->trans->values), expected);
        wire::free_message(m);
        done += consumed;
    }
}

TEST_F(Wire, QueryRoundTrip) {
    // Used for all four fields at once, so each holds a raw newline and a backslash; the fields
    // stay apart only if the encoder escapes both.
    const std::string all = every_byte();
    struct Case {
        const char *name;
        std::string sender, addressee, trans_id, text;
    };
    const Case cases[] = {
        {"plain", "extern.1.1", "sysinfo", "0123abcd", "uptime"},
        {"empty query text", "extern.1.1", "sysinfo", "id", ""},
        {"colons and spaces kept", "a", "b", "c", "key: with : colons  "},
        {"every byte in every field", all, all, all, all},
    };
    std::string out;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(wire::encode_query(out, c.sender.c_str(), c.addressee.c_str(), c.trans_id.c_str(),
                                     c.text.c_str()),
                  0);
        Message *m = decode_exact(out);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->type, wire::kTypeQuery);
        ASSERT_NE(m->trans, nullptr);
        EXPECT_EQ(m->trans->trans_state, wire::kStateQuery);
        EXPECT_EQ(m->trans->value_count, 0);
        EXPECT_EQ(m->trans->values, nullptr);
        // One side is a std::string, so this compares contents; between two char pointers
        // EXPECT_EQ would compare addresses.
        EXPECT_EQ(m->trans->sender, c.sender);
        EXPECT_EQ(m->trans->addressee, c.addressee);
        EXPECT_EQ(m->trans->trans_id, c.trans_id);
        EXPECT_EQ(m->trans->query, c.text);
        wire::free_message(m);
    }
}

TEST_F(Wire, QueryTooLargeIsRefused) {
    std::string out;
    // The text alone is as long as a whole datagram, so the header lines and the NUL put it over
    // the limit.
    const std::string text(wire::kMaxDatagram, 'q');
    EXPECT_EQ(wire::encode_query(out, "extern.1.1", "sysinfo", "id", text.c_str()), -EMSGSIZE);
    EXPECT_TRUE(out.empty());
}

TEST_F(Wire, BadArgumentsAreRefused) {
    std::string out;
    std::size_t consumed = 0;
    const kel_value ok[] = {{1, "x"}};
    // The bad value comes second: the call must fail as a whole rather than send the first value
    // and stop before the second.
    const kel_value no_text[] = {{1, "x"}, {-1, nullptr}};
    EXPECT_EQ(wire::encode_query(out, nullptr, "b", "c", "d"), -EINVAL);
    EXPECT_EQ(wire::encode_query(out, "a", "", "c", "d"), -EINVAL);
    EXPECT_EQ(wire::encode_query(out, "a", "b", nullptr, "d"), -EINVAL);
    EXPECT_EQ(wire::encode_query(out, "a", "b", "c", nullptr), -EINVAL);
    EXPECT_EQ(wire::encode_reply_part(out, "", "b", "c", ok, 1, true, &consumed), -EINVAL);
    EXPECT_EQ(wire::encode_reply_part(out, "a", "b", "", ok, 1, true, &consumed), -EINVAL);
    // A null array is refused here because the count is 1. An empty list is a valid input, as in
    // the "no values" round trip.
    EXPECT_EQ(wire::encode_reply_part(out, "a", "b", "c", nullptr, 1, true, &consumed), -EINVAL);
    EXPECT_EQ(wire::encode_reply_part(out, "a", "b", "c", ok, 1, true, nullptr), -EINVAL);
    EXPECT_EQ(wire::encode_reply_part(out, "a", "b", "c", no_text, 2, true, &consumed), -EINVAL);
    EXPECT_EQ(consumed, 0u);
}

// Length of the part holding only values[0..n) of the given values.
std::size_t part_size(const std::vector<kel_value> &values) {
    std::string out;
    std::size_t consumed = 0;
    EXPECT_EQ(wire::encode_reply_part(out, "svc", "extern.1.1", "id", values.data(), values.size(),
                                      true, &consumed),
              0);
    // A part that was cut would give the size of some of the values only, so the given ones must
    // fit one datagram together.
    EXPECT_EQ(consumed, values.size());
    return out.size();
}

// Bytes that a value adds to a part.
std::size_t line_length(const kel_value &value) { return part_size({value}) - part_size({}); }

// The value count is written in decimal in the first line, so a part grows by one byte when it
// goes from 9 to 10 or from 99 to 100.
std::size_t decimal_digits(std::size_t n) { return std::to_string(n).size(); }

TEST_F(Wire, PartsFitTheDatagramExactly) {
    const std::size_t empty = part_size({});
    const std::size_t line_overhead = 3;  // "1 " and the newline
    // The empty part already includes the header, the NUL and a one-digit count. "0" and "1" are
    // equally wide, so only the value's own line is left to subtract.
    const std::size_t fill = wire::kMaxDatagram - empty - line_overhead;
    const std::string newlines(fill / 2, '\n');  // two bytes each on the wire
    struct Case {
        const char *name;
        std::string content;
        bool fits;
    };
    // Newlines fill the room in pairs, and an odd byte is made up with "a". With a fill of 7,
    // three newlines take 6 bytes and "a" makes 7, while "ab" makes 8. The hex row rounds up: 7 /
    // 4 + 1 = 2 control bytes need 8 bytes.
    const Case cases[] = {
        {"plain value filling the datagram", std::string(fill, 'a'), true},
        {"one byte more", std::string(fill + 1, 'a'), false},
        {"escaped value filling the datagram", newlines + (fill % 2 ? "a" : ""), true},
        {"escaped value one byte over", newlines + (fill % 2 ? "ab" : "a"), false},
        {"hex-escaped value over the limit", std::string(fill / 4 + 1, '\x01'), false},
    };
    std::string out;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const kel_value values[] = {{1, c.content.c_str()}, {1, "next"}};
        std::size_t consumed = 99;
        const int rc =
            wire::encode_reply_part(out, "svc", "extern.1.1", "id", values, 2, true, &consumed);
        if (c.fits) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(out.size(), wire::kMaxDatagram);
            EXPECT_EQ(consumed, 1u) << "the next value belongs to the next part";
            Message *m = decode_exact(out);
            ASSERT_NE(m, nullptr);
            // The call passed true for last, but "next" was left over, so the encoder has to mark
            // the part as not the last.
            EXPECT_EQ(m->trans->trans_state, KEL_TRANS_STATE_MORE);
            EXPECT_EQ(values_of(m->trans->values), (std::vector<Value>{{1, c.content}}));
            wire::free_message(m);
        } else {
            // A first value that does not fit is an error and not an empty part, which would leave
            // a sender looping without progress.
            EXPECT_EQ(rc, -EMSGSIZE);
            EXPECT_EQ(consumed, 0u);
            // The buffer still held the full datagram of an earlier row, so being empty shows that
            // a refusal clears it.
            EXPECT_TRUE(out.empty());
        }
    }
}

// Nine values leave room for a tenth empty one ("1 \n"), but not for the tenth
// value and the count's second digit together.
TEST_F(Wire, LongerCountTakesItsRoom) {
    std::vector<std::string> contents(9, "a");
    // Lengthens the ninth value until exactly 3 bytes are free. The + 1 is for its single "a",
    // which part_size has already counted. A tenth empty value needs 3 bytes for its line and 1
    // more because the count goes from "9" to "10", so 4 in all.
    contents[8] = std::string(
        wire::kMaxDatagram - 3 - part_size(std::vector<kel_value>(9, kel_value{1, "a"})) + 1, 'a');
    std::vector<kel_value> values;
    // The pointers are taken once the contents are final; assigning contents[8] later could leave
    // its pointer dangling.
    for (const std::string &c : contents) values.push_back({1, c.c_str()});
    ASSERT_EQ(part_size(values), wire::kMaxDatagram - 3);
    values.push_back({1, ""});

    std::string out;
    std::size_t consumed = 0;
    ASSERT_EQ(wire::encode_reply_part(out, "svc", "extern.1.1", "id", values.data(), values.size(),
                                      true, &consumed),
              0);
    EXPECT_EQ(consumed, 9u);
    // The three free bytes stay unused: the tenth value is left for the next part.
    EXPECT_EQ(out.size(), wire::kMaxDatagram - 3);
}

// A large answer cut into parts: no part is larger than a datagram, each part but
// the last is full (its successor's first value would not have fitted), and the
// parts' values joined are the input in order.
TEST_F(Wire, PartsJoinedEqualTheInput) {
    // A fixed seed gives the same sequence on each run, so a failing part can be reproduced.
    std::mt19937 random(7);
    std::vector<Value> input;
    for (int i = 0; i < 10000; ++i) {
        std::string content(random() % 400, 'v');
        // The range is 1 to 255: a 0 byte would cut the text short when it is read as a C string,
        // and the joined values would differ from the input.
        for (char &ch : content) ch = static_cast<char>(1 + random() % 255);
        // The remainder runs from 0 to 6, so the states run from -3 to 3 and negative ones are
        // covered.
        input.push_back({static_cast<int32_t>(random() % 7) - 3, content});
    }
    // Must come before as_wire_values, which keeps pointers into these strings.
    input[5000].content = std::string(50000, 'L');  // a part of its own, nearly
    const std::vector<kel_value> in = as_wire_values(input);

    std::string out;
    std::vector<Value> joined;
    std::size_t next = 0;
    int parts = 0;
    while (next < in.size()) {
        SCOPED_TRACE("part " + std::to_string(parts));
        std::size_t consumed = 0;
        // Each call offers all the remaining values and claims to be the last; the encoder itself
        // decides how many fit and which state the part gets.
        ASSERT_EQ(wire::encode_reply_part(out, "svc", "extern.1.1", "id", in.data() + next,
                                          in.size() - next, true, &consumed),
                  0);
        ASSERT_GT(consumed, 0u);
        ASSERT_LE(out.size(), wire::kMaxDatagram);
        const bool final_part = next + consumed == in.size();
        if (!final_part) {
            // Taking one more value may also lengthen the count: from 99 to 100 values this is 1,
            // from 100 to 101 it is 0.
            const std::size_t grown =
                decimal_digits(consumed + 1) - decimal_digits(consumed);  // in the count
            // The first value left out, with its escapes and any extra count digit, must push the
            // part over the limit; otherwise the encoder cut too early.
            EXPECT_GT(out.size() + line_length(in[next + consumed]) + grown, wire::kMaxDatagram);
        }
        Message *m = decode_exact(out);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->trans->trans_state, final_part ? KEL_TRANS_STATE_LAST : KEL_TRANS_STATE_MORE);
        for (const Value &v : values_of(m->trans->values)) joined.push_back(v);
        wire::free_message(m);
        next += consumed;
        ++parts;
    }
    // Makes sure the input is large enough to exercise the cutting.
    EXPECT_GT(parts, 10);
    EXPECT_EQ(joined, input);
}

TEST_F(Wire, ValueTooLargeForAnyPartIsRefused) {
    const std::string huge(wire::kMaxDatagram, 'h');
    const kel_value values[] = {{1, "small"}, {1, huge.c_str()}, {1, "after"}};
    std::string out;
    std::size_t consumed = 0;
    // The oversized value does not spoil the part before it: "small" goes out alone, and the error
    // comes once the large value stands first.
    ASSERT_EQ(wire::encode_reply_part(out, "svc", "extern.1.1", "id", values, 3, true, &consumed),
              0);
    EXPECT_EQ(consumed, 1u);
    EXPECT_EQ(
        wire::encode_reply_part(out, "svc", "extern.1.1", "id", values + 1, 2, true, &consumed),
        -EMSGSIZE);
    EXPECT_EQ(consumed, 0u);
    EXPECT_TRUE(out.empty());
}

TEST_F(Wire, EncodingReusesTheBuffer) {
    const std::string big(40000, 'b');
    const kel_value values[] = {{1, big.c_str()}, {1, "x"}};
    std::string out;
    std::size_t consumed = 0;
    // The largest part comes first, so the buffer has reached its full size before its address and
    // capacity are noted.
    ASSERT_EQ(wire::encode_reply_part(out, "svc", "c", "id", values, 2, true, &consumed), 0);
    const char *buffer = out.data();
    const std::size_t capacity = out.capacity();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(wire::encode_query(out, "c", "svc", "id", big.c_str()), 0);
        ASSERT_EQ(wire::encode_reply_part(out, "svc", "c", "id", values + 1, 1, true, &consumed),
                  0);
        ASSERT_EQ(wire::encode_reply_part(out, "svc", "c", "id", values, 2, true, &consumed), 0);
    }
    // Every later message fits the capacity, so an encoder that clears the string and refills it
    // never moves the buffer. Building a new string for each call would fail here.
    EXPECT_EQ(out.data(), buffer);
    EXPECT_EQ(out.capacity(), capacity);
}

// A valid datagram and variants of it that each break one rule.
const char kValid[] = "KQ1 10 2 3\nsysinfo\nextern.1.2\nid-7\n\n1 a\\nb\\\\c\\x01\n-3 \n2 last\n";

struct BadCase {
    const char *name;
    std::string text;  // without the terminating NUL, which the test adds
};

// Several rows are second spellings of something valid. "01", "+1" and "-0" would read as 1, 1 and
// 0, yet a number has one form only. A hex escape is for control bytes without a shorter form:
// 0x0a has to be \n, 0x41 is written raw, and NUL cannot occur in a text at all.
std::vector<BadCase> bad_cases() {
    const std::string v = "sysinfo\nextern.1.2\nid-7\n\n";  // header texts of a reply
    return {
        {"empty", ""},
        {"other magic", "KX1 10 2 0\n" + v},
        {"lower-case magic", "kq1 10 2 0\n" + v},
        {"unknown version", "KQ2 10 2 0\n" + v},
        {"version 0", "KQ0 10 2 0\n" + v},
        {"version with leading zero", "KQ01 10 2 0\n" + v},
        {"version overflowing", "KQ99999999999999999999 10 2 0\n" + v},
        {"unknown type", "KQ1 11 2 0\n" + v},
        {"negative type", "KQ1 -10 2 0\n" + v},
        {"reply in state 1", "KQ1 10 1 0\n" + v},
        {"reply in state 4", "KQ1 10 4 0\n" + v},
        {"query with values", "KQ1 9 1 1\na\nb\nc\nq\n1 x\n"},
        {"query in state 2", "KQ1 9 2 0\na\nb\nc\nq\n"},
        {"reply carrying a query text", "KQ1 10 2 0\nsysinfo\nextern.1.2\nid-7\nq\n"},
        {"count above the values", "KQ1 10 2 2\n" + v + "1 a\n"},
        {"count below the values", "KQ1 10 2 1\n" + v + "1 a\n1 b\n"},
        {"count overflowing int32", "KQ1 10 2 2147483648\n" + v},
        {"count overflowing everything", "KQ1 10 2 99999999999999999999999\n" + v},
        {"count with a plus sign", "KQ1 10 2 +1\n" + v + "1 a\n"},
        {"count with leading zero", "KQ1 10 2 01\n" + v + "1 a\n"},
        {"negative count", "KQ1 10 2 -1\n" + v},
        {"state overflowing int32", "KQ1 10 2 1\n" + v + "2147483648 a\n"},
        {"state below int32", "KQ1 10 2 1\n" + v + "-2147483649 a\n"},
        {"state -0", "KQ1 10 2 1\n" + v + "-0 a\n"},
        {"state with leading zero", "KQ1 10 2 1\n" + v + "07 a\n"},
        {"state missing", "KQ1 10 2 1\n" + v + " a\n"},
        {"no space after the state", "KQ1 10 2 1\n" + v + "1a\n"},
        {"two spaces in the first line", "KQ1  10 2 0\n" + v},
        {"first line without newline", "KQ1 10 2 0"},
        {"carriage return line ends", "KQ1 10 2 0\r\nsysinfo\r\nextern.1.2\r\nid-7\r\n\r\n"},
        {"missing query line", "KQ1 10 2 0\nsysinfo\nextern.1.2\nid-7\n"},
        {"missing transaction id", "KQ1 10 2 0\nsysinfo\nextern.1.2\n"},
        {"empty sender", "KQ1 10 2 0\n\nextern.1.2\nid-7\n\n"},
        {"empty addressee", "KQ1 10 2 0\nsysinfo\n\nid-7\n\n"},
        {"empty transaction id", "KQ1 10 2 0\nsysinfo\nextern.1.2\n\n\n"},
        {"unknown escape", "KQ1 10 2 1\n" + v + "1 a\\qb\n"},
        {"upper-case escape", "KQ1 10 2 1\n" + v + "1 \\X01\n"},
        {"short hex escape", "KQ1 10 2 1\n" + v + "1 \\x1\n"},
        {"hex escape with a bad digit", "KQ1 10 2 1\n" + v + "1 \\x0g\n"},
        {"upper-case hex digits", "KQ1 10 2 1\n" + v + "1 \\x1F\n"},
        {"hex escape for a printable byte", "KQ1 10 2 1\n" + v + "1 \\x41\n"},
        {"hex escape for a newline", "KQ1 10 2 1\n" + v + "1 \\x0a\n"},
        {"hex escape for a NUL", "KQ1 10 2 1\n" + v + "1 a\\x00b\n"},
        {"hex escape for 8-bit byte", "KQ1 10 2 1\n" + v + "1 \\xc3\n"},
        {"backslash ending the line", "KQ1 10 2 1\n" + v + "1 abc\\\n"},
        {"escape in a header text", "KQ1 10 2 0\nsys\\tinfo\nextern.1.2\nid-7\n\n"},
        {"raw tab", "KQ1 10 2 1\n" + v + "1 a\tb\n"},
        {"raw DEL", "KQ1 10 2 1\n" + v + "1 a\x7f\x62\n"},
        {"raw control byte in a header text", "KQ1 10 2 0\nsys\x01info\nextern.1.2\nid-7\n\n"},
        {"trailing bytes", "KQ1 10 2 0\n" + v + "x"},
        {"trailing newline", "KQ1 10 2 0\n" + v + "\n"},
        {"last value without newline", "KQ1 10 2 1\n" + v + "1 a"},
    };
}

TEST_F(Wire, MalformedDatagramsAreRejected) {
    Message *valid = decode_exact(datagram(kValid));
    ASSERT_NE(valid, nullptr) << "the variants below must differ from a valid datagram";
    EXPECT_EQ(values_of(valid->trans->values),
              (std::vector<Value>{{1, "a\nb\\c\x01"}, {-3, ""}, {2, "last"}}));
    wire::free_message(valid);

    for (const BadCase &c : bad_cases()) {
        SCOPED_TRACE(c.name);
        // The NUL is added as for a valid datagram, so the rejection comes from the text and not
        // from missing framing.
        EXPECT_EQ(decode_exact(datagram(c.text)), nullptr);
    }
}

TEST_F(Wire, FramingErrorsAreRejected) {
    const std::string good = datagram(kValid);
    std::string nul_inside = good;
    // Overwrites a byte and keeps the size, so the final NUL is still in place and only the inner
    // one is wrong.
    nul_inside[good.find("last")] = '\0';
    std::string nul_in_header = good;
    nul_in_header[good.find("info")] = '\0';

    EXPECT_EQ(wire::decode(nullptr, 10), nullptr);
    EXPECT_EQ(decode_exact(good.data(), 0), nullptr);
    EXPECT_EQ(decode_exact(good.data(), good.size() - 1), nullptr) << "no NUL at the end";
    EXPECT_EQ(decode_exact(nul_inside), nullptr);
    EXPECT_EQ(decode_exact(nul_in_header), nullptr);
    EXPECT_EQ(decode_exact(good + '\0'), nullptr) << "a byte after the NUL";

    // Well formed but larger than any datagram may be.
    const std::string big = datagram("KQ1 10 2 1\nsysinfo\nextern.1.2\nid-7\n\n1 " +
                                     std::string(wire::kMaxDatagram, 'b') + "\n");
    // The value alone is as long as the limit, so the size is the only thing wrong with this
    // datagram.
    EXPECT_EQ(decode_exact(big), nullptr);
}

TEST_F(Wire, EveryPrefixIsRejected) {
    const std::string good = datagram(kValid);
    // Stops before the full length, which is the valid datagram itself.
    for (std::size_t n = 0; n < good.size(); ++n) {
        SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
        // As received, cut short: no NUL at its end.
        EXPECT_EQ(decode_exact(good.data(), n), nullptr);
        // As a receiver terminates it: the prefix and a NUL.
        if (n + 1 < good.size()) {
            // The prefix of size - 1 bytes is left out, because adding a NUL to it gives back the
            // valid datagram.
            EXPECT_EQ(decode_exact(datagram(good.substr(0, n))), nullptr);
        }
    }
}

// Whatever the decoder accepts, the encoder writes back byte for byte: there is
// exactly one way to write each message, so no two readings of one datagram.
TEST_F(Wire, AcceptedMutantsAreCanonical) {
    // One seed for each shape of message: a last part with values, a query with escapes, and a
    // part with more to come and no values.
    const std::string seeds[] = {
        datagram(kValid),
        datagram("KQ1 9 1 0\nextern.1.2\nsysinfo\nid\\n\\\\\nkey: \\x7f\xc3\xbc\n"),
        datagram("KQ1 10 3 0\na\nb\nc\n\n"),
    };
    // Bytes that mean something in the format, so edits hit digits, separators and escapes more
    // often than random bytes would. The braces add no terminator: sizeof is 12, and the NUL among
    // them is an intended choice.
    const char dictionary[] = {'\\', '\n', 'x', 'n', '0', '1', '9', '-', ' ', '\0', 'f', '\x01'};
    std::mt19937 random(42);
    int accepted = 0;
    for (int i = 0; i < 30000; ++i) {
        std::string d = seeds[i % 3];
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits && d.size() > 1; ++e) {
            // Positions stop short of the final byte, so the closing NUL survives each edit and
            // mutants are not all lost to framing. The loop's check for d.size() > 1 keeps this
            // from being a remainder by zero.
            const std::size_t at = random() % (d.size() - 1);
            const char byte = random() % 2 ? dictionary[random() % sizeof dictionary]
                                           : static_cast<char>(random());
            switch (random() % 3) {
                case 0:
                    d[at] = byte;
                    break;
                case 1:
                    d.insert(d.begin() + static_cast<long>(at), byte);
                    break;
                default:
                    d.erase(at, 1);
                    break;
            }
        }
        Message *m = decode_exact(d);
        // A rejected mutant proves nothing here; only accepted ones must be written back
        // identically.
        if (m == nullptr) continue;
        ++accepted;
        std::string again;
        const TransRecord *r = m->trans;
        if (m->type == wire::kTypeQuery) {
            ASSERT_EQ(wire::encode_query(again, r->sender, r->addressee, r->trans_id, r->query), 0);
        } else {
            std::vector<kel_value> values;
            for (const QueryValue *v = r->values; v != nullptr; v = v->next)
                values.push_back({v->value_state, v->content});
            std::size_t consumed = 0;
            // The last argument comes from the decoded state, so that a part with more to come is
            // written with the same state digit again.
            ASSERT_EQ(wire::encode_reply_part(again, r->sender, r->addressee, r->trans_id,
                                              values.data(), values.size(),
                                              r->trans_state == KEL_TRANS_STATE_LAST, &consumed),
                      0);
            EXPECT_EQ(consumed, values.size());
        }
        EXPECT_EQ(again, d) << "accepted a second spelling";
        wire::free_message(m);
    }
    // If nearly every mutant were rejected, the comparison above would hardly run and the test
    // would pass without showing anything.
    EXPECT_GT(accepted, 100) << "the mutations should keep some datagrams valid";
}

TEST_F(Wire, DecodeTakesOneBlockForTheValuesAndOneForTheMessage) {
    const unsigned long before = kel_slab_allocations();
    Message *m = decode_exact(datagram(kValid));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(kel_slab_allocations() - before, 2u);
    // Taking the list over, as the library does, keeps it alive past the message.
    QueryValue *values = m->trans->values;
    // Detaching the list keeps free_message from releasing it; from here on the test owns it and
    // has to call free_values.
    m->trans->values = nullptr;
    wire::free_message(m);
    // Reads the values after the message is gone, which works only if none of them lies in the
    // message's own block.
    EXPECT_EQ(values_of(values).size(), 3u);
    wire::free_values(values);
}

// Values are cut from shared blocks of up to 64 KiB: a long reply costs a few
// allocations, not one per value, a long value among them included.
TEST_F(Wire, DecodeCutsManyValuesFromFewBlocks) {
    std::vector<Value> values;
    for (int i = 0; i < 1000; ++i) values.push_back({1, "v" + std::to_string(i)});
    // A long value between short ones: it must neither get a block to itself at the cost of the
    // limit below nor disturb the order.
    values.push_back({1, std::string(10000, 'x')});
    for (int i = 0; i < 1000; ++i) values.push_back({2, "w" + std::to_string(i)});
    const std::vector<kel_value> wire_values = as_wire_values(values);
    std::string d;
    std::size_t consumed = 0;
    ASSERT_EQ(wire::encode_reply_part(d, "sysinfo", "extern.1.2", "id-7", wire_values.data(),
                                      wire_values.size(), true, &consumed),
              0);
    ASSERT_EQ(consumed, values.size());
    // Read after the encoding, so that only what the decoding allocates is counted.
    const unsigned long before = kel_slab_allocations();
    Message *m = decode_exact(d);
    ASSERT_NE(m, nullptr);
    const unsigned long blocks = kel_slab_allocations() - before;
    EXPECT_LE(blocks, 4u) << "about one block per 64 KiB of values, and the message's";
    QueryValue *list = m->trans->values;
    m->trans->values = nullptr;
    wire::free_message(m);
    EXPECT_EQ(values_of(list), values);
    wire::free_values(list);
}

TEST_F(Wire, AllocationFailuresLeaveNothingBehind) {
    const std::string good = datagram(kValid);
    // Lets the first allocation fail, then the second, and so on until a decode succeeds. With two
    // allocations, n = 1 hits the values' block, n = 2 the message's, and n = 3 is never reached.
    for (long n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        ASSERT_LT(n, 10) << "decode never succeeded";
        kel_slab_fail_after(n);
        Message *m = decode_exact(good);
        // Switches the failure off again: at n = 3 it is still pending and would strike some later
        // allocation.
        kel_slab_fail_after(0);
        if (m != nullptr) {
            EXPECT_EQ(n, 3) << "two allocations, then none fails";
            wire::free_message(m);
            break;
        }
        // At n = 2 the values' block exists already when the message's fails, so the decoder has
        // to give it back.
        EXPECT_EQ(kel_slab_live(), live_before_);
    }
}

// A reply part that was well formed but could not be decoded for lack of memory
// names its transaction, so that the receiver can give up on it; nothing else
// does.
TEST_F(Wire, PartLostForLackOfMemoryNamesItsTransaction) {
    // The fault lies in the second value. The decoder must go on checking after an allocation has
    // failed, since a malformed datagram may not name a transaction.
    const std::string bad_later =
        datagram("KQ1 10 3 2\nsysinfo\nextern.1.2\nid-7\n\n1 a\n1 b\\q\n");  // bad escape
    const std::string escaped_id = datagram("KQ1 10 3 1\nsysinfo\nextern.1.2\nid\\n7\n\n1 a\n");
    const std::string query = datagram("KQ1 9 1 0\nextern.1.2\nsysinfo\nid-7\nuptime\n");
    struct Case {
        const char *name;
        std::string datagram;
        long fail;  // allocation to fail, 0: none
        // The room counts the terminator: "id-7" needs 5 bytes, so with 4 the result is empty and
        // not a shortened id that could match another transaction.
        std::size_t room;
        const char *lost;
    };
    const Case cases[] = {
        {"values block", datagram(kValid), 1, 64, "id-7"},
        {"message block", datagram(kValid), 2, 64, "id-7"},
        {"id decoded", escaped_id, 1, 64, "id\n7"},
        {"malformed after the failure", bad_later, 1, 64, ""},
        {"a query is no reply part", query, 1, 64, ""},
        {"id too long for the room", datagram(kValid), 1, 4, ""},
        {"nothing failed", datagram(kValid), 0, 64, ""},
        {"malformed", bad_later, 0, 64, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char lost[64];
        // Filled with a byte other than NUL, so an empty result proves that the decoder wrote the
        // terminator, also when it succeeds or finds the datagram malformed.
        std::memset(lost, 'z', sizeof lost);
        kel_slab_fail_after(c.fail);
        // Copied to its exact size as in decode_exact, which has no way to pass the buffer for the
        // lost id.
        std::unique_ptr<char[]> copy(new char[c.datagram.size()]);
        std::memcpy(copy.get(), c.datagram.data(), c.datagram.size());
        Message *m = wire::decode(copy.get(), c.datagram.size(), lost, c.room);
        kel_slab_fail_after(0);
        // Just one row decodes: the valid datagram with no failure set. The others end as NULL, so
        // free_message below is also called with a null pointer.
        EXPECT_EQ(m != nullptr, c.fail == 0 && c.datagram == datagram(kValid));
        wire::free_message(m);
        EXPECT_STREQ(lost, c.lost);
        EXPECT_EQ(kel_slab_live(), live_before_);
    }
}

}  // namespace
