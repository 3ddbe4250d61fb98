/*
 * Checks how a base URL becomes a chat-completions URL, how gateway lists are split and which
 * source supplies them, and how settings and environment together decide the endpoint. The URL and
 * list tests pass their input as arguments. The fixture tests go through environment variables,
 * which the whole process shares, so the fixture clears both around each test. Two tests branch on
 * what the build itself supplies, a gateway list or a host suffix, and so hold with or without it.
 */
#include "ai/endpoint.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tekamo {
namespace {

// Sets or removes the two gateway variables for one test, and removes them afterwards.
class GatewayEnvironment : public ::testing::Test {
  protected:
    // Clearing before the test as well keeps a value exported in the developer's shell from
    // reaching it.
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        ::unsetenv("PARVILO_OFFICIAL_GATEWAY_URL");
        ::unsetenv("PARVILO_OFFICIAL_AI_URL");
    }
    static void set(const char* name, const std::string& value) {
        ::setenv(name, value.c_str(), 1);
    }
};

TEST(ChatCompletionsUrl, AppendsTheRequestPathOnce) {
    // Blanks go first, then trailing slashes, so " /// " ends up empty and gets the bare path. The
    // check for a path already present is case-sensitive and includes the leading slash:
    // "/chat/completions" stays as it is, while "chat/completions" gets the path appended.
    const std::pair<std::string, std::string> cases[] = {
        {"https://api.example/v1", "https://api.example/v1/chat/completions"},
        {" https://api.example/v1// \t", "https://api.example/v1/chat/completions"},
        {"https://api.example/v1/chat/completions/", "https://api.example/v1/chat/completions"},
        {"https://api.example/v1/Chat/Completions",
         "https://api.example/v1/Chat/Completions/chat/completions"},
        {"/chat/completions", "/chat/completions"},
        {"chat/completions", "chat/completions/chat/completions"},
        {"", "/chat/completions"},
        {" /// ", "/chat/completions"},
    };
    for (const auto& [base, url] : cases) {
        EXPECT_EQ(chat_completions_url(base), url) << base;
    }
}

TEST(GatewayList, SplitsNormalisesAndDropsRepeatsIgnoringAsciiCase) {
    std::vector<std::string> list = {"https://a.example/v1/chat/completions"};
    parse_gateway_list(
        "HTTPS://A.example/v1/;https://b.example/v1, \n\r;https://B.EXAMPLE/v1/chat/completions",
        list);
    EXPECT_EQ(list, (std::vector<std::string>{"https://a.example/v1/chat/completions",
                                              "https://b.example/v1/chat/completions"}));
}

