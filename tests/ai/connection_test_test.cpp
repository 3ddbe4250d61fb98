/*
 * Checks the connection test for AI keys at two levels. The first tests call test_ai_keys directly
 * over a scripted network and compare the summary text, the order in which keys are sent and the
 * rotation counter. The fixture tests then go through the dispatcher to a fake service on
 * loopback, with the configuration passed as the command's argument. They cover what the command
 * adds: falling back to the saved keys, passing the lock and quota gates, and refusing the hosted
 * channel when no gateway is known. In both, a key that appears in a summary is expected in masked
 * form.
 */
#include "ai/connection_test.h"

#include <gtest/gtest.h>

#include "ai/endpoint.h"
#include "ai/key_pool.h"
#include "ai/quota.h"
#include "tests/ai/ai_app.h"
#include "tests/ai/fake_ai_server.h"
#include "tests/ai/scripted_transport.h"

namespace tekamo {
namespace {

using nlohmann::json;
using testing::reply;
using testing::ScriptedNetwork;
using testing::SendOutcome;

// The host api.example reappears in the expected text for a refused connection, so the two must
// change together.
AiConfig pool(std::string keys) {
    return AiConfig{"byok", "https://api.example/v1", std::move(keys), "qwen-max"};
}

SendOutcome unauthorized(std::string message = "bad key") {
    return reply(401, testing::error_body(message));
}

struct PoolCase {
    const char* name;
    std::string keys;
    // The answer per key; refused() stands for no network.
    std::map<std::string, SendOutcome> outcomes;
    // Every send in order, repeats included; a key that was never tried is missing from the list.
    std::vector<std::string> sent_keys;
    // The value is the success summary; the error is only the message_key, as the code is the same
    // for all failures.
    std::expected<std::string, std::string> result;
};

TEST(TestAiKeys, EachKeyInOrderAndTheSummaries) {
    const std::string k1 = "sk-aaaa-key-0001";
    const std::string k2 = "sk-bbbb-key-0002";
    const std::string k3 = "sk-cccc-key-0003";
    // Mixes the separators: comma, newline and a doubled semicolon, with spaces around the first
    // key. The empty pieces are dropped, so exactly three keys remain and k2 is still numbered #2.
    const std::string keys = " " + k1 + " ,\n" + k2 + ";;" + k3 + "\n";
    const std::string entry2 =
        "Key #2(sk-b••••••••0002): HTTP 401 - AI 接口返回错误 (401 Unauthorized): bad key";
    // A key without an outcome answers normally. An HTTP failure moves on to the next key, but a
    // refused connection is sent a second time with the same key and then ends the run: with k2
    // refused the sends are k1, k2, k2, and k3 is never tried. The summary still counts out of 3,
    // giving 1/3 with one failure listed. An empty pool still sends one request, without a key.
    const PoolCase cases[] = {
        {"all answer",
         keys,
         {},
         {k1, k2, k3},
         "全部 3 个 API Key 验证通过！已启用智能轮询与 429 故障转移"},
        {"the second fails",
         keys,
         {{k2, unauthorized()}},
         {k1, k2, k3},
         "2/3 个 Key 连通正常（1 个异常：" + entry2 + "）"},
        {"two fail",
         keys,
         {{k1, reply(429, testing::error_body("slow down"))}, {k2, unauthorized()}},
         {k1, k2, k3},
         "1/3 个 Key 连通正常（2 个异常：Key #1(sk-a••••••••0001): HTTP 429 - AI 接口返回错误 (429 "
         "Too Many Requests): slow down；" +
             entry2 + "）"},
        {"all fail",
         keys,
         {{k1, unauthorized()}, {k2, unauthorized()}, {k3, unauthorized()}},
         {k1, k2, k3},
         std::unexpected(
             "全部 3 个 Key 均连接失败：Key #1(sk-a••••••••0001): HTTP 401 - AI 接口返回错误 (401 "
             "Unauthorized): bad key；" +
             entry2 +
             "；Key #3(sk-c••••••••0003): HTTP 401 - AI 接口返回错误 (401 Unauthorized): bad key")},
        {"no network stops at the first key",
         keys,
         {{k1, testing::refused()}},
         {k1, k1},
         std::unexpected("全部 3 个 Key 均连接失败：Key #1(sk-a••••••••0001): HTTP 0 - "
                         "无法连接 AI 服务（api.example），请检查网络连接、接口地址拼写或防火墙/"
                         "代理设置（底层详情: Connection refused）")},
        {"no network after a working key",
         keys,
         {{k2, testing::refused()}},
         {k1, k2, k2},
         "1/3 个 Key 连通正常（1 个异常：Key #2(sk-b••••••••0002): HTTP 0 - 无法连接 AI 服务"
         "（api.example），请检查网络连接、接口地址拼写或防火墙/代理设置（底层详情: Connection "
         "refused））"},
        {"an echoed key of the pool is masked",
         keys,
         {{k2, unauthorized("did you mean " + k3 + "?")}},
         {k1, k2, k3},
         "2/3 个 Key 连通正常（1 个异常：Key #2(sk-b••••••••0002): HTTP 401 - AI 接口返回错误 (401 "
         "Unauthorized): did you mean sk-c••••••••0003?）"},
        {"one key answers", " " + k1 + " ", {}, {k1}, "连接成功！响应: Parvilo AI Connected"},
        {"one key fails with the chat failure itself",
         k1 + ";",
         {{k1, unauthorized()}},
         {k1},
         std::unexpected("AI 接口返回错误 (401 Unauthorized): bad key")},
        {"no key", " ;\n", {}, {""}, "连接成功！响应: Parvilo AI Connected"},
        {"blank", " ", {}, {""}, "连接成功！响应: Parvilo AI Connected"},
    };
    for (const PoolCase& c : cases) {
        // Starts from a value other than zero, so both an advance and a reset of the counter would
        // show in the check below. The test names its keys itself and must not shift the turn of
        // the next real call.
        key_rotation_counter() = 5;
        ScriptedNetwork network;
        network.responder = [&c](const testing::SentRequest& sent) -> SendOutcome {
            const auto found = c.outcomes.find(sent.key());
            return found != c.outcomes.end() ? found->second
                                             : testing::answer("Parvilo AI Connected");
        };
        const auto summary = test_ai_keys(pool(c.keys), network.transport());
        std::vector<std::string> sent_keys;
        // Runs over repeated sends too, so a retry must carry the same single user message and the
        // same temperature.
        for (const auto& sent : network.sent) {
            sent_keys.push_back(sent.key());
            const json body = json::parse(sent.request.body);
            EXPECT_EQ(body["messages"],
                      (json{{{"role", "user"}, {"content", kConnectionTestMessage}}}))
                << c.name;
            EXPECT_EQ(body["temperature"].dump(), "0.10000000149011612") << c.name;
        }
        EXPECT_EQ(sent_keys, c.sent_keys) << c.name;
        EXPECT_EQ(key_rotation_counter().load(), 5u) << c.name;
        if (c.result) {
            EXPECT_EQ(summary, *c.result) << c.name;
            continue;
        }
        // Has to stop the test on a success, because reading error() of an expected that holds a
        // value is undefined behaviour.
        ASSERT_FALSE(summary.has_value()) << c.name;
        EXPECT_EQ(summary.error().code, "INTERNAL_ERROR") << c.name;
        EXPECT_EQ(summary.error().message_key, c.result.error()) << c.name;
    }
}

// The hosted answer loses its first word before it reaches the summary. The own key in the
// configuration is ignored on this channel: the one request goes out with an empty key.
TEST(TestAiKeys, HostedAnswersAreScrubbed) {
    const testing::ScopedEnvironment gateway{
        {"PARVILO_OFFICIAL_GATEWAY_URL", "https://gw.example/v1"}};
    ScriptedNetwork network;
    network.outcomes = {testing::answer("日日新 Parvilo AI Connected")};
    EXPECT_EQ(test_ai_keys(AiConfig{"official", "", "sk-unused-0001", ""}, network.transport()),
              "连接成功！响应: Parvilo AI Connected");
    ASSERT_EQ(network.sent.size(), 1u);
    EXPECT_EQ(network.sent[0].key(), "");
}

// The command as the settings page calls it, against a service on loopback.
class TestConnectionCommand : public ::testing::Test {
  protected:
    // Builds the whole argument object, with the form's fields nested under "config". The address
    // and model are always filled in, so only the key and the channel vary between tests.
    json config(std::string key, std::string channel = "byok") {
        return {{"config",
                 {{"channel", std::move(channel)},
                  {"byok_base_url", server_.base_url()},
                  {"byok_api_key", std::move(key)},
                  {"byok_model", "m"}}}};
    }

