#include "detect/patterns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tekamo {
namespace {

using Accessor = const Regex& (*)();

// `expected` is what the first match yields: group 1 for the patterns that capture, the whole
// match for the others; nullopt when the pattern must not match at all.
struct PatternCase {
    const char* pattern_name;
    Accessor pattern;
    std::string text;
    std::optional<std::string> expected;
    std::size_t group = 0;
};

#define P(name) #name, &name

std::vector<PatternCase> pattern_cases() {
    return {
        // E-mail: case-sensitive classes, unanchored, at least two letters after the last dot.
        {P(email_pattern), "user.name+tag@mail.example.com", "user.name+tag@mail.example.com"},
        {P(email_pattern), "张三 <zs@example.cn>", "zs@example.cn"},
        {P(email_pattern), "a@b.c", std::nullopt},
        {P(email_pattern), "root@localhost", std::nullopt},
        {P(email_pattern), "名字@例子.中国", std::nullopt},

        // Card-number label: group 1 greedy over digits, white space and hyphens.
        {P(card_number_label_pattern), "卡号：6222 0212 3456 7890", "6222 0212 3456 7890", 1},
        {P(card_number_label_pattern), "Card Number: 4111-1111-1111-1111", "4111-1111-1111-1111",
         1},
        {P(card_number_label_pattern), "card no. 4111111111111111", "4111111111111111", 1},
        // The white space before the number counts towards the 15.
        {P(card_number_label_pattern), "PAN 1234 5678 9012", " 1234 5678 9012", 1},
        {P(card_number_label_pattern), "PAN 1234 5678 901", std::nullopt, 1},
        {P(card_number_label_pattern), "卡号: 1234 5678\n9012 3456", "1234 5678\n9012 3456", 1},
        {P(card_number_label_pattern), "卡号：４１１１１１１１１１１１１１１１", std::nullopt, 1},
        // Stops at 32 characters.
        {P(card_number_label_pattern), "pan " + std::string(40, '1'), std::string(32, '1'), 1},

        // Expiry label: one or two digits, a separator, two to four digits; written as given.
        {P(card_expiry_label_pattern), "有效期：12/26", "12/26", 1},
        {P(card_expiry_label_pattern), "Expiry 1 - 2027", "1 - 2027", 1},
        {P(card_expiry_label_pattern), "exp: 03／2029", "03／2029", 1},
        {P(card_expiry_label_pattern), "EXPIRES 11-29", "11-29", 1},
        {P(card_expiry_label_pattern), "Valid Thru 0526", std::nullopt, 1},

        // Card number: 4-4-4-(3..7) groups, the 4-6-5 grouping of 34/37, or 15-19 digits.
        {P(card_number_pattern), "no 4111 1111 1111 1111.", "4111 1111 1111 1111"},
        {P(card_number_pattern), "4111-1111-1111-1111", "4111-1111-1111-1111"},
        {P(card_number_pattern), "1234 5678 9012 3456789", "1234 5678 9012 3456789"},
        {P(card_number_pattern), "1234 5678 9012 34567890", std::nullopt},
        {P(card_number_pattern), "3782 822463 10005", "3782 822463 10005"},
        {P(card_number_pattern), "3582 822463 10005", std::nullopt},
        {P(card_number_pattern), "4111111111111111", "4111111111111111"},
        {P(card_number_pattern), "41111111111111", std::nullopt},
        {P(card_number_pattern), "12345678901234567890", std::nullopt},
        {P(card_number_pattern), "x4111111111111111", std::nullopt},
        // Full-width digits are \d, so they match; users keep only ASCII digits.
        {P(card_number_pattern), "４１１１１１１１１１１１１１１１",
         "４１１１１１１１１１１１１１１１"},

        // Expiry without label: two-digit month 01-12; the four-digit year when two fail.
        {P(card_expiry_pattern), "12/2026", "2026", 2},
        {P(card_expiry_pattern), "12/26", "26", 2},
        {P(card_expiry_pattern), "05 - 27", "05", 1},
        {P(card_expiry_pattern), "07／30", "30", 2},
        {P(card_expiry_pattern), "13/26", std::nullopt},
        {P(card_expiry_pattern), "1/26", std::nullopt},
        {P(card_expiry_pattern), "12/2126", std::nullopt},

        // Security code after a label; the colon is optional.
        {P(card_cvv_label_pattern), "CVV: 123", "123", 1},
        {P(card_cvv_label_pattern), "cvv2 456", "456", 1},
        {P(card_cvv_label_pattern), "安全码：789", "789", 1},
        {P(card_cvv_label_pattern), "cvv码: 321", "321", 1},
        {P(card_cvv_label_pattern), "CVV: ", std::nullopt, 1},

        // Holder: colon required; shortest name up to a listed label word or the text's end.
        {P(card_holder_label_pattern), "持卡人：张三 有效期 12/26", "张三", 1},
        {P(card_holder_label_pattern), "Cardholder: John Smith", "John Smith", 1},
        {P(card_holder_label_pattern), "持卡人姓名：李四", "李四", 1},
        {P(card_holder_label_pattern), "Card Holder: John Smith exp 12/26", "John Smith", 1},
        {P(card_holder_label_pattern), "持卡人: 张三\n备注 无", std::nullopt, 1},
        // White space before a label word may be a line break.
        {P(card_holder_label_pattern), "持卡人: 张三\n卡号 6222", "张三", 1},
        {P(card_holder_label_pattern), "Cardholder: John, Visa", std::nullopt, 1},
        {P(card_holder_label_pattern), "Cardholder John Smith", std::nullopt, 1},

        // Issuer: delimited as the holder.
        {P(card_issuer_label_pattern), "发卡行：招商银行 卡号 6222", "招商银行", 1},
        {P(card_issuer_label_pattern), "Bank: Chase", "Chase", 1},
        {P(card_issuer_label_pattern), "开户行：某某银行\n备注", std::nullopt, 1},

        // URL: lower-case schemes only; stops at white space, quotes, brackets, Chinese marks.
        {P(url_pattern), "见 https://example.com/a?b=1，谢谢", "https://example.com/a?b=1"},
        {P(url_pattern), "(see http://a.b/c)", "http://a.b/c"},
        {P(url_pattern), "wss://x.io/s ws://y", "wss://x.io/s"},
        {P(url_pattern), "<http://a.b/'q>", "http://a.b/"},
        {P(url_pattern), "链接：https://a.cn/x。下一句", "https://a.cn/x"},
        {P(url_pattern), "HTTPS://EXAMPLE.COM", std::nullopt},
        {P(url_pattern), "ftp://x.org", std::nullopt},
        {P(url_pattern), "https://", std::nullopt},

        // Model names start at a word boundary; case is ignored.
        {P(model_name_pattern), "model: gpt-4o-mini", "gpt-4o-mini", 1},
        {P(model_name_pattern), "Claude-3.5-Sonnet", "Claude-3.5-Sonnet", 1},
        {P(model_name_pattern), "use o3-mini.", "o3-mini", 1},
        {P(model_name_pattern), "qwen", "qwen", 1},
        {P(model_name_pattern), "o2-mini", std::nullopt, 1},
        {P(model_name_pattern), "mygpt-4", std::nullopt, 1},

        // Vendor key prefixes: case-sensitive, with their minimum run lengths.
        {P(api_key_token_pattern), "key sk-ant-api03-abcdefghijklmnop",
         "sk-ant-api03-abcdefghijklmnop"},
        {P(api_key_token_pattern), "sk-abcdefghij123456", "sk-abcdefghij123456"},
        {P(api_key_token_pattern), "sk-abcdefghij12345", std::nullopt},
        {P(api_key_token_pattern), "SK-abcdefghij123456", std::nullopt},
        {P(api_key_token_pattern), "AIza" + std::string(30, 'x'), "AIza" + std::string(30, 'x')},
        {P(api_key_token_pattern), "AIza" + std::string(29, 'x'), std::nullopt},
        {P(api_key_token_pattern), "hf_" + std::string(20, 'a'), "hf_" + std::string(20, 'a')},
        {P(api_key_token_pattern), "hf_" + std::string(19, 'a') + "-", std::nullopt},
        {P(api_key_token_pattern), "github_pat_11AB_" + std::string(16, 'c'),
         "github_pat_11AB_" + std::string(16, 'c')},
        {P(api_key_token_pattern), "xoxb-" + std::string(16, '1'), "xoxb-" + std::string(16, '1')},
        {P(api_key_token_pattern), "xoxz-" + std::string(16, '1'), std::nullopt},

        // Key or token label: a separator and at least 12 value characters.
        {P(api_key_label_pattern), "api_key = 'abcdefghijkl'", "abcdefghijkl", 1},
        {P(api_key_label_pattern), "Access-Token：abcdefghijkl1", "abcdefghijkl1", 1},
        {P(api_key_label_pattern), "API-KEY: abcdefghijk", std::nullopt, 1},
        {P(api_key_label_pattern), "apikey abcdefghijklmn", std::nullopt, 1},

        // App credentials: at least 4 value characters.
        {P(app_credential_label_pattern), "app_id: wx12", "wx12", 1},
        {P(app_credential_label_pattern), "AccessKeyId=LTAI5t", "LTAI5t", 1},
        {P(app_credential_label_pattern), "appid: abc", std::nullopt, 1},

        // Chinese API labels: case-sensitive, separator required.
        {P(cn_api_label_pattern), "密钥：sk-xxx 后文", "密钥：sk-xxx"},
        {P(cn_api_label_pattern), "接口地址 = https://a.b", "接口地址 = https://a.b"},
        {P(cn_api_label_pattern), "密钥 abc", std::nullopt},

        // Password and account labels need a separator; nothing bounds them on the left.
        {P(password_label_pattern), "密码：abc", "密码："},
        {P(password_label_pattern), "Password = x", "Password ="},
        {P(password_label_pattern), "MyPassword:x", "Password:"},
        {P(password_label_pattern), "2FA: 123", "2FA:"},
        {P(password_label_pattern), "password", std::nullopt},
        {P(password_label_pattern), "Passport: X1", std::nullopt},
        {P(account_label_pattern), "E-Mail : a", "E-Mail :"},
        {P(account_label_pattern), "用户名：x", "用户名："},
        {P(account_label_pattern), "superuser=root", "user="},
        {P(account_label_pattern), "username", std::nullopt},

        // Card keywords: English words between word boundaries, Chinese anywhere.
        {P(card_keyword_pattern), "Wise", "Wise"},
        {P(card_keyword_pattern), "Bank: x", "Bank"},
        {P(card_keyword_pattern), "Security  Code 1", "Security  Code"},
        {P(card_keyword_pattern), "招商银行", "银行"},
        {P(card_keyword_pattern), "otherwise", std::nullopt},
        {P(card_keyword_pattern), "bankcard", std::nullopt},
        {P(card_keyword_pattern), "中wise", std::nullopt},
    };
}

#undef P

TEST(DetectionPatterns, MatchAsWritten) {
    for (const PatternCase& c : pattern_cases()) {
        const auto groups = c.pattern().captures(c.text);
        const std::optional<std::string_view> found =
            groups && c.group < groups->size() ? (*groups)[c.group] : std::nullopt;
        SCOPED_TRACE(std::string(c.pattern_name) + " on \"" + c.text + "\"");
        if (c.expected) {
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(*found, *c.expected);
        } else {
            EXPECT_FALSE(found.has_value());
        }
    }
}

TEST(DetectionPatterns, AccessorReturnsOneSharedObjectAcrossThreads) {
    const Accessor accessors[] = {&email_pattern,
                                  &card_number_label_pattern,
                                  &card_expiry_label_pattern,
                                  &card_number_pattern,
                                  &card_expiry_pattern,
                                  &card_cvv_label_pattern,
                                  &card_holder_label_pattern,
                                  &card_issuer_label_pattern,
                                  &url_pattern,
                                  &model_name_pattern,
                                  &api_key_token_pattern,
                                  &api_key_label_pattern,
                                  &app_credential_label_pattern,
                                  &cn_api_label_pattern,
                                  &password_label_pattern,
                                  &account_label_pattern,
                                  &card_keyword_pattern};
    std::vector<std::vector<const Regex*>> seen(4);
    std::vector<std::thread> threads;
    for (auto& out : seen) {
        threads.emplace_back([&accessors, &out] {
            for (const Accessor accessor : accessors) {
                out.push_back(&accessor());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& out : seen) {
        EXPECT_EQ(out, seen.front());
    }
    std::vector<const Regex*> distinct(seen.front());
    std::ranges::sort(distinct);
    EXPECT_EQ(std::ranges::unique(distinct).begin(), distinct.end());
}

TEST(DetectionPatterns, StayLinearOnPasteSizedInput) {
    // Long runs that a pattern can start on but cannot finish. A pattern that backtracks worse
    // than linearly hits the engine's match limit, which is an error, never "no match".
    struct LinearCase {
        const char* pattern_name;
        Accessor pattern;
        std::string text;
        bool matches;
    };
    const std::string spaces(70000, ' ');
    std::string spaced_digits;
    for (int i = 0; i < 16000; ++i) {
        spaced_digits += "1234 ";
    }
#define P(name) #name, &name
    const LinearCase cases[] = {
        {P(card_number_pattern), std::string(70000, '1'), false},
        {P(card_number_pattern), spaced_digits, true},
        {P(card_number_label_pattern), "卡号" + spaces + "1,", true},
        {P(email_pattern), std::string(70000, 'a') + "@", false},
        {P(email_pattern), "a@" + std::string(70000, 'b'), false},
        {P(api_key_label_pattern), std::string(70000, 't') + "oken", false},
        {P(url_pattern), "http://" + std::string(70000, 'x'), true},
        {P(card_holder_label_pattern), "持卡人：" + std::string(70000, 'a') + "\nx", false},
        {P(card_holder_label_pattern), "持卡人：x" + spaces + "y,", false},
        {P(card_holder_label_pattern), "持卡人：x " + spaced_digits + ",", false},
        {P(card_issuer_label_pattern), "bank:" + spaces + "x,", false},
        {P(card_issuer_label_pattern), "bank: x" + spaces + "y,", false},
    };
#undef P
    for (const LinearCase& c : cases) {
        try {
            EXPECT_EQ(c.pattern().test(c.text), c.matches) << c.pattern_name;
        } catch (const RegexError& error) {
            ADD_FAILURE() << c.pattern_name << ": " << error.what();
        }
    }
}

}  // namespace
}  // namespace tekamo
