/*
 * Runs pasted texts through detect_text_type and checks the type, metadata and checksum that come
 * back, then hands such results on to detect_result_json and suggest_title. A table of short named
 * texts fixes which type wins when several could apply and where the size limits lie. Other tests
 * compare the metadata with what the parser for that type returns for the trimmed text, so they
 * check the choice of parser and not the single fields. The tests share just constant strings and
 * can run in any order.
 */
#include "detect/detect.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "detect/account.h"
#include "detect/api_config.h"
#include "detect/card.h"
#include "detect/meta.h"
#include "detect/url_list.h"

namespace tekamo {
namespace {

// EIP-55 carries the checksum in the case of the hex letters, so these three strings are one
// address that should give "valid", "invalid" and "lowercase".
const std::string kEip55Valid = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
// Differs from the valid form in the third hex digit, a for A. The text must still be typed as a
// wallet, with the failure told by the checksum alone.
const std::string kEip55OneCaseFlipped = "0x5aaeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
const std::string kEvmLower = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";

// std::string(n, c) repeats one byte. This takes a whole unit, so a character such as 中, three
// bytes in UTF-8, can be repeated too.
std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += unit;
    }
    return out;
}

// Two short links inside `filler_bytes` bytes of other text.
std::string paragraph_with_two_links(std::size_t filler_bytes) {
    // 19 bytes, so the two links add 38 to the filler: 462 filler bytes make a text of exactly
    // 500.
    const std::string link = "https://a.io/123456";
    const std::string words = repeat("lorem ", filler_bytes);
    // The two spaces around the words count as filler, hence the minus 2. filler_bytes must be at
    // least 2, as a smaller value would wrap around and take the whole of `words`.
    return link + " " + words.substr(0, filler_bytes - 2) + " " + link;
}

// A row that leaves out the checksum expects none, so the wallet rows are the ones that name it.
struct TypeCase {
    const char* name;
    std::string text;
    std::string type;
    std::optional<std::string> checksum = std::nullopt;
};

// Many rows come in pairs on either side of a limit, so changing one text can leave a limit
// untested. A bare card number needs both a passing Luhn sum and a known brand. Length is counted
// in characters after trimming: 120 times 中 is 360 bytes and still "text", 121 is "prompt". A text
// that passes the api gate but yields nothing there becomes "text", even though its e-mail,
// hyphens and password would otherwise make an account.
std::vector<TypeCase> type_cases() {
    // Two of these are 400 bytes. With 798 x's and two spaces the other bytes are 800, exactly
    // twice the links, and the type stays "url"; one more x gives 801 and "prompt". For short
    // links the limit is the flat 300 bytes instead.
    const std::string long_link = "https://example.com/" + std::string(180, 'p');  // 200 bytes
    return {
        {"empty", "", "text"},
        {"white space only", " \t\n\u3000\r\n ", "text"},
        {"wallet after trimming", "\n\n  " + kEvmLower + " \n", "wallet", "lowercase"},
        {"valid mixed-case wallet", kEip55Valid, "wallet", "valid"},
        {"broken mixed-case wallet", kEip55OneCaseFlipped, "wallet", "invalid"},
        {"two wallets on two lines", kEvmLower + "\n" + kEip55Valid, "prompt"},

        {"16 digits, Luhn, visa", "4111 1111 1111 1111", "card"},
        {"16 digits failing Luhn", "4111 1111 1111 1112", "text"},
        {"19 digits, Luhn, brand other", "9111111111111111115", "text"},
        {"16 digits, Luhn, brand other", "6666 6666 6666 6664", "text"},
        {"card number with plain second line", "4111 1111 1111 1111\n备注", "prompt"},
        {"card number with expiry on second line", "4111 1111 1111 1111\n12/28", "card"},
        {"card number with card word", "招商银行 6222 0212 3456 7890", "card"},
        {"labelled card number", "卡号：6222021234567890\n持卡人：张三", "card"},

        {"e-mail, four hyphens, password", "user@example.com----Passw0rd!", "account"},
        {"e-mail, bar, password", "Site | user@example.com | pw", "account"},
        {"e-mail, tab, password", "user@example.com\tpw", "account"},
        {"e-mail, colon, password", "user@example.com:Passw0rd", "account"},
        {"https line with user and colons", "https://user@mail.example.com:secret", "url"},
        {"separator line without e-mail", "foo----bar", "text"},
        {"e-mail and password label", "邮箱 me@example.com\n密码：abc123", "account"},
        {"account label and password label", "用户名: bob\n密码 = x", "account"},
        {"e-mail and bare password word", "me@example.com password hunter2", "text"},

        {"api gate wins over account",
         "api_key: sk-abcdefghijklmnopqrstuv\nemail: me@example.com\npassword: hunter2", "api"},
        {"api gate with nothing parsed is no account", "base_url me@example.com----hunter2",
         "text"},
        {"hyphenated key label", "api-key: abc123", "api"},

        {"single URL line", "https://example.com/a?b=1", "url"},
        {"two URLs on one line", "https://a.com/x https://b.com/y", "url"},
        {"URL lines", "https://a.com/x\nhttps://b.com/y", "url"},
        {"one link inside a sentence", "see https://a.com/x today", "text"},
        {"upper-case scheme", "HTTPS://EXAMPLE.COM", "text"},
        {"websocket address alone", "wss://x.io/s", "text"},
        {"two links in 500 bytes", paragraph_with_two_links(462), "prompt"},
        {"two links, 300 other bytes", paragraph_with_two_links(300), "url"},
        {"two links, 301 other bytes", paragraph_with_two_links(301), "prompt"},
        {"long links, other bytes twice the links",
         long_link + " " + std::string(798, 'x') + " " + long_link, "url"},
        {"long links, other bytes above twice the links",
         long_link + " " + std::string(799, 'x') + " " + long_link, "prompt"},

        {"120 Chinese characters", repeat("中", 120), "text"},
        {"121 Chinese characters", repeat("中", 121), "prompt"},
        {"120 characters after trimming", "  " + std::string(120, 'a') + "  ", "text"},
        {"two short lines", "a\nb", "prompt"},
        {"carriage return alone is one line", "a\rb", "text"},
    };
}

