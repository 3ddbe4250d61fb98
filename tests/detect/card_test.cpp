#include "detect/card.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tekamo {
namespace {

struct CardFields {
    std::string card_number;
    std::string card_holder;
    std::string expiry;
    std::string cvv;
    std::string card_type = "other";
    std::string issuer;
};

nlohmann::json card_meta(const CardFields& f) {
    return {{"schema", 1},
            {"card_number", f.card_number},
            {"card_holder", f.card_holder},
            {"expiry", f.expiry},
            {"cvv", f.cvv},
            {"card_type", f.card_type},
            {"issuer", f.issuer},
            {"note", ""}};
}

TEST(CardBrand, PrefixDecides) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"4", "visa"},
        {"4111 1111 1111 1111", "visa"},
        {"5100", "mastercard"},
        {"55", "mastercard"},
        {"56", "other"},
        {"2220", "other"},
        {"2221", "mastercard"},
        {"2720 9999", "mastercard"},
        {"2721", "other"},
        {"222", "other"},
        {"34", "amex"},
        {"37", "amex"},
        {"36", "other"},
        {"62", "unionpay"},
        {"35", "jcb"},
        {"6011", "discover"},
        {"6012", "other"},
        {"65", "discover"},
        {"601", "other"},
        {"", "other"},
        {"9", "other"},
        // Only ASCII digits count: separators and full-width digits are skipped.
        {"-4-", "visa"},
        {"４1", "other"},
        {"５5", "other"},
    };
    for (const auto& [digits, brand] : cases) {
        EXPECT_EQ(card_brand(digits), brand) << digits;
    }
}

TEST(Luhn, ChecksSumAndLength) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"4111111111111111", true},
        {"4111111111111112", false},
        {"4111 1111-1111 1111", true},
        {"4222222222222", true},          // 13 digits
        {"4111111111111111110", true},    // 19 digits
        {"411111111117", false},          // 12 digits, sum fine
        {"41111111111111111115", false},  // 20 digits, sum fine
        {"378282246310005", true},
        {"", false},
        // Full-width digits are skipped, leaving twelve.
        {"４１１１ 1111 1111 1117", false},
    };
    for (const auto& [digits, valid] : cases) {
        EXPECT_EQ(luhn_valid(digits), valid) << digits;
    }
}

TEST(ParseBankCard, WholeRecords) {
    const std::vector<std::pair<std::string, CardFields>> cases = {
        {"", {}},
        {" \n\u3000", {}},
        {"卡号：6222 0212 3456 7890 "
         "123\n持卡人：张三\n有效期：12/28\n安全码：123\n发卡行：招商银行",
         {"6222021234567890123", "张三", "12/28", "123", "unionpay", "招商银行"}},
        {"Card Number: 4111 1111 1111 1111\nCardholder: John Smith\nExp: 09/27\nCVV: 321\n"
         "Bank: Chase",
         {"4111111111111111", "John Smith", "09/27", "321", "visa", "Chase"}},
        {"  378282246310005 04/30  ", {"378282246310005", "", "04/30", "", "amex", ""}},
    };
    for (const auto& [text, fields] : cases) {
        EXPECT_EQ(parse_bank_card(text), card_meta(fields)) << text;
    }
}

TEST(ParseBankCard, KeysInByteOrder) {
    EXPECT_EQ(parse_bank_card("").dump(),
              R"({"card_holder":"","card_number":"","card_type":"other","cvv":"","expiry":"",)"
              R"("issuer":"","note":"","schema":1})");
}

TEST(ParseBankCard, CardNumber) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"卡号：4111 1111 1111 1111", "4111111111111111"},
        {"card no. 4111-1111-1111-1111", "4111111111111111"},
        // Twelve labelled digits give way to the first card-shaped number elsewhere, or nothing.
        {"卡号：1234 5678 9012\n备用 4111111111111111", "4111111111111111"},
        {"卡号：1234-5678-9012---", ""},
        // The labelled digits may run over a line break into the next line.
        {"卡号：4111 1111 1111 111\n1234", "4111111111111111234"},
        // ... and past 19 digits the unlabelled search decides.
        {"卡号：4111 1111 1111\n1111 2222", "4111111111111111"},
        // The label value is 15 to 32 characters, not bytes: ideographic spaces take 3 bytes.
        {"卡号：41111\u3000\u3000\u3000111111\u3000\u3000\u30001111111", "411111111111111111"},
        // Full-width digits make a card-shaped match with no ASCII digits in it.
        {"１２３４ ５６７８ ９０１２ ３４５６", ""},
        {"卡号：１２３４５６７８９０１２３４５６", ""},
        {"4111 1111 1111 111１", "411111111111111"},
        {"4111 1111 1111", ""},
    };
    for (const auto& [text, number] : cases) {
        EXPECT_EQ(parse_bank_card(text)["card_number"], number) << text;
    }
}

