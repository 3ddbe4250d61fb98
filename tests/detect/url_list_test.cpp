/*
 * Checks how pasted text becomes a list of labelled web addresses. Tables of inputs and results
 * cover tail trimming, caption cleaning and the whole parse, whose expected JSON comes from
 * meta_of. The caption rules have a second, slower implementation here, clean_by_passes, which one
 * test compares with clean_url_label on short strings, so a change to those rules has to be made
 * in both places. The last test shows that inputs of 64 KiB and more complete and are not cut
 * short.
 */
#include "detect/url_list.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/text.h"

namespace tekamo {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;  // label, url

// The top-level url repeats the first entry's address, so entries must hold at least one pair:
// front() on an empty vector is undefined. The empty-text case below therefore still passes one
// pair of empty strings.
nlohmann::json meta_of(const Entries& entries) {
    nlohmann::json urls = nlohmann::json::array();
    for (const auto& [label, url] : entries) {
        urls.push_back({{"label", label}, {"url", url}});
    }
    return {{"schema", 2}, {"url", entries.front().second}, {"urls", urls}};
}

TEST(UrlList, TrimUrlTail) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://a.example/x).", "https://a.example/x"},
        {"https://a.example/x\"';]", "https://a.example/x"},
        {"https://a.example/x）】，；", "https://a.example/x"},
        {"https://a.example/x,.", "https://a.example/x"},
        // Nothing else goes: white space, opening brackets, "!" and "?" stay.
        {"https://a.example/x?", "https://a.example/x?"},
        {"https://a.example/x!", "https://a.example/x!"},
        {"https://a.example/x( ", "https://a.example/x( "},
        {"https://a.example/x 。", "https://a.example/x 。"},
        {"a.b", "a.b"},
        {".,;)", ""},
        {"", ""},
    };
    for (const auto& [text, trimmed] : cases) {
        EXPECT_EQ(trim_url_tail(text), trimmed) << text;
    }
}

TEST(UrlList, CleanUrlLabel) {
    // Leading digits go as list numbers do, even when they are a year; a ")" after them is no
    // marker, so "12) Item" stops there. "_1. x_" needs two rounds: the underscore hides the
    // number, and only once it is gone can "1. " be stripped.
    const std::pair<std::string, std::string> cases[] = {
        {"  - **Docs**:  ", "Docs"},
        {"1. Home page", "Home page"},
        {"2024 annual report", "annual report"},
        {"12) Item", ") Item"},
        {"> * `code` —", "code"},
        {"\u2022 Item\u3000\u00B7", "Item"},
        {"\U0001F449 看这里：", "看这里"},
        {"、说明，", "说明"},
        {"__*bold*__ ,", "bold"},
        {"_1. x_", "x"},
        {"a - b -", "a - b"},
        {"1.2.3", ""},
        {"**", ""},
        {"", ""},
        {"(see)", "(see)"},
        {"Docs!", "Docs!"},
    };
    for (const auto& [caption, label] : cases) {
        EXPECT_EQ(clean_url_label(caption), label) << caption;
    }
}

// The cleaning as a repeated pass, step by step; the parser's single sweep must agree.
bool in(char32_t c, std::u32string_view set) {
    return set.find(c) != std::u32string_view::npos;
}

std::u32string trim32(std::u32string s) {
    while (!s.empty() && is_white_space(s.front())) {
        s.erase(0, 1);
    }
    while (!s.empty() && is_white_space(s.back())) {
        s.pop_back();
    }
    return s;
}

// Repeats until a pass changes nothing; a pass only removes characters, so the loop ends.
// "__*bold*__ ," takes three: the first leaves "bold*__", since the comma shields the right-hand
// emphasis, the second leaves "bold", and the third confirms it.
std::u32string clean_by_passes(std::u32string text) {
    const std::u32string_view markers = U"0123456789 *-.>\u2022\u3001\U0001F449";
    const std::u32string_view emphasis = U"*_`";
    const std::u32string_view separators = U",-:\u00B7\u2014\uFF0C\uFF1A";
    for (;;) {
        std::u32string s = trim32(text);
        while (!s.empty() && (in(s.front(), markers) || is_white_space(s.front()))) {
            s.erase(0, 1);
        }
        while (!s.empty() && (in(s.front(), emphasis) || is_white_space(s.front()))) {
            s.erase(0, 1);
        }
        while (!s.empty() && (in(s.back(), emphasis) || is_white_space(s.back()))) {
            s.pop_back();
        }
        // White space is not a separator here, so "a , -" loses only "-" in this loop; the trim
        // below removes the space, and the comma falls in the next pass.
        while (!s.empty() && in(s.back(), separators)) {
            s.pop_back();
        }
        s = trim32(s);
        if (s == text) {
            return s;
        }
        text = s;
    }
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    for (const char32_t c : text) {
        append_utf8(out, c);
    }
    return out;
}

// Tries each string of zero to four characters over 18 symbols, 111151 in all. The alphabet mixes
// members of the three stripping sets with white space and with "a" and ")", which no set holds
// and which therefore stop the cleaning.
TEST(UrlList, CleanUrlLabelMatchesTheRepeatedPass) {
    const std::u32string alphabet = U"1 *-.>_`,:\u00B7\u2014\uFF1A\u2022\U0001F449\u3000a)";
    const std::size_t n = alphabet.size();
    for (std::size_t length = 0; length <= 4; ++length) {
        std::size_t total = 1;
        for (std::size_t i = 0; i < length; ++i) {
            total *= n;
        }
        for (std::size_t code = 0; code < total; ++code) {
            std::u32string text;
            // Reads code as a base-n number, lowest digit first, so counting up to n^length gives
            // each string once. With n = 18 and length 2, code 20 has the digits 2 and 1, which
            // give "* ".
            for (std::size_t i = 0, rest = code; i < length; ++i, rest /= n) {
                text += alphabet[rest % n];
            }
            const std::string caption = to_utf8(text);
            ASSERT_EQ(clean_url_label(caption), to_utf8(clean_by_passes(text))) << caption;
        }
    }
}