    testing::ScopedEnvironment environment_{{"NO_PROXY", "*"},
                                            {"PARVILO_OFFICIAL_AI_URL", std::nullopt}};
    testing::FakeAiServer server_;
    // Placed after server_ because it reads the service's address while the fixture is being
    // built.
    testing::ScopedEnvironment gateway_{
        {"PARVILO_OFFICIAL_GATEWAY_URL", server_.base_url("/hosted/v1")}};
    testing::SharedAiApp& app_ = testing::SharedAiApp::get();
};

// Each key has its own script, so a request sent with the wrong key could not yield this summary.
// The service quotes the dead key in its error, and the reply must mask it there as well as in the
// entry's label.
TEST_F(TestConnectionCommand, APoolWithOneFailingKey) {
    server_.script("/v1/chat/completions", "sk-good-key-0001",
                   {testing::fake_answer("Parvilo AI Connected")});
    server_.script("/v1/chat/completions", "sk-dead-key-0002",
                   {{401, testing::error_body("Incorrect API key provided: sk-dead-key-0002")}});
    server_.script("/v1/chat/completions", "sk-good-key-0003",
                   {testing::fake_answer("Parvilo AI Connected")});
    const Reply reply = app_.call("test_ai_connection",
                                  config("sk-good-key-0001\nsk-dead-key-0002\nsk-good-key-0003"));
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value,
              "2/3 个 Key 连通正常（1 个异常：Key #2(sk-d••••••••0002): HTTP 401 - AI 接口返回错误 "
              "(401 Unauthorized): Incorrect API key provided: sk-d••••••••0002）");
    EXPECT_EQ(server_.requests().size(), 3u);
}

// The spaces around the key in the form are trimmed before masking; the echoed text has none and
// must still match.
TEST_F(TestConnectionCommand, AnEchoedKeyIsMaskedInTheSuccess) {
    server_.script("/v1/chat/completions", testing::FakeAiServer::kAnyKey,
                   {testing::fake_answer("hello sk-echoed-key-0001")});
    EXPECT_EQ(app_.call("test_ai_connection", config(" sk-echoed-key-0001 ")).value,
              "连接成功！响应: hello sk-e••••••••0001");
}

// A 403 is a failure of one key and does not stop the run, so both keys are tried and both entries
// are joined into one message.
TEST_F(TestConnectionCommand, APoolWhereEveryKeyFails) {
    server_.script("/v1/chat/completions", testing::FakeAiServer::kAnyKey,
                   {{403, testing::error_body("forbidden")}});
    EXPECT_EQ(
        app_.call("test_ai_connection", config("sk-one-key-0001,sk-two-key-0002")).value,
        (json{{"code", "INTERNAL_ERROR"},
              {"message_key",
               "全部 2 个 Key 均连接失败：Key #1(sk-o••••••••0001): HTTP 403 - AI 接口返回错误 "
               "(403 Forbidden): forbidden；Key #2(sk-t••••••••0002): HTTP 403 - AI "
               "接口返回错误 (403 Forbidden): forbidden"}}));
}

// A key field of only spaces counts as not filled in, and the saved keys take its place. The
// headers prove that both saved keys were used, in their stored order.
TEST_F(TestConnectionCommand, ABlankKeyFieldTestsTheSavedPool) {
    server_.script("/v1/chat/completions", testing::FakeAiServer::kAnyKey,
                   {testing::fake_answer("ok")});
    app_.seed("ai_byok_api_key", "sk-saved-a;sk-saved-b");
    EXPECT_EQ(app_.call("test_ai_connection", config(" ")).value,
              "全部 2 个 API Key 验证通过！已启用智能轮询与 429 故障转移");
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].authorization, "Bearer sk-saved-a");
    EXPECT_EQ(requests[1].authorization, "Bearer sk-saved-b");
}

