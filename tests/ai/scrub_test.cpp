/*
 * Pins how an AI answer is cleaned of the names of the vendor behind the gateway. A line with a
 * gateway word that the source text lacks starts the pass; credit lines and label lines naming a
 * vendor are then dropped, and names left in other lines are cut out and the gaps tidied. The
 * helpers for vendor words, credits, labels, bullets and tidying have tables of their own. The
 * vendor pattern is also compared with a backtracking reference on random text and run on very
 * long input.
 */
#include "ai/scrub.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/regex.h"
#include "common/text.h"

namespace tekamo {
namespace {

struct ScrubCase {
    std::string answer;
    std::string source;
    std::string scrubbed;
};

// A label line goes only when its value names a vendor: "模型：日日新" is dropped while "模型：通用大模型"
// stays. Once the pass has started, carriage returns, outer blanks and lines left empty go too,
// which is why the third case ends as "回答\n正文".
TEST(ScrubVendorMentions, DropsCreditsAndRemovesTheGatewayVendor) {
    const ScrubCase cases[] = {
        // Nothing to do: byte for byte, blanks and carriage returns included.
        {"  Hello\r\nworld \n", "", "  Hello\r\nworld \n"},
        {"SenseTime 的模型\r\n", "关于 SENSETIME 的问题", "SenseTime 的模型\r\n"},
        // Once a gateway word starts the pass, any vendor's credit line goes.
        {"日日新 回答\r\nPowered by OpenAI\n由智谱研发\n正文\n", "", "回答\n正文"},
        {"- **模型**：日日新\n模型：通用大模型\n", "", "模型：通用大模型"},
        {"| 项目 | 值 |\n| 技术支持 | 商汤科技 |\n", "", "| 项目 | 值 |"},
        {"本回答由商汤科技（SenseTime）提供的日日新模型生成", "", "本回答提供的模型生成"},
        {"结论如下\n（日日新）\n", "", "结论如下"},
        {"sensenova模型给出的结论：是", "", "：是"},
        {"见 api.sensenova.cn 与 SenseChat-5 文档", "", "见 与 文档"},
        {"商汤\n日日新\n", "", ""},
        // A source word only keeps a line from starting the pass: a line tidied for another
        // name loses every gateway name.
        {"商汤说\n商汤的日日新", "商汤", "商汤说\n的"},
    };
    for (const ScrubCase& c : cases) {
        EXPECT_EQ(scrub_vendor_mentions(c.answer, c.source), c.scrubbed) << c.answer;
    }
}

TEST(ScrubVendorMentions, InvalidUtf8IsReplacedNotTrusted) {
    // No gateway word starts the pass here, so the stray byte comes back as it was. In the next
    // check the pass runs, and the byte comes out as U+FFFD.
    EXPECT_EQ(scrub_vendor_mentions("ok \xff", ""), "ok \xff");
    EXPECT_EQ(scrub_vendor_mentions("日日新\xff说", ""), "\xEF\xBF\xBD说");
}

// The exemption works word by word: a source that names sensenova excuses "SenseNova" but not the
// "商汤" beside it. OpenAI is not a gateway word, so it never starts the pass by itself.
TEST(VendorWords, GatewayWordsAreExemptedBySourceAndComparedInFullLowerCase) {
    EXPECT_TRUE(mentions_gateway_vendor("SenseNova", ""));
    EXPECT_FALSE(mentions_gateway_vendor("SenseNova", "sensenova"));
    EXPECT_TRUE(mentions_gateway_vendor("SenseNova and 商汤", "sensenova"));
    EXPECT_FALSE(mentions_gateway_vendor("OpenAI", ""));
    // "DEEPSEEK-FLASH" lower-cases into a gateway word; full mapping: "İ" becomes "i̇".
    EXPECT_TRUE(mentions_gateway_vendor("DEEPSEEK-FLASH", ""));
    EXPECT_TRUE(mentions_any_vendor("KIMİ"));
    EXPECT_TRUE(mentions_any_vendor("Claude"));
    EXPECT_FALSE(mentions_any_vendor("a plain sentence"));
}

// Both halves are needed: "powered by love" has the prefix and "由我提供" has the form, but neither
// names a vendor. The credit must also open the line once quote marks, bullets and bold are
// passed, so "本模型由 OpenAI 研发" is ordinary text.
TEST(AttributionLines, NeedAPrefixOrTheChineseFormAndAVendor) {
    const std::pair<std::string, bool> cases[] = {
        {"Powered by OpenAI", true}, {"> - **Built by Anthropic**", true},
        {"powered by love", false},  {"Created by: OpenAI", false},
        {"由智谱研发", true},        {"由商汤科技提供支持", true},
        {"由我提供", false},         {"本模型由 OpenAI 研发", false},
    };
    for (const auto& [line, credits] : cases) {
        EXPECT_EQ(is_attribution_line(line), credits) << line;
    }
}

// Bullets and bold marks come off the label, then the first colon of either width splits: "a:b：c"
// gives "a" and "b：c". A dash that opens the line is no separator, so "— x — y" splits at the
// second one. A table row needs a filled first cell and a second cell; the third is ignored.
TEST(LabelLines, SplitTablesBracketsColonsAndDashes) {
    struct Case {
        std::string line;
        std::optional<std::pair<std::string, std::string>> split;
    };
    const Case cases[] = {
        {"| **Model** | SenseNova | x |", std::pair{"Model", "SenseNova"}},
        {"|  | 值 |", std::nullopt},
        {"|a|", std::nullopt},
        {"【 模型 】 日日新", std::pair{"模型", "日日新"}},
        {"- **模型**：日日新", std::pair{"模型", "日日新"}},
        {"a:b：c", std::pair{"a", "b：c"}},
        {"a：b:c", std::pair{"a", "b:c"}},
        {"[Provider] - SenseTime", std::pair{"Provider", "SenseTime"}},
        {"— x — y", std::pair{"— x", "y"}},
        {"Model—SenseNova", std::pair{"Model", "SenseNova"}},
        {"plain text", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto split = split_label_line(c.line);
        // Asserted before the values are compared, since c.split may only be dereferenced when it
        // holds a pair.
        ASSERT_EQ(split.has_value(), c.split.has_value()) << c.line;
        if (split) {
            EXPECT_EQ(split->label, c.split->first) << c.line;
            EXPECT_EQ(split->value, c.split->second) << c.line;
        }
    }
    EXPECT_TRUE(is_vendor_label("底层模型"));
    EXPECT_TRUE(is_vendor_label("powered by"));
    EXPECT_FALSE(is_vendor_label("Model"));  // the caller lower-cases
    EXPECT_FALSE(is_vendor_label("模型 "));
}

// Quote marks go however many there are, but only one list marker does, so "- 1. x" keeps "1. x".
// A star needs a blank after it, while a single "-" or "•" does not; digits count as a marker only
// with their punctuation, so "1x" stays whole.
TEST(ListBullets, OneMarkerGoesQuotesAllGo) {
    const std::pair<std::string, std::string> cases[] = {
        {"> > - item", "item"}, {"-item", "item"},      {"-", ""},          {"--- x", "--- x"},
        {"* x", "x"},           {"*x", "*x"},           {"• x", "x"},       {"•x", "x"},
        {"+\tx", "x"},          {"1. x", "x"},          {"12) x", "x"},     {"3、x", "x"},
        {"1x", "1x"},           {"  plain  ", "plain"}, {"- 1. x", "1. x"},
    };
    for (const auto& [line, stripped] : cases) {
        EXPECT_EQ(strip_list_bullet(line), stripped) << line;
    }
}

TEST(TidyAfterScrub, LeavesCleanLinesAloneAndTidiesTheRest) {
    EXPECT_EQ(tidy_after_scrub("  no mention  ", ""), "  no mention  ");
    EXPECT_EQ(tidy_after_scrub("  商汤 说", "商汤"), "  商汤 说");
    // The leading "由", the name and the bracketed second name go as one match. The emptied "( )"
    // and the doubled blanks are cleaned up afterwards, which happens only on a line that lost a
    // name.
    EXPECT_EQ(tidy_after_scrub("由 商汤科技 ( SenseTime ) 出品的  模型 ( ) 很好", ""),
              "出品的 模型 很好");
    EXPECT_EQ(tidy_after_scrub("deepseek-flash（（））", ""), "");
}

// The pattern as first written: a dotted host prefix before "sensenova" tried at every position.
constexpr std::string_view kBacktrackingPattern =
    R"((?i)(?:由\s*)?(?:(?:[\w\-]+\.)*sensenova(?:\.cn|[\w.\-]*)|sensetime|sensechat[\w.\-]*|)"
    R"(nova-ptc[\w.\-]*|商汤科技|商汤|日日新|deepseek-flash)(?:\s*[（(]\s*(?:sensetime|)"
    R"(sensenova[\w.\-]*|商汤科技|商汤|日日新)\s*[）)])?)";

// Both patterns must agree on what is replaced and on the exact bounds of the next match, so an
// edit to the vendor words in one has to be made in the other.
TEST(VendorMentionPattern, RemovesWhatTheBacktrackingFormRemoves) {
    const Regex reference(kBacktrackingPattern);
    // The same replacement, and the same first match from every character of the text on.
    const auto expect_same = [&](const std::string& text) {
        // A visible mark instead of an empty replacement shows where each match was and how many
        // there were.
        ASSERT_EQ(vendor_mention_pattern().replace_all(text, "<>"),
                  reference.replace_all(text, "<>"))
            << text;
        // Stepping by decoded length keeps a search from starting inside a UTF-8 sequence.
        // Starting in the middle of the text also reaches matches that a scan from 0 would already
        // have consumed.
        for (std::size_t from = 0; from < text.size(); from += decode_utf8_at(text, from).length) {
            const auto ours = vendor_mention_pattern().find(text, from);
            const auto theirs = reference.find(text, from);
            // A failed ASSERT leaves only this lambda; the loops that call it go on with the next
            // text.
            ASSERT_EQ(ours.has_value(), theirs.has_value()) << text << " from " << from;
            if (ours) {
                ASSERT_EQ(ours->whole.start, theirs->whole.start) << text << " from " << from;
                ASSERT_EQ(ours->whole.end, theirs->whole.end) << text << " from " << from;
            }
        }
    };
    // A match that ends inside a run of word characters, or just before a dot, and a "由" taken
    // as the prefix: the places where a host prefix may still begin.
    for (const std::string text :
         {"sensetime.a.sensenova", "sensetimeab.sensenova", "由a.sensenova", "a由b.sensenova",
          "x由deepseek-flashx.sensenova", "商汤由a.sensenova", "日日新.由a.sensenova",
          "a.由b.sensenova", "a.由deepseek-flashx.sensenova", "a由deepseek-flashx.sensenova",
          "sensenova.cn.sensenova", "a..b.sensenova", "由 a.b.SenseNova.cn"}) {
        expect_same(text);
    }
    const std::vector<std::string> pieces = {
        "a",         "B",   ".",   "-",  " ",  "由",       "sensenova",      "SenseNova",
        "sensetime", ".cn", "(",   "（", "）", "商汤",     "科技",           "日日新",
        "sensechat", "é",   "由 ", "x.", "\t", "nova-ptc", "deepseek-flash", "："};
    // The fixed seed repeats the same texts on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(1, 12);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (int n = length(random); n > 0; --n) {
            text += pieces[pick(random)];
        }
        expect_same(text);
    }
}

// The cost has to grow in step with the length: trying a host prefix afresh from each of 300000
// positions, and reading to the end of the run each time, would take billions of steps.
TEST(VendorMentionPattern, LongRunsOfWordCharactersScrubInOnePass) {
    const std::string word(300000, 'a');
    EXPECT_EQ(scrub_vendor_mentions(word + " sensetime", ""), word);
    std::string dotted;
    for (int i = 0; i < 100000; ++i) {
        dotted += "a.";
    }
    EXPECT_EQ(scrub_vendor_mentions(dotted + " 日日新", ""), dotted);
    // Without a blank before the name, the 100000 "a." parts are its host prefix and the whole
    // text is one match. In the check above, the blank keeps them apart and they survive.
    EXPECT_EQ(scrub_vendor_mentions(dotted + "sensenova", ""), "");
}

}  // namespace
}  // namespace tekamo
