/*
 * Checks full lower-casing, the character classes and the search that works on lower-cased text.
 * The mapping can change a text's length and depends on context, as with the final sigma, so it is
 * tested both as a returned string and written into the caller's memory. A sweep over all code
 * points then proves what LowercaseFinder needs to skip uncased characters, and a table checks its
 * results.
 */
#include "common/unicode.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/text.h"

namespace tekamo {
namespace {

TEST(LowercaseFull, UsesTheFullMappingWithFinalSigma) {
    struct Case {
        const char* text;
        const char* lower;
    };
    const Case cases[] = {
        {"ABC xyz", "abc xyz"},
        {"STRAẞE STRASSE", "straße strasse"},    // ß stays ß; capital sharp s becomes ß
        {"İstanbul", "i\u0307stanbul"},          // one character becomes two
        {"ΟΔΟΣ ΟΔΟΣ.", "οδο\u03c2 οδο\u03c2."},  // final sigma at a word's end
        {"ΣΑ", "\u03c3α"},                       // not final
        {"\u212A", "k"},                         // Kelvin sign
        {"中文 ＡＢＣ", "中文 ａｂｃ"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lowercase_full(c.text), c.lower) << c.text;
        // Into the caller's memory: the same text, and nothing written when it does not fit.
        const std::string_view text = c.text;
        // Room for the largest growth: "İ" takes 2 bytes and becomes "i" with a combining dot in
        // 3, which is half as much again.
        std::string out(text.size() * 3 / 2 + 4, '#');
        const std::size_t length = lowercase_full_to(text, out);
        EXPECT_EQ(out.substr(0, length), c.lower) << c.text;
        // With one byte too few the call must still return the full length, so a caller can tell
        // that the text did not fit. For the empty text the length is 0 and an empty buffer is
        // enough.
        std::string tight(length > 0 ? length - 1 : 0, '#');
        EXPECT_EQ(lowercase_full_to(text, tight), length) << c.text;
    }
    // Lower-case text outside ASCII is left as it is, upper case beside it is still mapped.
    std::string out(64, '#');
    EXPECT_EQ(out.substr(0, lowercase_full_to("café ÉTÉ 数据", out)), "café été 数据");
    EXPECT_EQ(lowercase_full("ß"), "ß");
    EXPECT_EQ(lowercase_full("I"), "i");  // the root rules: no Turkish dotless i
}

TEST(UnicodeProperties, AlphanumericWhiteSpaceAndTheCjkRanges) {
    for (char32_t c : {U'a', U'Z', U'é', U'中', U'ا', U'٣', U'Ⅻ', U'½', U'7'}) {
        EXPECT_TRUE(is_alphanumeric(c)) << static_cast<unsigned>(c);
    }
    for (char32_t c : {U'-', U' ', U'_', U'"', U'。', U'\u0301'}) {
        EXPECT_FALSE(is_alphanumeric(c)) << static_cast<unsigned>(c);
    }
    for (char32_t c : {U'\t', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
                       U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
        EXPECT_TRUE(is_unicode_white_space(c)) << static_cast<unsigned>(c);
    }
    for (char32_t c : {U'\u200B', U'\u180E', U'x', U'\uFEFF'}) {
        EXPECT_FALSE(is_unicode_white_space(c)) << static_cast<unsigned>(c);
    }
    struct Range {
        char32_t first;
        char32_t last;
    };
    // Tests both ends of each range and the character just outside each end; no two of the ranges
    // touch, so every such neighbour must be refused.
    for (const Range r : {Range{0x4E00, 0x9FFF}, Range{0x3400, 0x4DBF}, Range{0x3040, 0x30FF},
                          Range{0xAC00, 0xD7AF}}) {
        EXPECT_TRUE(is_cjk_search_char(r.first));
        EXPECT_TRUE(is_cjk_search_char(r.last));
        EXPECT_FALSE(is_cjk_search_char(r.first - 1)) << static_cast<unsigned>(r.first);
        EXPECT_FALSE(is_cjk_search_char(r.last + 1)) << static_cast<unsigned>(r.last);
    }
    EXPECT_TRUE(contains_cjk_search_char("abc カ"));
    // "ㄅ" is U+3105, a little beyond the range that ends at U+30FF.
    EXPECT_FALSE(contains_cjk_search_char("abc ㄅ"));
}

// The finder skips the mapping for characters outside Cased; that holds only if the mapping
// never produces such a character from another one, nor changes one.
TEST(LowercaseFinder, UncasedCharactersMapOnlyToThemselvesAndFewMapIntoAscii) {
    std::string lower;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates are not characters and have no valid UTF-8 form.
        if ((c >= 0xD800 && c <= 0xDFFF)) {
            continue;
        }
        std::string text;
        append_utf8(text, c);
        lowercase_full_into(text, lower);
        // U+0130 gives "i" plus U+0307, and U+212A gives "k". They are the only characters outside
        // ASCII whose lower case may hold an ASCII byte, which is one with its top bit clear.
        if (c >= 0x80 && c != 0x130 && c != 0x212A) {
            ASSERT_TRUE(std::ranges::none_of(lower, [](char b) { return (b & 0x80) == 0; }))
                << std::hex << static_cast<unsigned>(c) << " lower-cases into ASCII";
        }
        // U+0307 is let through because it is uncased and yet produced from U+0130, which makes it
        // the one exception to the rule being checked.
        if (!is_cased(c) && c != 0x0307) {
            ASSERT_EQ(lower, text) << std::hex << static_cast<unsigned>(c);
            continue;
        }
        for (std::size_t pos = 0; pos < lower.size();) {
            const DecodedChar produced = decode_utf8_at(lower, pos);
            if (produced.code_point != c) {
                // Whatever a cased character turns into must itself be cased, or be U+0307;
                // otherwise a skipped character could have come from another one.
                ASSERT_TRUE(is_cased(produced.code_point) || produced.code_point == 0x0307)
                    << std::hex << static_cast<unsigned>(c) << " gives "
                    << static_cast<unsigned>(produced.code_point);
            }
            pos += produced.length;
        }
    }
}

TEST(LowercaseFinder, FindsTheNeedleInTheLowerCasedHaystack) {
    struct Case {
        const char* needle;
        const char* haystack;
        bool found;
    };
    // All needles are already in lower case. "İ" becomes two characters and either part can be
    // found, "ẞ" becomes "ß" and not "ss", and a sigma at a word's end matches only its final
    // form. An empty needle is found in any text.
    const Case cases[] = {
        {"abc", "xABCx", true},      {"abc", "xAB Cx", false},
        {"straße", "STRAẞE", true},  {"strasse", "STRAẞE", false},
        {"i\u0307", "İ", true},      {"\u0307", "İ", true},
        {"οδο\u03c2", "ΟΔΟΣ", true}, {"οδο\u03c3", "ΟΔΟΣ", false},
        {"k", "\u212A", true},       {"k", "中\u212A", true},
        {"i", "中İ", true},          {"abc", "中ABC", true},
        {"数据", "大数据库", true},  {"数据", "数 据", false},
        {"é", "plain ascii", false}, {"2024-01", "Date 2024-01-02", true},
        {"a-1", "A-1", true},        {"a-1", "A_1", false},
        {"", "anything", true},
    };
    for (const Case& c : cases) {
        LowercaseFinder finder{std::string(c.needle)};
        EXPECT_EQ(finder.found_in(c.haystack), c.found) << c.needle << " in " << c.haystack;
    }
}

}  // namespace
}  // namespace tekamo
