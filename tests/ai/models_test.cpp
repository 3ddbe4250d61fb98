/*
 * Checks how the list of models is fetched, in three layers. The URL and the reading of ids are
 * tested on literals; fetch_model_list runs over a ScriptedNetwork, which supplies the outcome and
 * keeps what was sent; the fetch_ai_models command runs in the app against a FakeAiServer on
 * loopback. Each command test gets a new server, scripts it before calling, and then looks at the
 * reply and at the requests that arrived.
 */
#include "ai/models.h"

#include <gtest/gtest.h>

#include "tests/ai/ai_app.h"
#include "tests/ai/fake_ai_server.h"
#include "tests/ai/scripted_transport.h"

namespace tekamo {
namespace {

using nlohmann::json;
using testing::reply;
using testing::ScriptedNetwork;

using Ids = std::vector<std::string>;

TEST(ModelsUrl, TheBareBaseWithModels) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://api.example/v1", "https://api.example/v1/models"},
        {" https://api.example/v1/// ", "https://api.example/v1/models"},
        {"https://api.example/v1/chat/completions", "https://api.example/v1/models"},
        {"https://api.example/v1//chat/completions//", "https://api.example/v1/models"},
        {"https://api.example/v1/models/", "https://api.example/v1/models"},
        {"https://api.example/v1/Chat/Completions",
         "https://api.example/v1/Chat/Completions/models"},
        {"https://api.example/v1/MODELS", "https://api.example/v1/MODELS/models"},
        {"", "https://api.deepseek.com/v1/models"},
        {" \u3000", "https://api.deepseek.com/v1/models"},
    };
    for (const auto& [base, url] : cases) {
        EXPECT_EQ(models_url(base), url) << base;
    }
}

TEST(CollectModelIds, DataFirstThenModels) {
    // Ids keep the order in which they first appear; sorting is left to fetch_model_list. In the
    // first row " gpt-4 " trims to a repeat and is dropped, a plain text counts as an id, and the
    // number, the array and the numeric id are skipped. Repeats are compared exactly, so "b" and
    // "B" both stay. `models` is read only when `data` yields nothing.
    const std::pair<const char*, Ids> cases[] = {
        {R"({"data":[{"id":"gpt-4"},{"id":" gpt-4 "},"text-id",{"name":"n"},5,[1],{"id":7}]})",
         {"gpt-4", "text-id"}},
        // Nothing usable in `data`: `models` is read, where an `id` that is not a text skips the
        // element even when it has a `name`.
        {R"({"data":[{"name":"only-name"}],"models":[{"id":"m1"},{"id":3,"name":"skip"},)"
         R"({"name":"byname"},"plain",null,{"name":4}]})",
         {"m1", "byname", "plain"}},
        {R"({"data":[],"models":["x"]})", {"x"}},
        {R"({"data":"no","models":["x"]})", {"x"}},
        {R"({"data":["a"],"models":["b"]})", {"a"}},
        {R"({"data":["b","B","a","a"," "]})", {"b", "B", "a"}},
        {R"({"models":[" ",""]})", {}},
        {R"({"models":{}})", {}},
        {R"(["a","b"])", {}},
        {R"("a")", {}},
    };
    // A listing of the wrong shape gives an empty result here, not an error; fetch_model_list is
    // what turns empty into a failure.
    for (const auto& [listing, ids] : cases) {
        EXPECT_EQ(collect_model_ids(json::parse(listing)), ids) << listing;
    }
}

// The channel says "official", yet the tests expect the base URL and key given here to be used: a
// listing goes by the form's fields, not by the channel.
AiConfig form(std::string key, std::string base = "https://api.example/v1") {
    return AiConfig{"official", std::move(base), std::move(key), "ignored"};
}

// The outcome of one listing: the ids, or the failure's message.
struct ListingCase {
    const char* name;
    testing::SendOutcome outcome;
    // On the error side this is the start of the expected message, not all of it, so the parser's
    // own wording may follow.
    std::expected<Ids, std::string> result;
};

