/*
 * Checks the text helpers on UTF-8 input: trimming, validation and repair, replacement, counting
 * and cutting by character, and splitting into lines. Lengths mean characters in some helpers and
 * bytes in others, so multi-byte text is used to tell them apart.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace tekamo {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim("\u3000\t a b \u00A0\n"), "a b");
    EXPECT_EQ(trim("\u200Bx\u200B"), "\u200Bx\u200B");
    EXPECT_EQ(trim(" \u2028 "), "");
    EXPECT_EQ(trim(""), "");
}

TEST(Text, Utf8ValidationAndRepair) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The refused rows are, in order, an overlong form, a surrogate, a cut-off sequence, a value
    // above U+10FFFF and a lone continuation byte.
    const Case cases[] = {
        {"plain", true},
        {"中文", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xC0\xAF", false},
        {"\xED\xA0\x80", false},
        {"\xE4\xB8", false},
        {"\xF4\x90\x80\x80", false},
        {"\x80", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
        EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.text)));
        // After runs of ASCII of every length around the eight bytes read at once.
        for (std::size_t run = 1; run <= 17; ++run) {
            const std::string after = std::string(run, 'a') + c.text;
            EXPECT_EQ(is_valid_utf8(after), c.valid) << run << " " << c.text;
            EXPECT_EQ(is_valid_utf8(after + std::string(run, 'b')), c.valid) << run;
        }
    }
    // The literal is split because the "b" would otherwise be read as a further digit of the hex
    // escape.
    EXPECT_EQ(to_valid_utf8("a\xFF"
                            "b"),
              "a\uFFFD"
              "b");
}

TEST(Text, ReplaceEveryReplacesEachOccurrenceOnce) {
    EXPECT_EQ(replace_every("a-b-c", "-", "--"), "a--b--c");
    // The search goes on behind each match: the first two letters become "b" and the single one
    // left stays.
    EXPECT_EQ(replace_every("aaa", "aa", "b"), "ba");
    EXPECT_EQ(replace_every("abc", "", "x"), "abc");
    EXPECT_EQ(replace_every("", "a", "b"), "");
}

TEST(Text, CharactersAreCountedAndCutAtBoundaries) {
    EXPECT_EQ(char_count("中文ab"), 4u);
    EXPECT_EQ(cut_chars("中文ab", 1), "中");
    EXPECT_EQ(cut_chars("ab", 5), "ab");
    // Byte 4 lies inside the second three-byte character, so the result falls back to its start at
    // 3.
    EXPECT_EQ(floor_char_boundary("中文", 4), 3u);
}

TEST(Text, LinesSplitAtLineFeedWithCarriageReturnInBreak) {
    using Lines = std::vector<std::string_view>;
    // A line feed at the end closes the last line and does not open an empty one.
    EXPECT_EQ(split_lines("a\r\nb\n"), (Lines{"a", "b"}));
    EXPECT_EQ(split_lines("a\rb"), (Lines{"a\rb"}));
    EXPECT_EQ(split_lines("\n\nx"), (Lines{"", "", "x"}));
    EXPECT_EQ(split_lines("x\r"), (Lines{"x\r"}));
    EXPECT_TRUE(split_lines("").empty());
}

}  // namespace
}  // namespace tekamo
