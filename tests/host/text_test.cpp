// Text helpers: variables set by copy (allocator blocks), cleared by release,
// and a comparison that takes NULL.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "kelhost.h"
#include "no_blocks_left.h"

namespace {

// Runs the text helpers on char pointers that own allocator blocks, comparing kel_slab_live() with
// live_before_ from the base fixture to catch an old text left behind. A variable starts as NULL
// or as a slab_dstrdup block, and one still holding a text is freed before its test ends.
class Text : public NoBlocksLeft {};

// A text without a terminator within its bytes, alone on the heap, so that a read
// past n shows under AddressSanitizer.
std::unique_ptr<char[]> unterminated(const char *bytes, std::size_t n) {
    std::unique_ptr<char[]> p(new char[n]);
    std::memcpy(p.get(), bytes, n);
    return p;
}

TEST_F(Text, SetText) {
    struct Case {
        const char *name;
        const char *old_text;  // nullptr: the variable starts as NULL
        const char *text;
        const char *expected;  // nullptr: the variable ends as NULL
    };
    const Case cases[] = {
        {"into an empty variable", nullptr, "abc", "abc"},
        {"replacing a text", "old", "new text", "new text"},
        {"the empty text", "old", "", ""},
        {"NULL clears", "old", nullptr, nullptr},
        {"NULL into an empty variable", nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The old text has to be a block of the allocator, because str___set_text releases what it
        // replaces.
        char *var = c.old_text ? slab_dstrdup(c.old_text, __FILE_NAME__, __LINE__) : nullptr;
        EXPECT_EQ(str___set_text(&var, c.text), 0);
        if (c.expected == nullptr) {
            EXPECT_EQ(var, nullptr);
        } else {
            ASSERT_NE(var, nullptr);
            EXPECT_STREQ(var, c.expected);
            EXPECT_NE(var, c.text) << "a copy, not the text itself";
        }
        // A held text counts as one block: replacing "old" leaves live_before_ + 1, clearing it
        // leaves live_before_.
        EXPECT_EQ(kel_slab_live(), live_before_ + (var != nullptr));
        slab_cbcontext_free(var, __FILE_NAME__, __LINE__);  // a block of the allocator
    }
}

TEST_F(Text, SetTextFromItsOwnText) {
    char *var = slab_dstrdup("self", __FILE_NAME__, __LINE__);
    // The source is the very block being replaced, so the copy must be made before the old text is
    // released.
    EXPECT_EQ(str___set_text(&var, var), 0);
    EXPECT_STREQ(var, "self");
    EXPECT_EQ(str___set_n_text(&var, var, 2), 0);
    EXPECT_STREQ(var, "se");
    str___clear_text(&var);
}

TEST_F(Text, SetNText) {
    struct Case {
        const char *name;
        const char *bytes;
        std::size_t size;  // bytes available at text
        int n;
        int result;
        const char *expected;  // nullptr: the variable ends as NULL
    };
    // At n = 6 no byte follows the text, so the terminator must come from the copy and not from
    // reading text[6].
    const Case cases[] = {
        {"the first n bytes", "abcdef", 6, 3, 0, "abc"},
        {"all of them", "abcdef", 6, 6, 0, "abcdef"},
        {"zero bytes", "abcdef", 6, 0, 0, ""},
        {"stops at a NUL within n", "ab\0cd", 5, 5, 0, "ab"},
        {"addressee of a query", "sysinfo:uptime", 14, 7, 0, "sysinfo"},
        {"negative n fails", "abc", 3, -1, -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = unterminated(c.bytes, c.size);
        char *var = slab_dstrdup("old", __FILE_NAME__, __LINE__);
        EXPECT_EQ(str___set_n_text(&var, text.get(), c.n), c.result);
        if (c.expected == nullptr) {
            // A negative n still gives up "old": the variable ends as NULL, not unchanged.
            EXPECT_EQ(var, nullptr);
        } else {
            ASSERT_NE(var, nullptr);
            EXPECT_STREQ(var, c.expected);
        }
        EXPECT_EQ(kel_slab_live(), live_before_ + (var != nullptr)) << "the old text is released";
        str___clear_text(&var);
    }
}

TEST_F(Text, FailedCopyLeavesTheVariableNull) {
    for (int with_n = 0; with_n < 2; ++with_n) {
        SCOPED_TRACE(with_n ? "str___set_n_text" : "str___set_text");
        char *var = slab_dstrdup("old", __FILE_NAME__, __LINE__);
        // Set after the old text is made, so that the allocation to fail is the copy's and not the
        // one for "old".
        kel_slab_fail_after(1);
        EXPECT_EQ(with_n ? str___set_n_text(&var, "new", 3) : str___set_text(&var, "new"), -1);
        EXPECT_EQ(var, nullptr);
        EXPECT_EQ(kel_slab_live(), live_before_) << "the old text is released";
    }
}

TEST_F(Text, ClearText) {
    char *var = slab_dstrdup("x", __FILE_NAME__, __LINE__);
    str___clear_text(&var);
    EXPECT_EQ(var, nullptr);
    str___clear_text(&var);  // clearing a cleared variable is harmless
    EXPECT_EQ(var, nullptr);
    str___clear_text(nullptr);
    EXPECT_EQ(str___set_text(nullptr, "x"), -1);
    EXPECT_EQ(str___set_n_text(nullptr, "x", 1), -1);
}

// Reduces a result to -1, 0 or 1, since a comparison of this kind promises a sign and not a size;
// 5 gives 1 - 0 = 1.
int sign(int x) { return (x > 0) - (x < 0); }

TEST(TextCompare, StrcmpSafe) {
    struct Case {
        const char *a;
        const char *b;
        int sign;
    };
    // NULL sorts before the empty text. Bytes compare as unsigned: 0xff is 255 and comes after
    // 'a', 97, where a signed char would be -1 and come first.
    const Case cases[] = {
        {nullptr, nullptr, 0}, {nullptr, "", -1}, {"", nullptr, 1}, {nullptr, "a", -1},
        {"a", nullptr, 1},     {"", "", 0},       {"a", "a", 0},    {"a", "b", -1},
        {"b", "a", 1},         {"ab", "a", 1},    {"a", "ab", -1},  {"\xff", "a", 1},
    };
    for (const Case &c : cases) {
        // A std::string cannot be built from a null pointer, hence the word NULL.
        SCOPED_TRACE(std::string(c.a ? c.a : "NULL") + " vs " + (c.b ? c.b : "NULL"));
        EXPECT_EQ(sign(strcmp_safe(c.a, c.b)), c.sign);
    }
}

}  // namespace