TEST(FetchModelList, OneSendAndItsReading) {
    // Two blanks and 300 letters. The 178 letters expected below fit a cut at 180 characters made
    // before the two blanks are trimmed.
    const std::string long_body = "  " + std::string(300, 'e');
    // A 200 can still fail, by holding no ids or by not being JSON. The two failures without a
    // status differ by kind: `connect` is reported as a request that failed, `other` as a response
    // that could not be read. Sorting by bytes puts "B" (0x42) before "a" (0x61).
    const ListingCase cases[] = {
        {"sorted by bytes", reply(200, R"({"data":[{"id":"b"},{"id":"B"},{"id":"a"}]})"),
         Ids{"B", "a", "b"}},
        {"empty list", reply(200, R"({"data":[],"models":[]})"),
         std::unexpected("接口返回了空的模型列表")},
        {"top-level array", reply(200, R"(["a"])"), std::unexpected("接口返回了空的模型列表")},
        {"401 with a long body", reply(401, long_body),
         std::unexpected("HTTP 401: " + std::string(178, 'e'))},
        {"503 is not resent", reply(503, " busy "), std::unexpected("HTTP 503: busy")},
        {"an echoed key is masked", reply(403, R"({"error":"bad key sk-first-0001"})"),
         std::unexpected(R"(HTTP 403: {"error":"bad key sk-f••••••••0001"})")},
        {"not JSON", reply(200, "<html>"), std::unexpected("模型列表 JSON 解析失败: ")},
        {"not sent", testing::fail(HttpErrorKind::connect, "Could not resolve host: api.example"),
         std::unexpected("请求模型列表失败: https://***@api.example/v1/models: Could not resolve "
                         "host: api.example")},
        {"too large", testing::fail(HttpErrorKind::other, "response body larger than 9 bytes"),
         std::unexpected("读取模型列表响应失败: response body larger than 9 bytes")},
    };
    for (const ListingCase& c : cases) {
        ScriptedNetwork network;
        network.outcomes = {c.outcome};
        // Three keys go in and only the first is sent, with no second try after a 401 or a 503.
        // The user and password stay in the URL that is requested but appear as "***" in the
        // message of the "not sent" case.
        const auto ids = fetch_model_list(
            form(" sk-first-0001 ,sk-second-0002\nsk-third", " https://user:pw@api.example/v1/ "),
            network.transport());
        ASSERT_EQ(network.sent.size(), 1u) << c.name;
        const HttpRequest& sent = network.sent[0].request;
        EXPECT_EQ(sent.method, "GET") << c.name;
        EXPECT_EQ(sent.url, "https://user:pw@api.example/v1/models") << c.name;
        EXPECT_EQ(network.sent[0].key(), "sk-first-0001") << c.name;
        // The single header is the authorization; without a key the list of headers is empty, as
        // the next test shows.
        EXPECT_EQ(sent.headers.size(), 1u) << c.name;
        EXPECT_TRUE(network.pauses.empty()) << c.name;
        if (c.result) {
            // Comparing the whole result with the ids also fails when it holds an error, so no
            // separate check is needed.
            EXPECT_EQ(ids, *c.result) << c.name;
            continue;
        }
        ASSERT_FALSE(ids.has_value()) << c.name;
        EXPECT_EQ(ids.error().code, "INTERNAL_ERROR") << c.name;
        EXPECT_TRUE(ids.error().message_key.starts_with(c.result.error()))
            << c.name << ": " << ids.error().message_key;
    }
}

TEST(FetchModelList, NoKeySendsNoAuthorization) {
    ScriptedNetwork network;
    network.outcomes = {reply(200, R"({"data":["m"]})")};
    // Separators and blanks alone give no key, and then the header is left out altogether instead
    // of being sent with an empty key.
    EXPECT_EQ(fetch_model_list(form(" ,\n"), network.transport()), Ids{"m"});
    EXPECT_TRUE(network.sent[0].request.headers.empty());
}

TEST(FetchModelList, AClientThatCannotBeBuiltSendsNothing) {
    ScriptedNetwork network;
    // The failure happens while the client is being built, so its message comes through unchanged,
    // without the prefix that a failed request gets.
    network.client_failure = "代理地址无效（http://***@p）：bad";
    const auto ids = fetch_model_list(form("k"), network.transport());
    ASSERT_FALSE(ids.has_value());
    EXPECT_EQ(ids.error().message_key, "代理地址无效（http://***@p）：bad");
    EXPECT_TRUE(network.sent.empty());
}

// The command as the settings page calls it, against a service on loopback.
class FetchModelsCommand : public ::testing::Test {
  protected:
    // The base URL is a full chat-completions address with a trailing slash, so each command test
    // also relies on models_url cutting it back to "/v1/models", the path the scripts use.
    json config(std::string key) {
        return {{"config",
                 {{"channel", "byok"},
                  {"byok_base_url", server_.base_url("/v1/chat/completions/")},
                  {"byok_api_key", std::move(key)},
                  {"byok_model", "m"}}}};
    }
    // at() throws when fewer requests arrived, which fails the test instead of reading past the
    // end.
    std::optional<std::string> sent_authorization(std::size_t index) {
        return server_.requests().at(index).authorization;
    }

