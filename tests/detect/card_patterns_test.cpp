// The holder and issuer label patterns are linear rewrites of lazy forms that backtrack
// quadratically on long blank runs. The lazy forms are kept here: both must find their first match
// at the same label and give the same value once trimmed, which is all the card parser uses.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/regex.h"
#include "common/text.h"
#include "detect/patterns.h"

namespace tekamo {
namespace {

constexpr const char* kLazyHolderPattern =
    R"((?i)(?:持卡人(?:姓名)?|card\s*holder|cardholder)\s*[:：]\s*([^\r\n,，;；]+?)(?:\s+(?:有效期|到期日|安全码|卡号|发卡行|(?:cvv2?|cvc2?|cid|issuer|bank|exp|valid)(?![\p{Alphabetic}\p{M}]))|$))";
constexpr const char* kLazyIssuerPattern =
    R"((?i)(?:发卡行|开户行|发卡机构|issuer|bank)\s*[:：]\s*([^\r\n,，;；]+?)(?:\s+(?:持卡人|姓名|卡号|有效期|到期日|安全码|(?:cvv2?|cvc2?|cid|exp|valid)(?![\p{Alphabetic}\p{M}]))|$))";

const Regex& lazy_holder() {
    static const Regex pattern(kLazyHolderPattern);
    return pattern;
}

const Regex& lazy_issuer() {
    static const Regex pattern(kLazyIssuerPattern);
    return pattern;
}

// Where the first match starts and its group 1 trimmed; nullopt when nothing matches.
struct Found {
    std::size_t start;
    std::string value;
    bool operator==(const Found&) const = default;
};

std::optional<Found> first_match(const Regex& pattern, std::string_view text) {
    const auto match = pattern.find(text);
    if (!match) {
        return std::nullopt;
    }
    return Found{match->whole.start, std::string(trim(match->group(text, 1).value_or("")))};
}

std::string describe(const std::optional<Found>& found) {
    return found ? "at " + std::to_string(found->start) + " \"" + found->value + "\"" : "none";
}

std::string visible(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

// Counts disagreements (reporting the first few) so a generated set stops short of a flood.
struct Comparison {
    int mismatches = 0;
    void check(const Regex& lazy, const Regex& linear, std::string_view text) {
        const auto expected = first_match(lazy, text);
        const auto actual = first_match(linear, text);
        if (expected != actual && ++mismatches <= 5) {
            ADD_FAILURE() << "text \"" << visible(text) << "\": lazy " << describe(expected)
                          << ", linear " << describe(actual);
        }
    }
    void check_both(std::string_view text) {
        check(lazy_holder(), card_holder_label_pattern(), text);
        check(lazy_issuer(), card_issuer_label_pattern(), text);
    }
};

struct ValueCase {
    const char* text;
    std::optional<std::string> value;  // trimmed group 1, nullopt for no match
};

void expect_values(const Regex& lazy, const Regex& linear, const std::vector<ValueCase>& cases) {
    for (const auto& c : cases) {
        const auto found = first_match(linear, c.text);
        const std::optional<std::string> value =
            found ? std::optional<std::string>(found->value) : std::nullopt;
        EXPECT_EQ(value, c.value) << visible(c.text);
        EXPECT_EQ(found, first_match(lazy, c.text)) << visible(c.text);
    }
}

TEST(CardLabelPatterns, HolderValue) {
    expect_values(
        lazy_holder(), card_holder_label_pattern(),
        {
            {"持卡人：张三 有效期 12/26", "张三"},
            {"持卡人姓名：李四", "李四"},
            {"Card Holder : John Smith", "John Smith"},
            {"cardholder:John Smith   ", "John Smith"},
            // Blanks before a label word may cross a line break; the name itself may not.
            {"Cardholder: John Smith\nExp: 12/26", "John Smith"},
            {"Cardholder: Ann\r\nCVV: 123", "Ann"},
            {"持卡人：\u3000张三\u3000\u3000CVV 123", "张三"},
            // Label words end the name only as whole words; a Unicode letter after one makes it
            // part of a longer word, a digit does not. Chinese label words end it anywhere.
            {"Cardholder: Ann Expo", "Ann Expo"},
            {"cardholder: Mary Validova", "Mary Validova"},
            {"cardholder: Mary Expósito", "Mary Expósito"},
            {"cardholder: Ann Bank", "Ann"},
            {"Cardholder: Ann CVV123", "Ann"},
            {"持卡人：张三 发卡行招商银行", "张三"},
            {"Cardholder: Ann Lee Bank: HSBC", "Ann Lee"},
            // Blanks on the line other than CR and LF belong to the name.
            {"Cardholder: Ann\u2028Lee", "Ann\u2028Lee"},
            {"Cardholder: John\nfoo", std::nullopt},
            {"Cardholder John", std::nullopt},
            {"Cardholder: John, Visa", std::nullopt},
            {"Cardholder:\n", std::nullopt},
            // Only blanks after the colon still match, with an empty name, and stop the search.
            {"Cardholder: \u3000", ""},
            {"Cardholder:  exp\nfoo", ""},
            {"Cardholder:  exp\nfoo cardholder: Ann", ""},
            {"Cardholder: \nexp\nx", ""},
            {"Cardholder:\n exp\nx", std::nullopt},
            {"Cardholder:\n  exp\nx", ""},
            {"Cardholder: bank\nx", std::nullopt},
            {"Cardholder:  bank\nx", ""},
            {"Cardholder:  bankrupt\nx", std::nullopt},
            // After the colon, blanks may cross a line break before the name.
            {"Cardholder: a cardholder: b\ncardholder:\n\nAnn", "Ann"},
            {"Cardholder: a card holder :\nAnn", "Ann"},
        });
}

TEST(CardLabelPatterns, IssuerValue) {
    expect_values(lazy_issuer(), card_issuer_label_pattern(),
                  {
                      {"发卡行：宁波银行 有效期 12/26", "宁波银行"},
                      {"开户行：建行 卡号 6222", "建行"},
                      {"Issuer: Monzo", "Monzo"},
                      {"Bank:  CVV 123", "CVV 123"},
                      {"Issuer: First Expat Bank CVV 123", "First Expat Bank"},
                      {"issuer: x, bank: Monzo", "Monzo"},
                      // "Cardholder" is no stop word for the issuer: the value cannot end.
                      {"Bank: First Hawaiian Bank\nCardholder: Ann", std::nullopt},
                      {"bank: a bank: b\nbank:\n\nMonzo", "Monzo"},
                      {"bank: a bank: b\nbank:\n\n", std::nullopt},
                      {"发卡机构:  姓名\n张三", ""},
                      {"发卡机构:  姓名 张三", "姓名 张三"},
                  });
}

// Every text of a label and up to four further pieces: labels, colons, blanks, line breaks,
// commas, names and label words, the end of the text being the end of each text.
TEST(CardLabelPatterns, AgreeWithLazyFormsOnShortTexts) {
    const std::vector<std::string> labels = {"cardholder", "持卡人姓名", "bank", "发卡行"};
    const std::vector<std::string> pieces = {
        ":",      "：",  " ",   "  ",   "\u3000", "\n",         "\r", ",", "；",
        "\u2028", "Ann", "exp", "bank", "持卡人", "cardholder", "ó",  "7"};
    Comparison comparison;
    std::vector<std::size_t> picks;
    for (const auto& label : labels) {
        for (std::size_t length = 0; length <= 4; ++length) {
            picks.assign(length, 0);
            while (true) {
                std::string text = label;
                for (const std::size_t pick : picks) {
                    text += pieces[pick];
                }
                comparison.check_both(text);
                std::size_t i = 0;
                while (i < length && ++picks[i] == pieces.size()) {
                    picks[i++] = 0;
                }
                if (i == length) {
                    break;
                }
            }
        }
    }
    EXPECT_EQ(comparison.mismatches, 0);
}

// Longer texts with several labels, where a later label decides the result.
TEST(CardLabelPatterns, AgreeWithLazyFormsOnLongerRandomTexts) {
    const std::vector<std::string> pieces = {
        ":",    "：",    " ",      "  ",     "\u3000",     "\t",   "\n",     "\r\n",
        ",",    "；",    "Ann",    "Lee",    "张三",       "exp",  "CVV",    "卡号",
        "bank", "Bank",  "issuer", "持卡人", "cardholder", "Card", "holder", "发卡行",
        "姓名", "12/26", "Monzo",  "x",      "ósito",      "2"};
    std::mt19937 random(20240611);
    Comparison comparison;
    for (int n = 0; n < 40000; ++n) {
        const std::size_t length = 3 + random() % 14;
        std::string text;
        for (std::size_t i = 0; i < length; ++i) {
            text += pieces[random() % pieces.size()];
        }
        comparison.check_both(text);
    }
    EXPECT_EQ(comparison.mismatches, 0);
}

// Each must finish at once, also under the sanitizers; the lazy forms exhaust the engine's match
// limit on most of these.
TEST(CardLabelPatterns, LinearOnPasteSizedTexts) {
    const std::string blanks(64 * 1024, ' ');
    std::string many_issuers;
    while (many_issuers.size() < 64 * 1024) {
        many_issuers += "bank: a ";
    }
    struct LongCase {
        const Regex& pattern;
        std::string text;
        std::optional<std::string> value;
    };
    const std::vector<LongCase> cases = {
        {card_holder_label_pattern(), "持卡人：" + blanks + "张三", "张三"},
        {card_holder_label_pattern(), "Cardholder:" + blanks + "exp\nx", ""},
        {card_holder_label_pattern(), "Cardholder:" + blanks + "\n", std::nullopt},
        {card_holder_label_pattern(), "Cardholder: Ann" + blanks + "Lee\nx", std::nullopt},
        {card_holder_label_pattern(), "Cardholder: Ann" + blanks + "Lee" + blanks + "exp",
         "Ann" + blanks + "Lee"},
        {card_issuer_label_pattern(), "Bank:" + blanks + "Monzo" + blanks, "Monzo"},
        {card_issuer_label_pattern(), many_issuers + "\nx", std::nullopt},
        {card_issuer_label_pattern(), many_issuers + "\nbank:\nMonzo", "Monzo"},
    };
    for (const auto& c : cases) {
        const auto found = first_match(c.pattern, c.text);
        const std::optional<std::string> value =
            found ? std::optional<std::string>(found->value) : std::nullopt;
        EXPECT_EQ(value, c.value) << visible(c.text.substr(0, 40));
    }
}

}  // namespace
}  // namespace tekamo
