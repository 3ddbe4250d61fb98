#include "detect/api_config.h"

#include "common/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tekamo {
namespace {

using nlohmann::json;

json field(const std::string& key, const std::string& value, bool sensitive) {
    return json{{"key", key}, {"value", value}, {"sensitive", sensitive}};
}

json group(const std::string& name, json fields) {
    return json{{"name", name}, {"fields", std::move(fields)}};
}

json all_fields(const json& meta) {
    json fields = json::array();
    for (const json& g : meta.at("groups")) {
        for (const json& f : g.at("fields")) {
            fields.push_back(f);
        }
    }
    return fields;
}

const json kEmptyResult = {{"schema", 2},
                           {"provider", ""},
                           {"base_url", ""},
                           {"api_key", ""},
                           {"model", ""},
                           {"groups", json::array()},
                           {"platforms", json::array()}};

struct LineCase {
    std::string text;
    std::optional<json> expected;  // the one field produced, or none (the line is a heading)
};

void expect_single_fields(const std::vector<LineCase>& cases) {
    for (const LineCase& c : cases) {
        const json meta = parse_api_config(c.text);
        if (c.expected) {
            EXPECT_EQ(all_fields(meta), json::array({*c.expected})) << c.text;
        } else {
            EXPECT_EQ(meta, kEmptyResult) << c.text;
        }
    }
}

TEST(ParseApiConfig, KeyValueForms) {
    expect_single_fields({
        {"OPENAI_API_KEY=sk-proj-abc123def456ghi789",
         field("OPENAI_API_KEY", "sk-proj-abc123def456ghi789", true)},
        {"export  DEEPSEEK_API_KEY=\"sk-0123456789abcdef\"",
         field("DEEPSEEK_API_KEY", "sk-0123456789abcdef", true)},
        {"set ACCESS_TOKEN=abc", field("ACCESS_TOKEN", "abc", true)},
        {"- api_key: abc", field("api_key", "abc", true)},
        {"* model: gpt-4o", field("model", "gpt-4o", false)},
        {"  \"api_key\": \"abc\",", field("api_key", "abc", true)},
        {"'base_url': 'https://api.example.com/v1';",
         field("base_url", "https://api.example.com/v1", false)},
        {"token = 'abcdef' ;", field("token", "abcdef", true)},
        {"token=abcdef，", field("token", "abcdef", true)},
        {"密钥：abcdef", field("密钥", "abcdef", true)},
        {"接口地址：https://api.example.com/v1）",
         field("接口地址", "https://api.example.com/v1", false)},
        {"=foo=barbaz1", field("=foo", "barbaz1", false)},
        {"Authorization: Bearer abcdef", field("Authorization", "abcdef", true)},
        {"Authorization: BEARER   abcdef", field("Authorization", "abcdef", true)},
        // Too short for a bearer value: the blank keeps it off the loose rule.
        {"Authorization: Bearer abcde", std::nullopt},
    });
}

TEST(ParseApiConfig, KeyClassificationDecidesAcceptanceAndSensitivity) {
    expect_single_fields({
        // Identifier keys are never secret.
        {"app_id = 10086", field("app_id", "10086", false)},
        {"public_key=pk_live_abcdefghijklmnop",
         field("public_key", "pk_live_abcdefghijklmnop", false)},
        {"ACCESS_KEY_ID=AKIAABCDEFGHIJKLMNOP",
         field("ACCESS_KEY_ID", "AKIAABCDEFGHIJKLMNOP", false)},
        {"tenant_id=abc", field("tenant_id", "abc", false)},
        // Secret keys and secret-looking values.
        {"sk=abc", field("sk", "abc", true)},
        {"key=abc", field("key", "abc", true)},
        {"storage_key=abc", field("storage_key", "abc", true)},
        {"client_secret=abc", field("client_secret", "abc", true)},
        {"appkey=abc", field("appkey", "abc", true)},
        {"口令=abc", field("口令", "abc", true)},
        {"X-Custom: sk-abcdefghijklmnopqrst", field("X-Custom", "sk-abcdefghijklmnopqrst", true)},
        // Key names read "-" as "_".
        {"api-key=abc", field("api-key", "abc", true)},
        {"X-Api-Key: abcdef", field("X-Api-Key", "abcdef", true)},
        {"db-pass=hunter22", field("db-pass", "hunter22", true)},
        {"client-id=AbCdEfGhIjKlMnOpQrSt123", field("client-id", "AbCdEfGhIjKlMnOpQrSt123", false)},
        // Settings.
        {"region: cn-north-1", field("region", "cn-north-1", false)},
        {"api_version=1", field("api_version", "1", false)},
        {"wss = wss://x.example.com/ws", field("wss", "wss://x.example.com/ws", false)},
        {"Organization=abc", field("Organization", "abc", false)},
        {"服务地址=abc", field("服务地址", "abc", false)},
        {"模型：自研一号", field("模型", "自研一号", false)},
        {"proxy=https://p.example.com", field("proxy", "https://p.example.com", false)},
    });
}

TEST(ParseApiConfig, PasswordLikeKeysAreSecret) {
    expect_single_fields({
        {"pass=hunter22", field("pass", "hunter22", true)},
        {"PWD=hunter22", field("PWD", "hunter22", true)},
        {"DB_PASS=hunter22", field("DB_PASS", "hunter22", true)},
        {"ftp_pwd=hunter22", field("ftp_pwd", "hunter22", true)},
        {"passwd=hunter22", field("passwd", "hunter22", true)},
        {"wallet_passphrase=hunter22", field("wallet_passphrase", "hunter22", true)},
        {"mnemonic=abandon ability able", field("mnemonic", "abandon ability able", true)},
        {"private_key_hex=abcdef", field("private_key_hex", "abcdef", true)},
        // Only whole words or "_" suffixes count.
        {"bypass=hunter22", field("bypass", "hunter22", false)},
        {"compass=hunter22", field("compass", "hunter22", false)},
    });
}

TEST(ParseApiConfig, LooseRuleForUnknownKeys) {
    const std::string key20(20, 'k');
    expect_single_fields({
        {"name=abcdef", field("name", "abcdef", false)},
        {"name=Abcdefghij1234567890", field("name", "Abcdefghij1234567890", true)},
        {"name=Abcdefghij123456789", field("name", "Abcdefghij123456789", false)},
        {"name=Abcdefghij.123456789", field("name", "Abcdefghij.123456789", false)},
        {"name=Abcdefghij/123456789", field("name", "Abcdefghij/123456789", false)},
        {"name=abcdefghij1234567890", field("name", "abcdefghij1234567890", false)},
        {key20 + "=abcdef", field(key20, "abcdef", false)},
        {key20 + "k=abcdef", std::nullopt},
        {"name=abcde", std::nullopt},
        {"name=hello world", std::nullopt},
        {"name=------", std::nullopt},
        {"a.b=abcdef", std::nullopt},
        {"备注，说明=abcdef", std::nullopt},
    });
}

TEST(ParseApiConfig, UnusableKeysFallBackToFreeFormSearch) {
    const std::string key32(32, 'a');
    expect_single_fields({
        {key32 + "=sk-abcdefghijklmnopqrst", field(key32, "sk-abcdefghijklmnopqrst", true)},
        {key32 + "a=sk-abcdefghijklmnopqrst", field("api_key", "sk-abcdefghijklmnopqrst", true)},
        {"a//b=sk-abcdefghijklmnopqrst", field("api_key", "sk-abcdefghijklmnopqrst", true)},
        {"Endpoint https://host.example.com:8080/v1",
         field("base_url", "https://host.example.com:8080/v1", false)},
        {"recommended gpt-4o-mini here", field("model", "gpt-4o-mini", false)},
    });
    const json meta = parse_api_config("use https://a.example.com/v1, key sk-abcdefghijklmnopqrst");
    EXPECT_EQ(all_fields(meta), json::array({field("base_url", "https://a.example.com/v1", false),
                                             field("api_key", "sk-abcdefghijklmnopqrst", true)}));
}

TEST(ParseApiConfig, AddressLinesAndComments) {
    expect_single_fields({
        {"https://api.example.com/v1 primary endpoint.",
         field("base_url", "https://api.example.com/v1 primary endpoint", false)},
        {"wss://stream.example.com/ws", field("ws_url", "wss://stream.example.com/ws", false)},
        {"api_key=abcdef # prod", field("api_key", "abcdef", true)},
        {"api_key=abc#def", field("api_key", "abc#def", true)},
        {"base_url=https://api.example.com/v1\t// main",
         field("base_url", "https://api.example.com/v1", false)},
    });
    EXPECT_EQ(parse_api_config(""), kEmptyResult);
    EXPECT_EQ(parse_api_config("\n  \r\n# only a heading\n// a comment\n"), kEmptyResult);
}

TEST(ParseApiConfig, BareTokensNeedContext) {
    const std::string token = "Abcdefghij0123456789Abcdefghij0123456789";
    EXPECT_EQ(parse_api_config(token), kEmptyResult);
    const json after_title = parse_api_config("# 备用\n" + token);
    EXPECT_EQ(all_fields(after_title), json::array({field("api_key", token, true)}));
    const json after_field = parse_api_config("region=cn-north-1\n" + token);
    EXPECT_EQ(all_fields(after_field),
              json::array({field("region", "cn-north-1", false), field("api_key", token, true)}));

    const std::vector<std::string> never_keys = {
        "0x52908400098527886E0F7030069857D2E4169EE7",  // wallet address
        "12345678901234567890123",
        "Abcdefghij012345678",  // 19 bytes
        "http0123456789abcdefghij",
        "abcdefghijklmnopqrstuvwxyz",
        std::string(100, 'a') + std::string(101, '1'),  // 201 bytes
        "Abcdefghij0123456789+",
    };
    for (const std::string& line : never_keys) {
        EXPECT_EQ(parse_api_config("# 备用\n" + line)["groups"], json::array()) << line;
    }
    const json dotted = parse_api_config("# 备用\nabc.def_ghi-123456789");
    EXPECT_EQ(all_fields(dotted), json::array({field("api_key", "abc.def_ghi-123456789", true)}));
}

TEST(ParseApiConfig, HeadingLinesNameTheNextGroup) {
    struct Case {
        std::string heading;
        std::string group;
    };
    const std::string title40(40, 't');
    const Case cases[] = {
        {"## 生产环境", "生产环境"}, {"[Staging]", "Staging"},        {"【测试】", "测试"},
        {"(staging)", "staging"},    {"（测试环境）", "测试环境"},    {"配置：", "配置"},
        {"Prod::", "Prod"},          {"【配置】：", "【配置】"},      {"{", "{"},
        {title40, title40},          {title40 + "t", "公共配置"},     {"Hello world。", "公共配置"},
        {"What?", "公共配置"},       {"注意！", "公共配置"},          {"###", "公共配置"},
        {"[]", "公共配置"},          {"# First\n# Second", "Second"},
    };
    for (const Case& c : cases) {
        const json meta = parse_api_config(c.heading + "\nnote=abcdef1");
        ASSERT_EQ(meta["groups"].size(), 1u) << c.heading;
        EXPECT_EQ(meta["groups"][0]["name"], c.group) << c.heading;
    }
}

TEST(ParseApiConfig, SingleEnvLineGivesDefaultPlatform) {
    const json meta = parse_api_config("OPENAI_API_KEY=sk-abcdefghijklmnopqrst");
    const json groups = json::array(
        {group("公共配置", {field("OPENAI_API_KEY", "sk-abcdefghijklmnopqrst", true)})});
    const json expected = {
        {"schema", 2},
        {"provider", "openai"},
        {"base_url", ""},
        {"api_key", "sk-abcdefghijklmnopqrst"},
        {"model", ""},
        {"groups", groups},
        {"platforms",
         {{{"name", "默认平台"}, {"provider", ""}, {"base_url", ""}, {"groups", groups}}}},
    };
    EXPECT_EQ(meta, expected);
}

TEST(ParseApiConfig, ProviderHeadingsSplitPlatforms) {
    const json meta = parse_api_config(
        "# OpenAI\n"
        "https://api.openai.com/v1\n"
        "OPENAI_API_KEY=sk-aaaaaaaaaaaaaaaaaaaa\n"
        "\n"
        "# DeepSeek\n"
        "https://api.deepseek.com\n"
        "DEEPSEEK_API_KEY=sk-bbbbbbbbbbbbbbbbbbbb\n");
    const json openai = group("OpenAI", {field("base_url", "https://api.openai.com/v1", false),
                                         field("OPENAI_API_KEY", "sk-aaaaaaaaaaaaaaaaaaaa", true)});
    const json deepseek =
        group("DeepSeek", {field("base_url", "https://api.deepseek.com", false),
                           field("DEEPSEEK_API_KEY", "sk-bbbbbbbbbbbbbbbbbbbb", true)});
    const json expected = {
        {"schema", 3},
        {"provider", "openai"},
        {"base_url", "https://api.openai.com/v1"},
        {"api_key", "sk-aaaaaaaaaaaaaaaaaaaa"},
        {"model", ""},
        {"groups", {openai, deepseek}},
        {"platforms",
         {{{"name", "OpenAI"},
           {"provider", "openai"},
           {"base_url", "https://api.openai.com/v1"},
           {"groups", {openai}}},
          {{"name", "DeepSeek"},
           {"provider", "deepseek"},
           {"base_url", "https://api.deepseek.com"},
           {"groups", {deepseek}}}}},
    };
    EXPECT_EQ(meta, expected);
}

TEST(ParseApiConfig, PlainHeadingsOpenGroupsInTheSamePlatform) {
    const json meta = parse_api_config(
        "生产环境\n"
        "OPENAI_API_KEY=sk-aaaaaaaaaaaaaaaaaaaa\n"
        "测试环境\n"
        "OPENAI_API_KEY=sk-bbbbbbbbbbbbbbbbbbbb\n");
    ASSERT_EQ(meta["platforms"].size(), 1u);
    EXPECT_EQ(meta["schema"], 2);
    EXPECT_EQ(meta["platforms"][0]["name"], "生产环境");
    EXPECT_EQ(meta["platforms"][0]["provider"], "");
    EXPECT_EQ(meta["provider"], "openai");
    EXPECT_EQ(meta["groups"],
              json::array(
                  {group("生产环境", {field("OPENAI_API_KEY", "sk-aaaaaaaaaaaaaaaaaaaa", true)}),
                   group("测试环境", {field("OPENAI_API_KEY", "sk-bbbbbbbbbbbbbbbbbbbb", true)})}));
}

TEST(ParseApiConfig, NewHostOpensPlatformSameHostDoesNot) {
    const json meta = parse_api_config(
        "base_url=https://api.example.com/v1\n"
        "api_key=abcdef\n"
        "base_url=https://API.example.com:443/v2\n"
        "https://other.example.org/v1\n"
        "api_key=ghijkl\n");
    ASSERT_EQ(meta["platforms"].size(), 2u);
    EXPECT_EQ(meta["schema"], 3);
    const json& first = meta["platforms"][0];
    EXPECT_EQ(first["name"], "api.example.com");
    EXPECT_EQ(first["base_url"], "https://api.example.com/v1");
    EXPECT_EQ(first["groups"],
              json::array({group(
                  "公共配置", {field("base_url #1", "https://api.example.com/v1", false),
                               field("api_key", "abcdef", true),
                               field("base_url #2", "https://API.example.com:443/v2", false)})}));
    EXPECT_EQ(meta["platforms"][1]["name"], "other.example.org");
    EXPECT_EQ(meta["platforms"][1]["groups"][0]["fields"],
              json::array({field("base_url", "https://other.example.org/v1", false),
                           field("api_key", "ghijkl", true)}));
}

TEST(ParseApiConfig, UserInformationIsNoHost) {
    const json meta = parse_api_config(
        "base_url: https://user:pw@api.example.com/v1\n"
        "api_key=abcdef\n"
        "https://api.example.com/v2\n");
    ASSERT_EQ(meta["platforms"].size(), 1u);
    EXPECT_EQ(meta["platforms"][0]["name"], "api.example.com");
}

TEST(ParseApiConfig, ProviderHeadingSplitsOnlyForAnotherProviderOrForcedNames) {
    const json same = parse_api_config(
        "# OpenAI\nhttps://api.openai.com/v1\napi_key=aaaaaa\n# OpenAI 备用\napi_key=bbbbbb\n");
    ASSERT_EQ(same["platforms"].size(), 1u);
    EXPECT_EQ(same["platforms"][0]["groups"].size(), 2u);

    // These providers open a platform per heading even when the provider stays the same.
    for (const std::string name : {"Agnes", "TokenRhythm"}) {
        const json forced =
            parse_api_config("# " + name + " 主线\nhttps://api." + name +
                             ".example/v1\napi_key=aaaaaa\n# " + name + " 备用\napi_key=bbbbbb\n");
        ASSERT_EQ(forced["platforms"].size(), 2u) << name;
        EXPECT_EQ(forced["platforms"][1]["name"], name + " 备用");
        EXPECT_EQ(forced["platforms"][1]["provider"], ascii_lower(name));
        EXPECT_EQ(forced["platforms"][1]["base_url"], "");
    }

    const json other = parse_api_config(
        "# OpenAI\nhttps://api.openai.com/v1\napi_key=aaaaaa\n# Kimi\napi_key=bbbbbb\n");
    ASSERT_EQ(other["platforms"].size(), 2u);
    EXPECT_EQ(other["platforms"][1]["provider"], "moonshot");
    EXPECT_EQ(other["platforms"][1]["name"], "Kimi");
}

TEST(ParseApiConfig, LaterAddressFillsAnEmptyPlatformBaseUrl) {
    const json meta =
        parse_api_config("# 主账号\napi_key=abcdef\nendpoint=https://api.deepseek.com/v1\n");
    ASSERT_EQ(meta["platforms"].size(), 1u);
    EXPECT_EQ(meta["platforms"][0]["base_url"], "https://api.deepseek.com/v1");
    EXPECT_EQ(meta["platforms"][0]["provider"], "deepseek");
    EXPECT_EQ(meta["base_url"], "https://api.deepseek.com/v1");
}

TEST(ParseApiConfig, PathLinesExtendTheBaseUrl) {
    const json meta = parse_api_config(
        "base_url=https://api.example.com/v1/\n"
        "api_key=abcdef\n"
        "/chat/completions\n"
        "/chat/completions\n");
    const std::string full = "https://api.example.com/v1/chat/completions";
    EXPECT_EQ(meta["platforms"][0]["base_url"], full);
    EXPECT_EQ(all_fields(meta),
              json::array({field("base_url", full, false), field("api_key", "abcdef", true)}));
    // Repeats are judged against the rewritten value.
    const json again = parse_api_config(
        "base_url=https://api.example.com\n/v1\nbase_url=https://api.example.com/v1\n"
        "base_url=https://api.example.com\n");
    EXPECT_EQ(all_fields(again),
              json::array({field("base_url #1", "https://api.example.com/v1", false),
                           field("base_url #2", "https://api.example.com", false)}));

    const json before_platform = parse_api_config("/v1\nbase_url=https://api.example.com\n");
    EXPECT_EQ(before_platform["base_url"], "https://api.example.com");
    const json without_base = parse_api_config("# 测试\napi_key=abcdef\n/v1\n");
    EXPECT_EQ(without_base["platforms"][0]["base_url"], "");
    EXPECT_EQ(all_fields(without_base), json::array({field("api_key", "abcdef", true)}));
    // A whole-line "//" comment never joins the base URL.
    const json comment = parse_api_config("base_url=https://api.example.com/v1\n// 备用 key\n");
    EXPECT_EQ(comment["base_url"], "https://api.example.com/v1");
}

// Every path line continues every base_url field of the platform: 128 fields and 128 path lines
// of 256 bytes would hold a 32 KB URL 128 times over (8 MB of answer from a 36 KB paste).
TEST(ParseApiConfig, PathLinesCannotMultiplyThePaste) {
    std::string text;
    for (int n = 0; n < 128; ++n) {
        text += "base_url=https://api.example.com/f" + std::to_string(n) + "\n";
    }
    for (int n = 0; n < 128; ++n) {
        text += "/p" + std::to_string(n) + std::string(250, 'x') + "\n";
    }
    const json meta = parse_api_config(text);
    EXPECT_LT(meta.dump().size(), 1024u * 1024u);
    // The fields are all kept; the first path lines still continue them.
    const json fields = all_fields(meta);
    ASSERT_EQ(fields.size(), 128u);
    const std::string first_path = "https://api.example.com/f0/p0" + std::string(250, 'x');
    EXPECT_TRUE(meta["base_url"].get<std::string>().starts_with(first_path));
    EXPECT_EQ(fields[127]["value"], meta["base_url"]);
}

// Results of path lines over several groups and platforms, written out in full: repeats judged
// against continued values, a field added after a path line and continued by the next one, a
// base URL whose "://" a path line breaks (so its host changes), colons in path lines.
TEST(ParseApiConfig, PathLinesOverGroupsGiveExactlyTheseResults) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"base_url=https://api.example.com/v1/\n"
         "api_key=abcdef\n"
         "# 备用\n"
         "base_url=https://api.example.com/v1\n"
         "/chat/completions\n"
         "/chat/completions\n"
         "base_url=https://api.example.com/v1/chat/completions\n"
         "base_url=https://api.example.com/v1\n",
         R"json({
              "api_key":"abcdef",
              "base_url":"https://api.example.com/v1/chat/completions",
              "groups":[
                {"fields":[{"key":"base_url","sensitive":false,"value":"https://api.example.com/v1/chat/completions"},{"key":"api_key","sensitive":true,"value":"abcdef"}],"name":"公共配置"},
                {"fields":[{"key":"base_url #1","sensitive":false,"value":"https://api.example.com/v1/chat/completions"},{"key":"base_url #2","sensitive":false,"value":"https://api.example.com/v1"}],"name":"备用"}
              ],
              "model":"",
              "platforms":[
                {
                  "base_url":"https://api.example.com/v1/chat/completions",
                  "groups":[
                    {"fields":[{"key":"base_url","sensitive":false,"value":"https://api.example.com/v1/chat/completions"},{"key":"api_key","sensitive":true,"value":"abcdef"}],"name":"公共配置"},
                    {"fields":[{"key":"base_url #1","sensitive":false,"value":"https://api.example.com/v1/chat/completions"},{"key":"base_url #2","sensitive":false,"value":"https://api.example.com/v1"}],"name":"备用"}
                  ],
                  "name":"api.example.com",
                  "provider":""
                }
              ],
              "provider":"",
              "schema":2
            })json"},
        {"# OpenAI\n"
         "base_url=https://api.openai.com\n"
         "/v1\n"
         "api_key=aaaaaa\n"
         "# DeepSeek\n"
         "base_url=https://api.deepseek.com//\n"
         "/v1\n"
         "/chat\n"
         "/v1\n"
         "# 备用\n"
         "base_url=https://api.deepseek.com\n"
         "/chat\n",
         R"json({
              "api_key":"aaaaaa",
              "base_url":"https://api.openai.com/v1",
              "groups":[
                {"fields":[{"key":"base_url","sensitive":false,"value":"https://api.openai.com/v1"},{"key":"api_key","sensitive":true,"value":"aaaaaa"}],"name":"OpenAI"},
                {"fields":[{"key":"base_url","sensitive":false,"value":"https://api.deepseek.com/v1/chat/v1/chat"}],"name":"DeepSeek"},
                {"fields":[{"key":"base_url","sensitive":false,"value":"https://api.deepseek.com/v1/chat/v1/chat"}],"name":"备用"}
              ],
              "model":"",
              "platforms":[
                {
                  "base_url":"https://api.openai.com/v1",
                  "groups":[
                    {"fields":[{"key":"base_url","sensitive":false,"value":"https://api.openai.com/v1"},{"key":"api_key","sensitive":true,"value":"aaaaaa"}],"name":"OpenAI"}
                  ],
                  "name":"OpenAI",
                  "provider":"openai"
                },
                {
                  "base_url":"https://api.deepseek.com/v1/chat/v1/chat",
                  "groups":[
                    {"fields":[{"key":"base_url","sensitive":false,"value":"https://api.deepseek.com/v1/chat/v1/chat"}],"name":"DeepSeek"},
                    {"fields":[{"key":"base_url","sensitive":false,"value":"https://api.deepseek.com/v1/chat/v1/chat"}],"name":"备用"}
                  ],
                  "name":"DeepSeek",
                  "provider":"deepseek"
                }
              ],
              "provider":"openai",
              "schema":3
            })json"},
        {"base_url=https://a.example.com\n"
         "# g1\n"
         "base_url_v2=https://a.example.com/x\n"
         "/a\n"
         "/b\n"
         "# g2\n"
         "base_url=https://a.example.com/a/b\n"
         "base_url=https://a.example.com\n"
         "/a\n"
         "base_url=https://a.example.com/a/b/a\n"
         "endpoint=https://a.example.com/a/b/a\n",
         R"json({
              "api_key":"",
              "base_url":"https://a.example.com/a/b/a",
              "groups":[
                {"fields":[{"key":"base_url","sensitive":false,"value":"https://a.example.com/a/b/a"}],"name":"公共配置"},
                {"fields":[{"key":"base_url","sensitive":false,"value":"https://a.example.com/a/b/a"}],"name":"g1"},
                {"fields":[{"key":"base_url #1","sensitive":false,"value":"https://a.example.com/a/b/a"},{"key":"base_url #2","sensitive":false,"value":"https://a.example.com/a/b/a"},{"key":"endpoint","sensitive":false,"value":"https://a.example.com/a/b/a"}],"name":"g2"}
              ],
              "model":"",
              "platforms":[
                {
                  "base_url":"https://a.example.com/a/b/a",
                  "groups":[
                    {"fields":[{"key":"base_url","sensitive":false,"value":"https://a.example.com/a/b/a"}],"name":"公共配置"},
                    {"fields":[{"key":"base_url","sensitive":false,"value":"https://a.example.com/a/b/a"}],"name":"g1"},
                    {"fields":[{"key":"base_url #1","sensitive":false,"value":"https://a.example.com/a/b/a"},{"key":"base_url #2","sensitive":false,"value":"https://a.example.com/a/b/a"},{"key":"endpoint","sensitive":false,"value":"https://a.example.com/a/b/a"}],"name":"g2"}
                  ],
                  "name":"a.example.com",
                  "provider":""
                }
              ],
              "provider":"",
              "schema":2
            })json"},
        {"base_url=https://\n"
         "/v1\n"
         "https://v1.example.com\n"
         "/\n"
         "///v2//\n"
         "/v2//\n",
         R"json({
              "api_key":"",
              "base_url":"https:/v1",
              "groups":[
                {"fields":[{"key":"base_url","sensitive":false,"value":"https:/v1"}],"name":"公共配置"},
                {"fields":[{"key":"base_url","sensitive":false,"value":"https://v1.example.com/v2//"}],"name":"公共配置"}
              ],
              "model":"",
              "platforms":[
                {
                  "base_url":"https:/v1",
                  "groups":[
                    {"fields":[{"key":"base_url","sensitive":false,"value":"https:/v1"}],"name":"公共配置"}
                  ],
                  "name":"默认平台",
                  "provider":""
                },
                {
                  "base_url":"https://v1.example.com/v2//",
                  "groups":[
                    {"fields":[{"key":"base_url","sensitive":false,"value":"https://v1.example.com/v2//"}],"name":"公共配置"}
                  ],
                  "name":"v1.example.com",
                  "provider":""
                }
              ],
              "provider":"",
              "schema":3
            })json"},
        {"base_url=abc\n"
         "/a:\n"
         "endpoint=https://abc/x\n"
         "/b:\n"
         "base_url=abc/a:/b:\n"
         "base_url=abc/a:\n"
         "# g\n"
         "base_url=abc\n"
         "/a:\n"
         "https://other.example.org\n",
         R"json({
              "api_key":"",
              "base_url":"abc/a:/b:/a:",
              "groups":[
                {"fields":[{"key":"base_url #1","sensitive":false,"value":"abc/a:/b:/a:"},{"key":"endpoint","sensitive":false,"value":"https://abc/x"},{"key":"base_url #2","sensitive":false,"value":"abc/a:/b:/a:"}],"name":"公共配置"},
                {"fields":[{"key":"base_url","sensitive":false,"value":"abc/a:/b:/a:"}],"name":"g"},
                {"fields":[{"key":"base_url","sensitive":false,"value":"https://other.example.org"}],"name":"公共配置"}
              ],
              "model":"",
              "platforms":[
                {
                  "base_url":"abc/a:/b:/a:",
                  "groups":[
                    {"fields":[{"key":"base_url #1","sensitive":false,"value":"abc/a:/b:/a:"},{"key":"endpoint","sensitive":false,"value":"https://abc/x"},{"key":"base_url #2","sensitive":false,"value":"abc/a:/b:/a:"}],"name":"公共配置"},
                    {"fields":[{"key":"base_url","sensitive":false,"value":"abc/a:/b:/a:"}],"name":"g"}
                  ],
                  "name":"abc",
                  "provider":""
                },
                {
                  "base_url":"https://other.example.org",
                  "groups":[
                    {"fields":[{"key":"base_url","sensitive":false,"value":"https://other.example.org"}],"name":"公共配置"}
                  ],
                  "name":"other.example.org",
                  "provider":""
                }
              ],
              "provider":"",
              "schema":3
            })json"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_api_config(c.text).dump(), json::parse(c.expected).dump()) << c.text;
    }
}