// Each row runs under its name, so a failure tells which text broke. Metadata must be an object
// for every type, "text" and "prompt" included, so that callers can look up keys without a null
// check.
TEST(DetectTextType, TypeByPipelineOrder) {
    for (const TypeCase& c : type_cases()) {
        SCOPED_TRACE(c.name);
        const DetectResult result = detect_text_type(c.text);
        EXPECT_EQ(result.type, c.type);
        EXPECT_EQ(result.checksum, c.checksum);
        EXPECT_TRUE(result.meta.is_object());
    }
}

// Each text has blanks at both ends and is of a different type, so a wrong parser or a result
// built from other text shows up as unequal metadata.
TEST(DetectTextType, ParsersReceiveTrimmedText) {
    const std::string card = "  4111 1111 1111 1111 \n";
    EXPECT_EQ(detect_text_type(card).meta, parse_bank_card(trim(card)));
    const std::string account = "\n user@example.com----Passw0rd!\t";
    EXPECT_EQ(detect_text_type(account).meta, parse_account(trim(account)));
    const std::string api = " OPENAI_API_KEY=sk-abcdefghijklmnopqrstuv\n";
    EXPECT_EQ(detect_text_type(api).meta, parse_api_config(trim(api)));
    const std::string url = "\n https://a.com/x https://b.com/y \n";
    EXPECT_EQ(detect_text_type(url).meta, parse_url_list(trim(url)));
}

TEST(DetectTextType, WalletMetaUsesTrimmedAddress) {
    const DetectResult result = detect_text_type(" " + kEip55Valid + "\n");
    const nlohmann::json expected = {
        {"address", kEip55Valid},
        {"chain", "ethereum"},
        {"chains", {"ethereum", "bsc", "polygon", "arbitrum", "base", "optimism"}},
        {"checksum", "valid"}};
    EXPECT_EQ(result.meta, expected);
}

// The bad bytes stand at the start and, as a cut-off two-byte sequence, at the very end. The text
// must still be recognised as a card in spite of them.
TEST(DetectTextType, InvalidUtf8NeverReachesJson) {
    const std::string text = "abc\xff\xfe 4111 1111 1111 1111 visa \xc3";
    DetectResult result;
    ASSERT_NO_THROW(result = detect_text_type(text));
    EXPECT_EQ(result.type, "card");
    // dump() throws on a string that is not valid UTF-8, so getting through it shows that no raw
    // bad byte was kept in the metadata.
    EXPECT_NO_THROW((void)detect_result_json(result).dump());
}

