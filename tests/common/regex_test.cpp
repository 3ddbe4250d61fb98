#include "common/regex.h"

#include <gtest/gtest.h>

#include <string>

namespace tekamo {
namespace {

TEST(Regex, WhiteSpaceClassIsUnicodeWhiteSpace) {
    const Regex space(R"(^\s$)");
    for (const char* ws : {"\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680",
                           "\u2000", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"}) {
        EXPECT_TRUE(space.test(ws)) << ws;
    }
    // U+180E and U+200B are not White_Space.
    for (const char* other : {"\u180E", "\u200B", "a", "\u00B7"}) {
        EXPECT_FALSE(space.test(other)) << other;
    }
    const Regex non_space(R"(^[\S]+$)");
    EXPECT_TRUE(non_space.test("ab\u200B"));
    EXPECT_FALSE(non_space.test("a\u3000b"));
}

TEST(Regex, WordBoundaryUsesUnicodeWordCharacters) {
    const Regex wise(R"((?i)\bwise\b)");
    EXPECT_FALSE(wise.test("otherwise"));
    EXPECT_TRUE(wise.test("Wise:"));
    // Chinese letters are word characters, so no boundary between them and an English word.
    EXPECT_FALSE(wise.test("中wise"));
    // A combining mark continues a word.
    EXPECT_FALSE(wise.test("wise\u0301"));
    // Superscript two is a number but not a decimal digit: it is no word character.
    EXPECT_TRUE(wise.test("wise\u00B2"));
}

TEST(Regex, DigitIsAnyDecimalDigitAndDollarOnlyAtEnd) {
    EXPECT_TRUE(Regex(R"(^\d{3}$)").test("１２３"));
    EXPECT_FALSE(Regex(R"(^[0-9]{3}$)").test("１２３"));
    EXPECT_FALSE(Regex("abc$").test("abc\n"));
}

TEST(Regex, FindAllAndCaptures) {
    const Regex pairs(R"((\w)=(\d))");
    const std::string text = "a=1 b=2 c=x";
    const auto all = pairs.find_all(text);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].whole.of(text), "b=2");
    const auto groups = pairs.captures(text);
    ASSERT_TRUE(groups);
    EXPECT_EQ((*groups)[2], "1");
    EXPECT_FALSE(Regex("(x)|(y)").captures("y")->at(1).has_value());
}

TEST(Regex, LeftmostFirstAlternationAndLazy) {
    const Regex alt("ab|abc");
    const std::string text = "xabc";
    EXPECT_EQ(alt.find(text)->whole.of(text), "ab");
    const std::string lazy_text = "<a><b>";
    EXPECT_EQ(Regex("<.+?>").find(lazy_text)->whole.of(lazy_text), "<a>");
}

TEST(Regex, ReplaceAllExpandsGroups) {
    const Regex re(R"((\w+)@(\w+))");
    EXPECT_EQ(re.replace_all("x a@b y c@d", "${2}.$1$$"), "x b.a$ y d.c$");
    EXPECT_EQ(Regex("a*").replace_all("baa", "-"), "-b-");
}

TEST(Regex, RewriteLeavesClassesAndEscapesIntact) {
    EXPECT_EQ(rewrite_unicode_classes(R"([^\s'])"), R"([^\p{White_Space}'])");
    EXPECT_EQ(rewrite_unicode_classes(R"([]\b]\\s)"), R"([]\b]\\s)");
}

TEST(Regex, EngineErrorIsAnErrorNotNoMatch) {
    struct Case {
        const char* pattern;
        std::string subject;
    };
    const Case cases[] = {
        // Nested repeats backtrack through every split of the a's: the match limit.
        {R"((?:a+)+b)", std::string(40, 'a') + "cb"},
        // One backtracking frame per character, then no "c": more than the 64 MB JIT stack.
        {R"(^(?:a|b)*c)", std::string(8'000'000, 'a')},
    };
    for (const Case& c : cases) {
        const Regex regex(c.pattern);
        EXPECT_THROW(regex.test(c.subject), RegexError) << c.pattern;
    }
}

}  // namespace
}  // namespace tekamo
