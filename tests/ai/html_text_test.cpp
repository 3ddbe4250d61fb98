#include "ai/html_text.h"

#include <gtest/gtest.h>

namespace tekamo {
namespace {

TEST(DecodeUtf8Lossy, OneReplacementPerMalformedSequence) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain 文字 😀", "plain 文字 😀"},
        {"a\xff"
         "b",
         "a\uFFFDb"},
        // A character cut short is one sequence, however many of its bytes are there.
        {"x\xe4\xb8", "x\uFFFD"},
        {"\xf0\x9f\x98"
         "a",
         "\uFFFDa"},
        // Bytes that no well-formed character starts with are one sequence each: an overlong
        // form, a surrogate, a code point past U+10FFFF, a stray continuation byte.
        {"\xc0\xaf", "\uFFFD\uFFFD"},
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\x80"
         "a",
         "\uFFFDa"},
        {std::string("n\0ul", 4), std::string("n\0ul", 4)},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(decode_utf8_lossy(bytes), text) << bytes;
    }
}

TEST(HtmlToText, TagsEntitiesAndFolding) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain", "plain\n"},
        {"a<b>bold</b>c", "aboldc\n"},
        // Line-breaking tags: exactly p, /p, br, li, and every name beginning with h.
        {"a<p>b</p>c<br>d<li>e", "a\nb\nc\nd\ne\n"},
        {"a<hr>b<html>c<head>d<header>e<h1>f", "a\nb\nc\nd\ne\nf\n"},
        {"a<br/>b<p class=x>c</li>d</h1>e<P>f< BR >g", "abcde\nf\ng\n"},
        // Script, style and noscript bodies go, whatever "<" they hold; the closing tag matches in
        // any case with anything before its ">".
        {"one<script>if (a < b) x();</SCRIPT >two", "onetwo\n"},
        {"one<style type=\"text/css\">p{}</style>two<noscript>on</noscript>three", "onetwothree\n"},
        {"one<script>never closed <p> text", "one\n"},
        {"one<scripts>x</script>two", "onetwo\n"},
        // Comments: closed in the tag itself, or running to the first "-->".
        {"a<!-- c -->b", "ab\n"},
        {"a<!-- x > y -->b", "ab\n"},
        {"a<!--x>y--z-->b", "ab\n"},
        {"a<!-- never closed > b", "a\n"},
        // A "<" without a later ">" takes the rest of the page.
        {"a < b", "a\n"},
        {"a<>b", "ab\n"},
        {"x &lt;tag&gt; &amp;lt; &amp;nbsp; &quot;q&quot; &#39;&apos; &#x2F;&#47; &AMP; &#60;",
         "x <tag> < &nbsp; \"q\" '' // &AMP; &#60;\n"},
        {"a&nbsp;&nbsp;b", "a b\n"},
        {"  lead \t in\u3000side  \r\n\r\n\r\n\n next\n\n", "lead in side\n\nnext\n\n"},
        {"\n\nx", "\nx\n"},
        {"<p>para one</p>\n<p>para two</p>", "\npara one\n\npara two\n"},
    };
    for (const auto& [html, text] : cases) {
        EXPECT_EQ(html_to_text(html), text) << html;
    }
}

TEST(ExtractPageTitle, FirstTitleElement) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"<html><head><TITLE lang=en>  A &amp; B  </TITLE></head>", "A &amp; B"},
        {"<title></title><p>x", ""},
        {"<title>one</title><title>two</title>", "one"},
        {"<title>a <b>bold</b> \u3000</title>", "a <b>bold</b>"},
        {"<title>标题 Ä</tItLe>", "标题 Ä"},
        {"<title>no end", std::nullopt},
        {"<title", std::nullopt},
        {"<p>no title</p>", std::nullopt},
        // The search starts from the first "<title", whatever follows it.
        {"<titlex>odd</title>", "odd"},
    };
    for (const auto& [html, title] : cases) {
        EXPECT_EQ(extract_page_title(html), title) << html;
    }
}

// Pages built to make a careless walk go back over the same bytes for every tag; each finishes in
// one pass (a quadratic walk would not end within the test's time).
TEST(HtmlToText, HostilePagesAreWalkedOnce) {
    constexpr std::size_t kSize = 1u << 20;
    EXPECT_EQ(html_to_text(std::string(kSize, '<')), "");
    EXPECT_EQ(html_to_text("x" + std::string(kSize, '<') + ">y"), "xy\n");
    std::string nested;
    for (std::size_t i = 0; nested.size() < kSize; ++i) {
        nested += "<div><span>";
    }
    EXPECT_EQ(html_to_text(nested + "deep"), "deep\n");
    std::string unclosed_scripts;
    while (unclosed_scripts.size() < kSize) {
        unclosed_scripts += "<script></scrip";
    }
    EXPECT_EQ(html_to_text("a" + unclosed_scripts), "a\n");
    std::string comments;
    while (comments.size() < kSize) {
        comments += "<!-- x>--";
    }
    EXPECT_EQ(html_to_text("a" + comments), "a\n");
    std::string entities;
    while (entities.size() < kSize) {
        entities += "&amp;amp;";
    }
    EXPECT_EQ(html_to_text(entities).size(), entities.size() / 9 * 5 + 1);
    EXPECT_EQ(html_to_text(std::string(kSize, ' ') + "x" + std::string(kSize, '\n')), "x\n\n");
    EXPECT_EQ(extract_page_title(std::string(kSize, '<') + "<title>t"), std::nullopt);
}

}  // namespace
}  // namespace tekamo
