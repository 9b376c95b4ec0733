// The answer file: what a recording writes reads back as the same answers,
// whatever bytes the texts hold.

#include "answers.h"

#include <gtest/gtest.h>

#include <string>

namespace kel::tools {
namespace {

// Checks the answer file format in both directions. The first test formats an Answer, parses the
// text and compares every part and value; every_byte gives it a text with each byte from 1 to 255,
// leaving out NUL. The other tests parse literal files to fix the lookup order and the accepted
// durations, and read the results through AnswerFile::find.
std::string every_byte() {
    std::string text;
    for (int c = 1; c < 256; ++c) text.push_back(static_cast<char>(c));
    return text;
}

TEST(AnswerFile, WrittenAnswersReadBackTheSame) {
    // Texts that a line-based format could easily change: blanks that might be trimmed, a
    // backslash that looks like an escape, a comment sign, line ends.
    const std::string texts[] = {
        every_byte(), " blank at both ends ", "\\x41 is not A", "#", "", "trailing tab\t", "\r\n"};
    for (const std::string &text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        Answer answer;
        // Part 1 keeps its defaults, so a part without values must survive between two filled
        // ones.
        answer.parts.resize(3);
        answer.parts[0].pause_ms = 7;
        // The lowest int is written as a difference because 2147483648 does not fit an int.
        answer.parts[0].values = {{1, text}, {-2147483647 - 1, "lowest"}, {0, ""}};
        answer.parts[2].pause_ms = 1500;
        answer.parts[2].values = {{2147483647, text}};
        answer.silent = true;
        // The empty text is tried as a value only; the key falls back to "k".
        const std::string key = text.empty() ? "k" : text;
        const std::string written = format_answer(key, false, answer);

        AnswerFile file;
        std::string error;
        ASSERT_TRUE(parse_answers(written, &file, &error)) << error << "\n" << written;
        const AnswerEntry *entry = file.find(key);
        ASSERT_NE(entry, nullptr) << written;
        ASSERT_EQ(entry->answers.size(), 1u);
        const Answer &read = entry->answers[0];
        EXPECT_TRUE(read.silent);
        ASSERT_EQ(read.parts.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(read.parts[i].pause_ms, answer.parts[i].pause_ms);
            ASSERT_EQ(read.parts[i].values.size(), answer.parts[i].values.size());
            for (std::size_t v = 0; v < read.parts[i].values.size(); ++v) {
                EXPECT_EQ(read.parts[i].values[v].state, answer.parts[i].values[v].state);
                EXPECT_EQ(read.parts[i].values[v].text, answer.parts[i].values[v].text);
            }
        }
    }
}

TEST(AnswerFile, ExactTextBeforeGlobsAndGlobsInFileOrder) {
    AnswerFile file;
    std::string error;
    ASSERT_TRUE(
        parse_answers("match mem.*\nvalue 1 glob1\n"
                      "match *\nvalue 1 any\n"
                      "query mem.free\nvalue 1 exact\n"
                      "match mem.*\nvalue 1 glob2\n",
                      &file, &error))
        << error;
    ASSERT_NE(file.find("mem.free"), nullptr);
    // All three patterns match mem.free and the exact one stands third in the file, yet it wins.
    EXPECT_EQ(file.find("mem.free")->answers[0].parts[0].values[0].text, "exact");
    // Both "match mem.*" blocks are answers of one entry, served in turn.
    ASSERT_EQ(file.find("mem.total")->answers.size(), 2u);
    EXPECT_EQ(file.find("mem.total")->answers[1].parts[0].values[0].text, "glob2");
    // "*" matches mem.total as well, but "mem.*" comes before it; only uptime falls through to
    // "any".
    EXPECT_EQ(file.find("uptime")->answers[0].parts[0].values[0].text, "any");
    // Counts answers, not entries: three entries hold four.
    EXPECT_EQ(file.answer_count(), 4u);
}

TEST(AnswerFile, Durations) {
    // A bare number is in milliseconds. A fraction needs the unit s and at most three decimals:
    // "1.5s" is 1500, "1.0001s" is refused.
    const struct {
        const char *text;
        int64_t ms;  // -1: refused
    } cases[] = {{"250", 250},  {"250ms", 250},     {"2s", 2000},    {"1.5s", 1500}, {"0", 0},
                 {"0.001s", 1}, {"3600s", 3600000}, {"3601s", -1},   {"1.5", -1},    {"1.5ms", -1},
                 {"-1", -1},    {"s", -1},          {"1.0001s", -1}, {"", -1},       {"2 s", -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        AnswerFile file;
        std::string error;
        const bool ok =
            parse_answers(std::string("query q\ndelay ") + c.text + "\n", &file, &error);
        EXPECT_EQ(ok, c.ms >= 0) << error;
        if (ok) {
            EXPECT_EQ(file.find("q")->answers[0].parts[0].pause_ms, c.ms);
        } else {
            // rfind from position 0 tests for a prefix; the 2 is the line of the delay.
            EXPECT_EQ(error.rfind("2: 'delay' wants a time", 0), 0u) << error;
        }
    }
}

}  // namespace
}  // namespace kel::tools