TEST(ParseBankCard, Expiry) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // Labelled: kept as written, separator made a slash, ASCII spaces dropped.
        {"有效期：1 - 2026", "1/2026"},
        {"exp 12/2026", "12/2026"},
        {"Valid Thru 12／26", "12/26"},
        {"Expires: 3-27", "3/27"},
        // Unlabelled: two-digit month, year cut to two digits.
        {"12/2026", "12/26"},
        {"12/26", "12/26"},
        {"12 - 2026", "12/26"},
        {"12／2026", "12/26"},
        {"13/26", ""},
        {"1/26", ""},
        {"12/2126", ""},
    };
    for (const auto& [text, expiry] : cases) {
        EXPECT_EQ(parse_bank_card(text)["expiry"], expiry) << text;
    }
}

TEST(ParseBankCard, HolderAndSecurityCode) {
    struct Case {
        std::string text;
        std::string holder;
        std::string cvv;
    };
    const std::vector<Case> cases = {
        {"持卡人：张三 有效期 12/26", "张三", ""},
        {"持卡人姓名：李四 CVV2: 123", "李四", "123"},
        {"Card Holder: John Smith", "John Smith", ""},
        // Label words inside a longer name do not cut it.
        {"cardholder: Mary Validova", "Mary Validova", ""},
        {"cardholder: Mary Expósito CVV 321", "Mary Expósito", "321"},
        {"cardholder: Ann Bank", "Ann", ""},
        // The name cannot end on a line that an unrelated line follows.
        {"Cardholder: John\nfoo", "", ""},
        {"Cardholder John Smith", "", ""},
        {"cvv码：456", "", "456"},
        {"安全码 789", "", "789"},
        {"CVC: 12a", "", "12a"},
    };
    for (const auto& c : cases) {
        const auto meta = parse_bank_card(c.text);
        EXPECT_EQ(meta["card_holder"], c.holder) << c.text;
        EXPECT_EQ(meta["cvv"], c.cvv) << c.text;
    }
}

TEST(ParseBankCard, IssuerTableBeforeLabel) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // Table order decides, not the place in the text.
        {"建设银行 中国工商银行", "中国工商银行"},
        {"中国银行", "中国银行"},
        {"发卡行：宁波银行", "宁波银行"},
        {"发卡行：宁波银行 招商银行", "招商银行"},
        {"Issuer: Monzo", "Monzo"},
        {"Bank of America", "Bank of America"},
        // Plain case-sensitive substrings.
        {"BOAT", "BOA"},
        {"LikeWise", "Wise"},
        {"otherwise chase", ""},
    };
    for (const auto& [text, issuer] : cases) {
        EXPECT_EQ(parse_bank_card(text)["issuer"], issuer) << text;
    }
}

TEST(ParseBankCard, BrandFromWordsWhenNumberSaysOther) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Mastercard or Visa", "mastercard"},
        {"银联卡", "unionpay"},
        {"UnionPay", "unionpay"},
        {"supervisa", "visa"},
        {"AMEX", "amex"},
        {"American Express", "amex"},
        {"JCB", "jcb"},
        {"Discover", "discover"},
        {"9111 1111 1111 1111 visa", "visa"},
        // A number with a brand wins over the words.
        {"4111 1111 1111 1111 Mastercard", "visa"},
        {"bank card", "other"},
    };
    for (const auto& [text, brand] : cases) {
        EXPECT_EQ(parse_bank_card(text)["card_type"], brand) << text;
    }
}

TEST(ParseBankCard, LongBlankRunAfterHolderLabel) {
    const std::string text = "持卡人：" + std::string(64 * 1024, ' ') + "张三";
    EXPECT_EQ(parse_bank_card(text)["card_holder"], "张三");
}

}  // namespace
}  // namespace tekamo

namespace tekamo {
namespace {

// A label followed by a long blank run and no value must not exhaust the engine.
TEST(ParseBankCard, LongBlankRunAfterValueLabelsWithoutValue) {
    const std::string blanks(64 * 1024, ' ');
    for (const std::string label : {"cvv", "exp", "有效期", "Cardholder:", "bank:"}) {
        const nlohmann::json meta = parse_bank_card("4111 1111 1111 1111 " + label + blanks);
        EXPECT_EQ(meta["card_number"], "4111111111111111") << label;
    }
    EXPECT_EQ(parse_bank_card("cvv" + blanks + "123")["cvv"], "123");
}

}  // namespace
}  // namespace tekamo