TEST(ParseApiConfig, RepeatedFieldsAreStoredOnceAndKeysNumbered) {
    const json meta = parse_api_config(
        "api_key=a1b2c3\n"
        "api_key=a1b2c3\n"
        "api_key_backup=d4e5f6\n"
        "apikey=g7h8i9\n"
        "API_KEY=j1k2l3\n"
        "model=gpt-4o\n"
        "model_fallback=gpt-4o-mini\n"
        "base_url_v2=https://x.example.com/v2\n"
        "# 第二组\n"
        "api_key_2=m1n2o3\n"
        "api_key=a1b2c3\n");
    EXPECT_EQ(
        meta["groups"],
        json::array(
            {group("公共配置",
                   {field("api_key #1", "a1b2c3", true), field("api_key #2", "d4e5f6", true),
                    field("apikey", "g7h8i9", true), field("API_KEY", "j1k2l3", true),
                    field("model #1", "gpt-4o", false), field("model #2", "gpt-4o-mini", false),
                    field("base_url", "https://x.example.com/v2", false)}),
             group("第二组",
                   {field("api_key #1", "m1n2o3", true), field("api_key #2", "a1b2c3", true)})}));
}

TEST(ParseApiConfig, MultiLineJsonObject) {
    const json meta = parse_api_config(
        "{\n"
        "  \"base_url\": \"https://api.example.com/v1\",\n"
        "  \"api_key\": \"sk-abcdefghijklmnopqrst\",\n"
        "  \"model\": \"gpt-4o\"\n"
        "}");
    ASSERT_EQ(meta["platforms"].size(), 1u);
    EXPECT_EQ(meta["platforms"][0]["name"], "{");
    EXPECT_EQ(meta["groups"],
              json::array({group("{", {field("base_url", "https://api.example.com/v1", false),
                                       field("api_key", "sk-abcdefghijklmnopqrst", true),
                                       field("model", "gpt-4o", false)})}));
    EXPECT_EQ(meta["base_url"], "https://api.example.com/v1");
    EXPECT_EQ(meta["api_key"], "sk-abcdefghijklmnopqrst");
    EXPECT_EQ(meta["model"], "gpt-4o");
}