TEST(GatewayList, EachSourceInTurnUntilOneNamesAGateway) {
    // The blank entry in the middle has to be skipped; normalised like the others it would become
    // a bare "/chat/completions".
    const std::string_view builtin[] = {"https://main.example/v1", "", "https://backup.example/v1"};
    struct Case {
        std::optional<std::string_view> gateway_variable;
        std::optional<std::string_view> hosted_ai_variable;
        std::vector<std::string> list;
    };
    // Sources are not merged: the first case never shows ai.example. A source counts only if it
    // yields an entry, so " ;,\n" falls through to the next one, and so does the value with the
    // byte \xff, which is not valid UTF-8.
    const Case cases[] = {
        {"https://g1.example/v1;HTTPS://G1.EXAMPLE/v1/ ; https://g2.example/v1",
         "https://ai.example/v1",
         {"https://g1.example/v1/chat/completions", "https://g2.example/v1/chat/completions"}},
        {" ;,\n", "https://ai.example/v1", {"https://ai.example/v1/chat/completions"}},
        {"https://g\xff.example/v1",
         std::nullopt,
         {"https://main.example/v1/chat/completions",
          "https://backup.example/v1/chat/completions"}},
        {std::nullopt,
         ";",
         {"https://main.example/v1/chat/completions",
          "https://backup.example/v1/chat/completions"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gateway_urls_from(c.gateway_variable, c.hosted_ai_variable, builtin), c.list);
    }
    EXPECT_TRUE(gateway_urls_from(std::nullopt, "", std::span<const std::string_view>{}).empty());
}

TEST_F(GatewayEnvironment, TheEnvironmentIsReadOnEveryCall) {
    set("PARVILO_OFFICIAL_GATEWAY_URL", "https://one.example/v1; https://TWO.example/v1");
    // Both calls sit in one test so that a list cached by the first would fail the second. Case
    // matters only when comparing entries, so TWO keeps its capitals.
    EXPECT_EQ(official_gateway_urls(),
              (std::vector<std::string>{"https://one.example/v1/chat/completions",
                                        "https://TWO.example/v1/chat/completions"}));
    set("PARVILO_OFFICIAL_GATEWAY_URL", ",;");
    set("PARVILO_OFFICIAL_AI_URL", "https://ai.example/v1");
    EXPECT_EQ(official_gateway_urls(),
              std::vector<std::string>{"https://ai.example/v1/chat/completions"});
}

TEST_F(GatewayEnvironment, OwnEndpointTakesTheSettings) {
    // The outer blanks of the key text go but the comma stays, since splitting a pool into keys
    // happens later, in the chat call. The model name is trimmed and mapped regardless of case.
    const auto endpoint = resolve_ai_endpoint(
        AiConfig{"byok", "http://127.0.0.1:11434/v1/", " k1,k2 \n", " DeepSeek-Flash "});
    ASSERT_TRUE(endpoint.has_value());
    EXPECT_EQ(endpoint->url, "http://127.0.0.1:11434/v1/chat/completions");
    EXPECT_EQ(endpoint->model, "deepseek-chat");
    EXPECT_EQ(endpoint->key_text, "k1,k2");
    EXPECT_FALSE(endpoint->hosted);
}

TEST_F(GatewayEnvironment, AnyOtherChannelIsHostedAndSendsNoKey) {
    set("PARVILO_OFFICIAL_GATEWAY_URL", "https://one.example/v1,https://two.example/v1");
    // The channel is compared exactly, so "BYOK" in capitals is hosted too. The user's URL, key
    // and model are then all ignored, and the first of the two gateways is used.
    for (const std::string channel : {"official", "BYOK", ""}) {
        const auto endpoint =
            resolve_ai_endpoint(AiConfig{channel, "https://own/v1", "sk-own", "m"});
        ASSERT_TRUE(endpoint.has_value()) << channel;
        EXPECT_EQ(endpoint->url, "https://one.example/v1/chat/completions");
        EXPECT_EQ(endpoint->model, "deepseek-flash");
        EXPECT_EQ(endpoint->key_text, "");
        EXPECT_TRUE(endpoint->hosted);
    }
}

TEST_F(GatewayEnvironment, WithoutAnyGatewayTheHostedChannelIsRefused) {
    // With both variables cleared, only the built-in list is left; working it out here tells which
    // of the two outcomes this build must give.
    const std::vector<std::string> built_in =
        gateway_urls_from(std::nullopt, std::nullopt, builtin_gateway_base_urls());
    const auto endpoint = resolve_ai_endpoint(AiConfig{});
    if (!built_in.empty()) {
        ASSERT_TRUE(endpoint.has_value());  // a build that names its gateways
        EXPECT_EQ(endpoint->url, built_in.front());
        return;
    }
    ASSERT_FALSE(endpoint.has_value());
    EXPECT_EQ(endpoint.error().code, "INVALID_ARGUMENT");
    EXPECT_EQ(endpoint.error().message_key, kNoHostedGatewayMessage);
    EXPECT_NE(endpoint.error().message_key.find("PARVILO_OFFICIAL_GATEWAY_URL"), std::string::npos);
}

TEST(HostedGatewayHost, AnUnsetSuffixMarksNoHost) {
    // Every string ends with an empty suffix, so a bare ends-with test would mark all hosts as
    // hosted. The loop below demands the opposite, even for the empty host.
    if (!hosted_gateway_host_suffix().empty()) {
        const std::string host = "api." + std::string(hosted_gateway_host_suffix());
        EXPECT_TRUE(is_hosted_gateway_host(host));
        return;
    }
    for (const std::string_view host : {"", "api.deepseek.com", "localhost"}) {
        EXPECT_FALSE(is_hosted_gateway_host(host)) << host;
    }
}

}  // namespace
}  // namespace tekamo