TEST(UrlList, ParseUrlList) {
    std::string han60;
    for (int i = 0; i < 60; ++i) {
        han60 += "链";
    }
    // One character over the limit of 60. A caption this long counts as none, so in the cases
    // below the pending "Short" survives it both on a line of its own and before an address.
    const std::string latin61(61, 'a');
    const std::pair<std::string, Entries> cases[] = {
        {"https://a.example/x.", {{"", "https://a.example/x"}}},
        {"  (https://a.example/x)  ", {{"(", "https://a.example/x"}}},
        // A caption line labels the next address line only.
        {"Docs\r\n\r\nhttps://a.example\nhttps://b.example",
         {{"Docs", "https://a.example"}, {"", "https://b.example"}}},
        {"Docs: https://a.example", {{"Docs", "https://a.example"}}},
        {"- **Docs**: https://a.example", {{"Docs", "https://a.example"}}},
        // A caption on the address line wins, and the pending caption is still dropped.
        {"Old\nOwn: https://a.example\nhttps://b.example",
         {{"Own", "https://a.example"}, {"", "https://b.example"}}},
        // Numbers clean to nothing, so the pending caption (or none) is used.
        {"Links\n1. https://a.example\n2. https://b.example",
         {{"Links", "https://a.example"}, {"", "https://b.example"}}},
        // The later caption line replaces the earlier one.
        {"First\nSecond\nhttps://a.example", {{"Second", "https://a.example"}}},
        {"2024 Annual report: https://a.example", {{"Annual report", "https://a.example"}}},
        // Captions count characters: 60 Chinese characters (180 bytes) still make a label.
        {han60 + ": https://a.example", {{han60, "https://a.example"}}},
        {han60 + "链: https://a.example", {{"", "https://a.example"}}},
        {"Short\n" + latin61 + "\nhttps://a.example", {{"Short", "https://a.example"}}},
        {"Short\n" + latin61 + " https://a.example", {{"Short", "https://a.example"}}},
        // Several addresses on one line: the text before a later one includes the earlier ones.
        {"A https://a.example B https://b.example",
         {{"A", "https://a.example"}, {"A https://a.example B", "https://b.example"}}},
        {"文档：https://a.example，更多见https://b.example。",
         {{"文档", "https://a.example"}, {"文档：https://a.example，更多见", "https://b.example"}}},
        {"【官网】https://a.example/】", {{"【官网】", "https://a.example/"}}},
        {"\U0001F449 https://a.example", {{"", "https://a.example"}}},
        // Duplicates keep the first occurrence and its label.
        {"A: https://a.example\nB: https://a.example.\nC: https://a.example/",
         {{"A", "https://a.example"}, {"C", "https://a.example/"}}},
        {"ws://a.example/s wss://b.example/s http://c.example",
         {{"", "ws://a.example/s"},
          {"ws://a.example/s", "wss://b.example/s"},
          {"ws://a.example/s wss://b.example/s", "http://c.example"}}},
        // Without an address the whole text is the entry.
        {"  just some text.  ", {{"", "just some text"}}},
        {"HTTPS://A.EXAMPLE/", {{"", "HTTPS://A.EXAMPLE/"}}},
        {"", {{"", ""}}},
    };
    for (const auto& [text, entries] : cases) {
        // Comparing JSON values ignores key order, which is why the next test compares the dumped
        // text.
        EXPECT_EQ(parse_url_list(text), meta_of(entries)) << text;
    }
}

TEST(UrlList, KeysInByteOrder) {
    EXPECT_EQ(
        parse_url_list("Home https://a.example").dump(),
        R"({"schema":2,"url":"https://a.example","urls":[{"label":"Home","url":"https://a.example"}]})");
}

TEST(UrlList, PasteSizedInputsComplete) {
    constexpr std::size_t kSize = 64 * 1024;
    // Appends whole units, so the result may run past kSize by less than one unit; a one-character
    // unit gives kSize exactly, which the last check relies on.
    auto repeat = [](std::string_view unit) {
        std::string out;
        while (out.size() < kSize) {
            out += unit;
        }
        return out;
    };
    // One line of thousands of addresses, each with the whole line before it as its caption.
    const nlohmann::json many = parse_url_list(repeat("1. https://a.example/ "));
    EXPECT_EQ(many["urls"].size(), 1u);
    std::string distinct;
    for (int i = 0; distinct.size() < kSize; ++i) {
        distinct += "- https://a.example/" + std::to_string(i) + " ";
    }
    const nlohmann::json all = parse_url_list(distinct);
    EXPECT_GT(all["urls"].size(), 2000u);
    EXPECT_EQ(all["urls"][0]["label"], "");
    // Long runs that the caption cleaning strips from both ends.
    EXPECT_EQ(parse_url_list(repeat("1-*_") + "x" + repeat("-*") +
                             " https://a.example")["urls"][0]["label"],
              "x");
    EXPECT_EQ(parse_url_list(repeat("-*") + "\nhttps://a.example")["urls"][0]["label"], "");
    // The repeated text never contains "://", so no address is found and the whole text is the
    // single entry.
    EXPECT_EQ(parse_url_list(repeat("http:/"))["urls"].size(), 1u);
    EXPECT_EQ(parse_url_list("https://" + repeat("a"))["url"].get<std::string>().size(), kSize + 8);
}

}  // namespace
}  // namespace tekamo