    // Keeps a proxy set in the environment from taking the loopback requests. Being declared
    // first, it is in force before the server starts and is undone after the server has stopped.
    testing::ScopedEnvironment no_proxy_{{"NO_PROXY", "*"}};
    testing::FakeAiServer server_;
    testing::SharedAiApp& app_ = testing::SharedAiApp::get();
};

TEST_F(FetchModelsCommand, ListingVariantsAsServed) {
    // The second listing takes an id from `name` when there is no `id`, while "llama3" shows that
    // `id` wins when both are there.
    const std::pair<const char*, json> cases[] = {
        {R"({"object":"list","data":[{"id":"qwen-max","object":"model"},{"id":"Qwen-Max"}]})",
         {"Qwen-Max", "qwen-max"}},
        {R"({"models":[{"name":"models/gemini-pro"},{"id":"llama3","name":"x"}]})",
         {"llama3", "models/gemini-pro"}},
    };
    for (const auto& [listing, ids] : cases) {
        // The path and key are the same both times, so this script replaces the one from the round
        // before.
        server_.script("/v1/models", "sk-form-key", {{200, listing}});
        const Reply reply = app_.call("fetch_ai_models", config("sk-form-key"));
        EXPECT_TRUE(reply.ok) << reply.value.dump();
        EXPECT_EQ(reply.value, ids) << listing;
    }
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].user_agent, "Parvilo-Desktop-AI/1.0");
}

TEST_F(FetchModelsCommand, AListingThatEchoesAKeyShowsItMasked) {
    server_.script("/v1/models", testing::FakeAiServer::kAnyKey,
                   {{200, R"({"data":[{"id":"m-sk-form-key-0001"},{"id":"sk-form-key-0002"}]})"}});
    // Only the first key is sent, yet both are masked in the ids: the first four and last four
    // characters stay, and text around the key, such as "m-", is kept.
    EXPECT_EQ(app_.call("fetch_ai_models", config("sk-form-key-0001,sk-form-key-0002")).value,
              (json{"m-sk-f••••••••0001", "sk-f••••••••0002"}));
}

TEST_F(FetchModelsCommand, AnErrorStatusNamesItAndTheBody) {
    server_.script("/v1/models", testing::FakeAiServer::kAnyKey,
                   {{401, R"({"error":{"message":"Incorrect API key provided"}})"}});
    // The body is shown whole, JSON included, whereas a failed chat call shows only the message
    // taken from it.
    EXPECT_EQ(
        app_.call("fetch_ai_models", config("sk-form-key")).value,
        (json{{"code", "INTERNAL_ERROR"},
              {"message_key", R"(HTTP 401: {"error":{"message":"Incorrect API key provided"}})"}}));
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(FetchModelsCommand, ABlankKeyFieldUsesTheSavedKey) {
    server_.script("/v1/models", testing::FakeAiServer::kAnyKey, {{200, R"({"data":["m"]})"}});
    // No key has been saved yet at this point, so the request carries no authorization. The
    // indexes checked below follow the order of these three calls.
    app_.call("fetch_ai_models", config(" "));
    app_.seed("ai_byok_api_key", "sk-saved-a;sk-saved-b");
    // The saved key must still be found while the app is locked. It is a pool as well, and again
    // only its first key is sent.
    app_.state().locked = true;
    app_.call("fetch_ai_models", config(" \n"));
    app_.call("fetch_ai_models", config("sk-given"));
    EXPECT_EQ(sent_authorization(0), std::nullopt);
    EXPECT_EQ(sent_authorization(1), "Bearer sk-saved-a");
    EXPECT_EQ(sent_authorization(2), "Bearer sk-given");
}

TEST_F(FetchModelsCommand, RefusedWhileTheDataFolderMovesOrWithoutAConfig) {
    app_.state().db_switching = true;
    EXPECT_EQ(app_.call("fetch_ai_models", config("k")).value,
              (json{{"code", "DB_SWITCHING"}, {"message_key", "数据库正在迁移位置，请稍候重试"}}));
    // The folder is still marked as moving here, so this answer shows that a missing argument is
    // reported before that state is looked at.
    EXPECT_EQ(app_.call("fetch_ai_models", json::object()).value,
              "invalid args `config` for command `fetch_ai_models`: command fetch_ai_models "
              "missing required key config");
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace tekamo