TEST(DetectTextType, PasteSizedCardTextDoesNotFail) {
    // Long blank runs after the holder and issuer labels, as wide pasted tables have.
    const std::string blanks(5000, ' ');
    // Neither label can give a value here: x and y after the blanks are no label words, and the
    // comma behind them stops the value before the end of the text. A pattern has to give up on
    // both 5000-blank runs, which is the costly case for backtracking.
    const std::string text =
        "持卡人：张三" + blanks + "x, bank: 招商" + blanks + "y, 4111 1111 1111 1111";
    DetectResult result;
    ASSERT_NO_THROW(result = detect_text_type(text));
    EXPECT_EQ(result.type, "card");
}

// The password label follows the user name on the same line, so the name has to end at that label
// and not at the line end. Otherwise the password would be stored as part of the name and shown in
// the title.
TEST(DetectTextType, OneLineAccountKeepsItsPasswordOutOfUserNameAndTitle) {
    struct Case {
        std::string text;
        std::string username;
        std::string title;
    };
    const Case cases[] = {
        {"user: alice  password: Hunter2!", "alice", "账号 (alice)"},
        {"username: alice password: Hunter2!", "alice", "账号 (alice)"},
        {"Username = alice  Password = Hunter2!", "alice", "账号 (alice)"},
        {"用户名: alice  密码: Hunter2!", "alice", "账号 (alice)"},
        {"用户名：alice  密码：Hunter2!", "alice", "账号 (alice)"},
        {"账号：alice\u3000登录密码：Hunter2!", "alice", "账号 (alice)"},
        {"Email: bob@gmail.com  Password: Hunter2!  2FA: JBSWY3DPEHPK3PXP", "bob@gmail.com",
         "Google (bob@gmail.com)"},
        {"user: alice  password: Hunter2!  recovery: rec@example.com", "alice", "账号 (alice)"},
        // No user label the parser knows: the title falls back to the line, password masked.
        {"login: alice  password: Hunter2!", "", "login: alice  password: ••••••••"},
    };
    for (const Case& c : cases) {
        const DetectResult result = detect_text_type(c.text);
        EXPECT_EQ(result.type, "account") << c.text;
        EXPECT_EQ(result.meta["username"], c.username) << c.text;
        EXPECT_EQ(result.meta["password"], "Hunter2!") << c.text;
        // The title gets the untrimmed text along with the metadata, since the fallback to the
        // first line needs both: the line to show and the password to mask in it.
        EXPECT_EQ(suggest_title(result.type, result.meta, c.text), c.title) << c.text;
    }
}

// Comparing the dumped string also checks key order, which comparing JSON objects with sorted keys
// would not. A missing checksum must be written as null and not left out.
TEST(DetectResultJson, KeysInDeclaredOrderAndNullChecksum) {
    EXPECT_EQ(detect_result_json(detect_text_type("hello")).dump(),
              R"({"type":"text","meta":{},"checksum":null})");
    EXPECT_EQ(detect_result_json(detect_text_type(kEvmLower)).dump(),
              R"({"type":"wallet","meta":{"address":")" + kEvmLower +
                  R"(","chain":"ethereum","chains":["ethereum","bsc","polygon","arbitrum","base",)"
                  R"("optimism"],"checksum":"lowercase"},"checksum":"lowercase"})");
}

TEST(DetectResultJson, MetaKeysInByteOrder) {
    const DetectResult card = detect_text_type("4111 1111 1111 1111");
    // ordered_json iterates in insertion order, so the keys collected below show the order in
    // which they would be written.
    const nlohmann::ordered_json result = detect_result_json(card);
    std::vector<std::string> keys;
    for (const auto& [key, value] : result["meta"].items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"card_holder", "card_number", "card_type", "cvv",
                                              "expiry", "issuer", "note", "schema"}));
    EXPECT_TRUE(result["checksum"].is_null());
    // Nested maps keep byte order too.
    const DetectResult mapped = {"api", {{"z", {{"b", 1}, {"a", 2}}}, {"A", 0}}, std::nullopt};
    // The keys went in as z before A and b before a. Byte order puts capitals first, so A comes
    // before z, while type, meta and checksum keep their declared order around them.
    EXPECT_EQ(detect_result_json(mapped).dump(),
              R"({"type":"api","meta":{"A":0,"z":{"a":2,"b":1}},"checksum":null})");
}

}  // namespace
}  // namespace tekamo