// The app is locked and the count stands at 100, which would refuse an AI action twice over; the
// connection test answers all the same and leaves the count alone.
TEST_F(TestConnectionCommand, TheHostedChannelIsNotCountedOrGated) {
    server_.script("/hosted/v1/chat/completions", "", {testing::fake_answer("hi")});
    app_.seed("ai_quota_date", local_date_today());
    app_.seed("ai_quota_used", "100");
    app_.state().locked = true;
    EXPECT_EQ(app_.call("test_ai_connection", config("", "official")).value, "连接成功！响应: hi");
    EXPECT_EQ(app_.setting("ai_quota_used"), "100");
}

TEST_F(TestConnectionCommand, TheHostedChannelWithoutAGatewaySaysSoAndSendsNothing) {
    // Hides the fixture's gateway for this test, so only addresses built into the program can
    // remain.
    const testing::ScopedEnvironment no_gateway{{"PARVILO_OFFICIAL_GATEWAY_URL", std::nullopt}};
    // With a built-in gateway the refusal cannot occur, and the call would leave the loopback
    // service.
    if (!official_gateway_urls().empty()) {
        GTEST_SKIP() << "this build names its own gateways";
    }
    // A usable own key is passed along with the hosted channel; the empty request list at the end
    // shows that it is not used as a substitute.
    const Reply reply = app_.call("test_ai_connection", config("sk-own-key-0001", "official"));
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.value["code"], "INVALID_ARGUMENT");
    // Only fragments of the message are checked, so its other wording may change, but the names of
    // the settings section and the channel must stay as the page shows them.
    const std::string message = reply.value["message_key"];
    EXPECT_NE(message.find("此版本没有内置 AI 网关"), std::string::npos) << message;
    // The settings sidebar calls the section "AI 辅助" and the channels "内置服务" / "自己的 Key".
    EXPECT_NE(message.find("「设置 → AI 辅助」"), std::string::npos) << message;
    EXPECT_NE(message.find("「自己的 Key」"), std::string::npos) << message;
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace tekamo