TEST(ParseApiConfig, SummaryTakesFirstQualifyingFields) {
    const json by_key = parse_api_config(
        "# openai 生产\n"
        "region=cn-north-1\n"
        "Endpoint=gw.example.com\n"
        "token=abc123\n"
        "模型=自研一号\n");
    EXPECT_EQ(by_key["base_url"], "gw.example.com");
    EXPECT_EQ(by_key["api_key"], "abc123");
    EXPECT_EQ(by_key["model"], "自研一号");
    EXPECT_EQ(by_key["platforms"][0]["provider"], "openai");
    EXPECT_EQ(by_key["provider"], "");  // from the summary base URL, not from the heading

    const json by_value =
        parse_api_config("note=abcdef\ndefault=qwen-max\nuri=https://x.example\n");
    EXPECT_EQ(by_value["model"], "qwen-max");
    EXPECT_EQ(by_value["base_url"], "https://x.example");
    EXPECT_EQ(by_value["api_key"], "");
}

TEST(LooksLikeApiConfig, Gate) {
    struct Case {
        const char* text;
        bool expected;
    };
    const Case cases[] = {
        {"  sk-abcdefghijklmnopqrst  ", true},
        {"token: abcdefghijkl", true},
        {"token: abcdefghijk", false},
        {"set BASE_URL", true},
        {"baseUrl", true},
        {"base_url", true},
        {"Base_Url", false},
        {"Bearer xyz at https://a.example.com", true},
        {"bearer xyz", false},
        {"see https://a.example.com", false},
        {"appid=1234", true},
        {"appid=123", false},
        {"api-key: abc123", true},
        {"App-Id=1234", true},
        {"密钥：abc", true},
        {"密钥 abc", false},
        {"user: bob\npassword: hunter22", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(looks_like_api_config(c.text), c.expected) << c.text;
    }
}

TEST(ApiGroups, SerializeAndCollectKeepOrder) {
    const std::vector<ApiPlatform> platforms = {
        {"A", "openai", "", {{"g1", {{"k1", "v1", false}}}, {"g2", {}}}},
        {"B", "", "", {{"g3", {{"k3", "v3", true}}}}},
    };
    const std::vector<ApiGroup> groups = collect_platform_groups(platforms);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(serialize_groups(groups),
              json::array({group("g1", {field("k1", "v1", false)}), group("g2", json::array()),
                           group("g3", {field("k3", "v3", true)})}));
    EXPECT_EQ(serialize_groups({}), json::array());
}

TEST(SensitiveApiValues, CollectsFlaggedValuesFromParsedAndStoredMetadata) {
    const json meta = parse_api_config(
        "base_url=https://api.example.com\napi_key=abcdef\npass=hunter22\napi_key_b=abcdef\n");
    EXPECT_EQ(sensitive_api_values(meta), (std::vector<std::string>{"abcdef", "hunter22"}));

    const json odd = json::parse(R"({
        "api_key": "top",
        "groups": [1, {"fields": 2}, {"fields": [3, {"value": "a", "sensitive": "yes"},
                   {"value": 4, "sensitive": true}, {"value": "b", "sensitive": true}]}]
    })");
    EXPECT_EQ(sensitive_api_values(odd), (std::vector<std::string>{"b", "top"}));
    EXPECT_TRUE(sensitive_api_values(json::array()).empty());
    EXPECT_TRUE(sensitive_api_values(kEmptyResult).empty());
}

TEST(ParseApiConfig, LargeConfigIsParsedWhole) {
    std::string text;
    int n = 0;
    while (text.size() < 64 * 1024) {
        text += "# Section " + std::to_string(n) + "\n";
        text += "base_url=https://h" + std::to_string(n) + ".example.com/v1\n";
        text += "api_key=sk-" + std::string(24, 'a') + std::to_string(n) + "\n";
        text += std::string(40, 'x') + " sk-" + std::string(15, 'b') + " https://" + "\n";
        ++n;
    }
    text += std::string(2048, '/') + "\n" + std::string(4096, 'a') + "=" + std::string(4096, '#');
    const json meta = parse_api_config(text);
    EXPECT_EQ(meta["platforms"].size(), static_cast<std::size_t>(n));
    EXPECT_EQ(meta["schema"], 3);
    EXPECT_TRUE(looks_like_api_config(text));
}

}  // namespace
}  // namespace tekamo
