/*
 * Checks how metadata is built for a type that is already known, and how a title is made from
 * type, metadata and text. build_meta_for_type trims the text and lets the type name alone choose
 * the parser. suggest_title words card and account titles from the metadata; for other types, or
 * an account with neither service nor user name, it uses the first non-blank line. Secrets in that
 * line are masked before it is cut to forty characters, the cut that title_from_text is tested for
 * on its own.
 */
#include "detect/meta.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "detect/account.h"
#include "detect/api_config.h"
#include "detect/card.h"
#include "detect/url_list.h"

namespace tekamo {
namespace {

using nlohmann::json;

// The same address in both spellings: without capitals it has no EIP-55 checksum to verify and
// reports "lowercase", while the mixed-case form reports "valid".
const std::string kMetaEvmLower = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
const std::string kMetaEip55Valid = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
// JSON arrays compare in order, so the sequence matters. The list stays the same when the text
// names one network: "chain" then says bsc, "chains" still holds these six.
const json kEvmChains = {"ethereum", "bsc", "polygon", "arbitrum", "base", "optimism"};

// Counts units, not bytes: 41 times 中 is 123 bytes but 41 characters, which is the difference the
// title cut has to respect.
std::string repeated(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += unit;
    }
    return out;
}

// The text is a valid card number, so guessing from the content would show up here. Type names
// must match exactly: "Card", "API" and "wallet " with its blank count as unknown, and the result
// is an empty object, not null.
TEST(BuildMetaForType, TypesWithoutParserGiveEmptyObject) {
    for (const char* type : {"prompt", "text", "image", "Card", "API", "", "wallet "}) {
        EXPECT_EQ(build_meta_for_type(type, "4111 1111 1111 1111"), json::object()) << type;
    }
}

TEST(BuildMetaForType, ParsersReceiveTrimmedText) {
    // Holds an e-mail with password, a link and a card number at once, so that each of the four
    // parsers has something to find in the same text. `trimmed` may point into this string, which
    // therefore has to outlive it.
    const std::string text = "\n  user@example.com----pw https://a.com/x 4111111111111111 \t";
    const std::string_view trimmed = trim(text);
    EXPECT_EQ(build_meta_for_type("card", text), parse_bank_card(trimmed));
    EXPECT_EQ(build_meta_for_type("account", text), parse_account(trimmed));
    EXPECT_EQ(build_meta_for_type("url", text), parse_url_list(trimmed));
    EXPECT_EQ(build_meta_for_type("api", text), parse_api_config(trimmed));
}

// The text is first tried as a whole, and an address is searched for inside it when that gives no
// known chain. The row with polygon shows the price of this order: the text as a whole yields a
// chain, so all of it is kept as the address, with an invalid checksum. A network name without an
// address is not enough, as the row without one stays "unknown" despite naming BSC.
TEST(BuildMetaForType, WalletAddressFoundInsideText) {
    struct Case {
        const char* name;
        std::string text;
        json meta;
    };
    // The network is named outside the address, so "bsc" can be found from the sentence but not
    // from the extracted address alone.
    const std::string sentence = "请转到 BSC 网络，地址：" + kMetaEvmLower + "，谢谢";
    const Case cases[] = {
        {"whole text is the address",
         " " + kMetaEip55Valid + "\n",
         {{"address", kMetaEip55Valid},
          {"chain", "ethereum"},
          {"chains", kEvmChains},
          {"checksum", "valid"}}},
        {"address between words; network from the sentence",
         sentence,
         {{"address", kMetaEvmLower},
          {"chain", "bsc"},
          {"chains", kEvmChains},
          {"checksum", "lowercase"}}},
        {"first of two addresses",
         "from:" + kMetaEvmLower + ", to:" + kMetaEip55Valid,
         {{"address", kMetaEvmLower},
          {"chain", "ethereum"},
          {"chains", kEvmChains},
          {"checksum", "lowercase"}}},
        {"no address keeps the whole text",
         "请转到 BSC 网络，谢谢",
         {{"address", "请转到 BSC 网络，谢谢"},
          {"chain", "unknown"},
          {"chains", {"unknown"}},
          {"checksum", "invalid"}}},
        {"known chain of the whole text wins over a search",
         kMetaEvmLower + " on polygon " + kMetaEip55Valid,
         {{"address", kMetaEvmLower + " on polygon " + kMetaEip55Valid},
          {"chain", "polygon"},
          {"chains", kEvmChains},
          {"checksum", "invalid"}}},
        {"empty text",
         "",
         {{"address", ""}, {"chain", "unknown"}, {"chains", {"unknown"}}, {"checksum", "invalid"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(build_meta_for_type("wallet", c.text), c.meta) << c.name;
    }
}

// One good group is enough, wherever it stands: empty, null or malformed groups before it are
// passed over. "fields" must be an array, so a non-empty string or object does not count. Its
// elements are not looked into, as an empty object or the number 1 is accepted.
TEST(MetaHasFieldGroups, TrueOnlyForAnObjectWithNonEmptyFields) {
    struct Case {
        std::vector<json> groups;
        bool expected;
    };
    const Case cases[] = {
        {{json{{"fields", json::array()}}, json{{"fields", {json::object()}}}}, true},
        {{json{{"fields", json::array()}}}, false},
        {{}, false},
        {{json{{"name", "x"}}}, false},
        {{json{{"fields", "abc"}}}, false},
        {{json{{"fields", json::object({{"a", 1}})}}}, false},
        {{json::array({json{{"fields", {1}}}})}, false},
        {{json(nullptr), json{{"fields", {1}}}}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(meta_has_field_groups(c.groups), c.expected) << json(c.groups).dump();
    }
}

// The title is issuer, kind and number ending, and a part that is missing, empty or not a string
// is left out. An unknown kind, including "Visa" with a capital, becomes the general word for a
// bank card. A number shorter than four characters is shown whole, so "123" gives 123. Metadata
// that is no object gives the general word too, not the text's first line.
TEST(SuggestTitle, CardTitleFromKindIssuerAndLastDigits) {
    struct Case {
        json meta;
        std::string title;
    };
    const Case cases[] = {
        {{{"card_type", "visa"}, {"card_number", "4111111111111111"}, {"issuer", "招商银行"}},
         "招商银行 Visa (尾号 1111)"},
        {{{"card_type", "visa"}, {"card_number", "123"}, {"issuer", ""}}, "Visa (尾号 123)"},
        {{{"card_type", "unionpay"}, {"card_number", ""}, {"issuer", "中国银行"}}, "中国银行 银联"},
        {{{"card_type", "visa"}}, "Visa"},
        {{{"card_type", "other"}}, "银行卡"},
        {{{"card_type", "mastercard"}, {"card_number", "5425233430109903"}},
         "Mastercard (尾号 9903)"},
        {{{"card_type", "amex"}}, "Amex"},
        {{{"card_type", "jcb"}}, "JCB"},
        {{{"card_type", "discover"}}, "Discover"},
        {{{"card_type", "Visa"}}, "银行卡"},
        {{{"card_type", 4}, {"card_number", 4111}, {"issuer", true}}, "银行卡"},
        {json::array({"visa"}), "银行卡"},
        {json(nullptr), "银行卡"},
        // Last four characters, not bytes.
        {{{"card_number", "卡一二三四"}}, "银行卡 (尾号 一二三四)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(suggest_title("card", c.meta, "any text"), c.title) << c.meta.dump();
    }
}

// Either of the two fields is enough for a title; with neither, or with metadata that is no
// object, the first non-blank line is used with its leading blanks. The service is taken as it
// stands, so " X " keeps its blanks, and the numeric user name 7 counts as missing. Masking in an
// account title keeps no end characters: both the 21-character password and the 4-character key
// become eight dots.
TEST(SuggestTitle, AccountTitleFromServiceAndUserName) {
    struct Case {
        json meta;
        std::string title;
    };
    const Case cases[] = {
        {{{"service", "Google"}, {"username", "me@gmail.com"}}, "Google (me@gmail.com)"},
        {{{"service", "GitHub"}, {"username", ""}}, "GitHub 账号"},
        {{{"service", ""}, {"username", "bob"}}, "账号 (bob)"},
        {{{"service", " X "}, {"username", 7}}, " X  账号"},
        {json::object(), "  first line"},
        {json("Google"), "  first line"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(suggest_title("account", c.meta, "\n  first line\nsecond"), c.title)
            << c.meta.dump();
    }
    // Without a service or user name the first line is the title, with no character of a secret.
    EXPECT_EQ(suggest_title("account",
                            {{"password", "correct horse battery"}, {"two_factor_key", "JBSW"}},
                            "Password: correct horse battery JBSW\nLogin: bob"),
              "Password: •••••••• ••••••••");
}

TEST(SuggestTitle, OtherTypesUseTheFirstLine) {
    // Has the fields that card and account titles are made from, so the test fails if a type
    // outside those two, or one spelled with a capital, starts reading them.
    const json card_like = {{"card_type", "visa"}, {"service", "S"}, {"username", "u"}};
    for (const char* type : {"text", "prompt", "url", "wallet", "image", "Card", "Account"}) {
        EXPECT_EQ(suggest_title(type, card_like, " \nfirst\nsecond"), "first") << type;
    }
}

// Most rows pass null metadata, so the secret must be recognised from the line itself. In the rows
// with groups or platforms nothing in the text marks the value, and the "sensitive" flag alone
// decides. A long secret keeps four characters at each end around eight dots; the six-character
// password becomes eight dots, which also hides its length.
TEST(SuggestTitle, ApiTitleMasksSecretsOfTheFirstLine) {
    struct Case {
        const char* name;
        std::string text;
        json meta;
        std::string title;
    };
    // Masking comes before the cut. After the 31 characters of A_SOMEWHAT_LONGER_NAME_API_KEY=
    // there is room for nine more: sk-a and five dots, then the ellipsis. Cutting first would
    // leave sk-abcdef to be masked, and its last characters could show.
    const std::string key = "sk-abcdefghijklmnopqrstuvwxyz123456";
    const Case cases[] = {
        {"env line with a key", "OPENAI_API_KEY=" + key + "\nmodel=gpt-4o", nullptr,
         "OPENAI_API_KEY=sk-a••••••••3456"},
        {"bearer value", "Authorization: Bearer abcdef123456\nbase_url: https://a.io", nullptr,
         "Authorization: Bearer abcd••••••••3456"},
        {"short secret fully hidden", "password: abc123\nbase_url: https://a.io", nullptr,
         "password: ••••••••"},
        {"no secret on the first line", "# OpenAI\napi_key: " + key, nullptr, "# OpenAI"},
        {"secret cut by the title length", std::string(30, 'x') + "_API_KEY=" + key, nullptr,
         std::string(30, 'x') + "_API_KEY=s…"},
        {"mask reaching past the title length", "A_SOMEWHAT_LONGER_NAME_API_KEY=" + key, nullptr,
         "A_SOMEWHAT_LONGER_NAME_API_KEY=sk-a•••••…"},
        {"words after the key belong to the value", "MY_API_KEY=" + key + " trailing", nullptr,
         "MY_API_KEY=sk-a••••••••ling"},
        {"secret marked in the given metadata",
         "note abcdefghijklmnop",
         {{"groups",
           {{{"name", "g"},
             {"fields", {{{"key", "k"}, {"value", "abcdefghijklmnop"}, {"sensitive", true}}}}}}}},
         "note abcd••••••••mnop"},
        {"secret marked in a platform of the metadata",
         "note abcdefghijklmnop",
         {{"platforms",
           {{{"groups",
              {{{"fields",
                 {{{"key", "k"}, {"value", "abcdefghijklmnop"}, {"sensitive", true}}}}}}}}}}},
         "note abcd••••••••mnop"},
        {"value not marked sensitive",
         "note abcdefghijklmnop",
         {{"groups",
           {{{"fields", {{{"key", "k"}, {"value", "abcdefghijklmnop"}, {"sensitive", false}}}}}}}},
         "note abcdefghijklmnop"},
        {"blank text", " \n ", nullptr, "无标题"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(suggest_title("api", c.meta, c.text), c.title) << c.name;
    }
}

// The limit counts characters, so forty emoji of four bytes each fit whole. The ellipsis comes on
// top, making a cut title 41 characters long, and a line of exactly forty gets none. Blanks around
// the words stay, but the CR of a CRLF line end is dropped. A line of ideographic spaces counts as
// blank.
TEST(TitleFromText, FirstNonBlankLineCutToFortyCharacters) {
    struct Case {
        std::string text;
        std::string title;
    };
    const Case cases[] = {
        {"\n\n  word\nnext", "  word"},
        {"\r\n \t\r\n  word  \r\nnext", "  word  "},
        {repeated("中", 41), repeated("中", 40) + "…"},
        {repeated("中", 40), repeated("中", 40)},
        {repeated("😀", 41) + "\nx", repeated("😀", 40) + "…"},
        {std::string(41, 'a'), std::string(40, 'a') + "…"},
        {"", "无标题"},
        {" \n\t\n\u3000", "无标题"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(title_from_text(c.text), c.title) << c.text;
    }
}

TEST(TitleFromText, InvalidUtf8GivesValidTitle) {
    // The bad byte is replaced by one U+FFFD and counts as one character, so 39 letters and the
    // replacement make exactly forty and no ellipsis is added.
    const std::string title = title_from_text(std::string(39, 'a') + "\xff");
    EXPECT_TRUE(is_valid_utf8(title));
    EXPECT_EQ(title, std::string(39, 'a') + "\uFFFD");
}

}  // namespace
}  // namespace tekamo
