#include "ai/chat.h"

#include <gtest/gtest.h>

#include "ai/endpoint.h"
#include "tests/ai/fake_ai_server.h"
#include "tests/ai/scripted_transport.h"

namespace tekamo {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::fail;
using testing::refused;
using testing::reply;
using testing::ScriptedNetwork;
using testing::SendOutcome;

constexpr std::string_view kOwnUrl = "https://api.example/v1/chat/completions";

ChatCall own_call(std::string url = std::string(kOwnUrl)) {
    ChatCall call;
    call.url = std::move(url);
    call.key = "sk-own-key-000111";
    call.model = "qwen-max";
    call.messages = {{{"role", "user"}, {"content", "你好"}}};
    call.temperature = 0.2f;
    return call;
}

SystemProxy test_proxy() {
    return {"http://user:pw@proxy.example:8080", build_proxy_bypass(std::nullopt, std::nullopt)};
}

std::string big_body_error() {
    return "response body larger than " + std::to_string(kMaxChatResponseBytes) + " bytes";
}

// The outcome a test expects: the answer, or the status and the start of the message.
struct Expected {
    bool ok;
    std::uint16_t status;
    std::string text;  // the answer, or the message's beginning
};

Expected ok(std::string answer) {
    return {true, 0, std::move(answer)};
}
Expected failed(std::uint16_t status, std::string prefix) {
    return {false, status, std::move(prefix)};
}

void expect_result(const ChatResult& result, const Expected& expected, std::string_view name) {
    ASSERT_EQ(result.has_value(), expected.ok)
        << name << ": " << (result ? *result : result.error().error.message_key);
    if (expected.ok) {
        EXPECT_EQ(*result, expected.text) << name;
        return;
    }
    EXPECT_EQ(result.error().status, expected.status) << name;
    EXPECT_EQ(result.error().error.code, "INTERNAL_ERROR") << name;
    EXPECT_TRUE(result.error().error.message_key.starts_with(expected.text))
        << name << ": " << result.error().error.message_key;
}

struct SendCase {
    const char* name;
    std::vector<SendOutcome> outcomes;
    std::vector<std::string> sends;
    std::size_t pauses;
    Expected result;
};

std::string reasoning_refusal() {
    return testing::error_body("Unrecognized request argument supplied: reasoning_effort");
}

TEST(ChatCompletion, ResendsAndTheReducedFormWithoutAProxy) {
    const std::string host = "plain api.example";
    const std::string full = host + " full";
    const std::string reduced = host + " reduced";
    const std::string refused_text = "无法连接 AI 服务（api.example），请检查网络连接";
    const SendCase cases[] = {
        {"200", {answer("  标题  ")}, {full}, 0, ok("标题")},
        {"503 then 200", {reply(503, ""), answer("again")}, {full, full}, 1, ok("again")},
        {"502 then a failed resend keeps the 502",
         {reply(502, "bad gateway"), refused()},
         {full, full},
         1,
         failed(502, "AI 接口返回错误 (502 Bad Gateway): bad gateway")},
        {"521 resent", {reply(521, ""), answer("a")}, {full, full}, 1, ok("a")},
        {"522 resent", {reply(522, ""), answer("a")}, {full, full}, 1, ok("a")},
        {"523 resent", {reply(523, ""), answer("a")}, {full, full}, 1, ok("a")},
        {"504 not resent", {reply(504, "")}, {full}, 0, failed(504, "AI 接口返回错误 (504 ")},
        {"520 not resent", {reply(520, "")}, {full}, 0, failed(520, "AI 接口返回错误 (520 ")},
        {"524 not resent", {reply(524, "")}, {full}, 0, failed(524, "AI 接口返回错误 (524 ")},
        {"connect failure then 200", {refused(), answer("b")}, {full, full}, 1, ok("b")},
        {"connect failure then 503 is not resent again",
         {refused(), reply(503, "")},
         {full, full},
         1,
         failed(503, "AI 接口返回错误 (503 Service Unavailable)")},
        {"two connect failures", {refused(), refused()}, {full, full}, 1, failed(0, refused_text)},
        {"connect time-out resent",
         {fail(HttpErrorKind::connect_timeout), fail(HttpErrorKind::connect_timeout)},
         {full, full},
         1,
         failed(0, "连接 AI 服务（api.example）或 TLS 握手超时（已自动重试）")},
        {"response time-out not resent",
         {fail(HttpErrorKind::timeout, "Operation timed out")},
         {full},
         0,
         failed(0,
                "AI 服务（api.example）响应超时（超过等待上限）。请稍后重试或缩短输入内容（底层"
                "详情: Operation timed out）")},
        {"other transport failure not resent",
         {fail(HttpErrorKind::other, "Empty reply from server")},
         {full},
         0,
         failed(0,
                "AI 接口请求失败（api.example）：网络传输异常，请稍后重试（底层详情: Empty "
                "reply from server）")},
        {"400 about reasoning_effort, reduced form answers",
         {reply(400, reasoning_refusal()), answer("c")},
         {full, reduced},
         0,
         ok("c")},
        {"extra_forbidden, reduced form refused too",
         {reply(400, "extra_forbidden"), reply(400, testing::error_body("still bad"))},
         {full, reduced},
         0,
         failed(400, "AI 接口返回错误 (400 Bad Request): still bad")},
        {"reduced form resent after 503",
         {reply(400, reasoning_refusal()), reply(503, ""), answer("d")},
         {full, reduced, reduced},
         1,
         ok("d")},
        {"a 400 about something else",
         {reply(400, testing::error_body("messages must not be empty"))},
         {full},
         0,
         failed(400, "AI 接口返回错误 (400 Bad Request): messages must not be empty")},
        {"a 500 naming reasoning_effort is no refusal of it",
         {reply(500, "reasoning_effort")},
         {full},
         0,
         failed(500, "AI 接口返回错误 (500 Internal Server Error): reasoning_effort")},
        {"body past the bound",
         {fail(HttpErrorKind::other, big_body_error())},
         {full},
         0,
         failed(0, "读取 AI 接口响应失败: " + big_body_error())},
        {"reduced body past the bound",
         {reply(400, reasoning_refusal()), fail(HttpErrorKind::other, big_body_error())},
         {full, reduced},
         0,
         failed(0, "读取 AI 接口降级重试响应失败: " + big_body_error())},
    };
    for (const SendCase& c : cases) {
        ScriptedNetwork network;
        network.outcomes.assign(c.outcomes.begin(), c.outcomes.end());
        expect_result(chat_completion(own_call(), network.transport()), c.result, c.name);
        EXPECT_EQ(network.summaries(), c.sends) << c.name;
        EXPECT_EQ(network.pauses, std::vector<std::chrono::milliseconds>(c.pauses, 400ms))
            << c.name;
        EXPECT_TRUE(network.log.empty()) << c.name;
        EXPECT_TRUE(network.outcomes.empty()) << c.name;
    }
}

TEST(ChatCompletion, DirectFallbackBehindAFailingProxy) {
    const std::string net_line =
        "[Parvilo Net] 经代理 (http://***@proxy.example:8080) 连接 api.example 失败，自动尝试直连"
        "兜底";
    const std::string via_proxy = "无法通过系统代理（http://***@proxy.example:8080）连接 AI 服务（";
    struct Case {
        const char* name;
        std::string url;
        std::vector<SendOutcome> outcomes;
        std::vector<std::string> sends;
        bool logged;
        Expected result;
    };
    const Case cases[] = {
        {"direct answers",
         std::string(kOwnUrl),
         {refused(), refused(), answer("direct")},
         {"proxy api.example full", "proxy api.example full", "direct api.example full"},
         true,
         ok("direct")},
        {"direct fails too",
         std::string(kOwnUrl),
         {refused(), refused(), refused()},
         {"proxy api.example full", "proxy api.example full", "direct api.example full"},
         true,
         failed(0, via_proxy + "api.example），且已尝试绕过代理直连仍无法访问。请确认代理软件运行"
                               "正常，或关闭无效的系统代理设置（底层详情: Connection refused）")},
        {"resend through the proxy answers",
         std::string(kOwnUrl),
         {refused(), answer("proxy")},
         {"proxy api.example full", "proxy api.example full"},
         false,
         ok("proxy")},
        {"a time-out after the connect failure gets no direct send",
         std::string(kOwnUrl),
         {refused(), fail(HttpErrorKind::timeout, "slow")},
         {"proxy api.example full", "proxy api.example full"},
         false,
         failed(0,
                "AI 服务（api.example）响应超时（超过等待上限）。请稍后重试或缩短输入内容；若"
                "使用代理（http://***@proxy.example:8080），请切换更稳定的节点（底层详情: "
                "slow）")},
        {"a local host gets no direct fallback",
         "http://localhost:11434/v1/chat/completions",
         {refused(), refused()},
         {"proxy localhost full", "proxy localhost full"},
         false,
         failed(0, via_proxy + "localhost）。请确认代理软件运行正常")},
        {"the reduced form of a direct answer stays direct",
         std::string(kOwnUrl),
         {refused(), refused(), reply(400, reasoning_refusal()), refused(), refused()},
         {"proxy api.example full", "proxy api.example full", "direct api.example full",
          "direct api.example reduced", "direct api.example reduced"},
         true,
         failed(0, "无法连接 AI 服务（api.example），请检查网络连接")},
        {"the reduced form through the proxy may fall back again",
         std::string(kOwnUrl),
         {reply(400, reasoning_refusal()), refused(), refused(), answer("e")},
         {"proxy api.example full", "proxy api.example reduced", "proxy api.example reduced",
          "direct api.example reduced"},
         true,
         ok("e")},
    };
    for (const Case& c : cases) {
        ScriptedNetwork network(test_proxy());
        network.outcomes.assign(c.outcomes.begin(), c.outcomes.end());
        expect_result(chat_completion(own_call(c.url), network.transport()), c.result, c.name);
        EXPECT_EQ(network.summaries(), c.sends) << c.name;
        EXPECT_EQ(network.log,
                  c.logged ? std::vector<std::string>{net_line} : std::vector<std::string>{})
            << c.name;
    }
}

TEST(ChatCompletion, HostedFailOverAcrossTheGateways) {
    const std::vector<std::string> gateways = {
        "https://g1.example/v1/chat/completions", "https://G1.EXAMPLE/v1/chat/completions",
        "https://g2.example/v1/chat/completions", "https://g3.example/v1/chat/completions"};
    const std::string switched =
        "[Parvilo AI] 主网关异常，已自动切换至备用官方网关 #2 (g2.example) 并调用成功";
    struct Case {
        const char* name;
        std::vector<SendOutcome> outcomes;
        std::vector<std::string> hosts;
        Expected result;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"429 at the first gateway ends the call", {reply(429, "")}, {"g1"}, failed(429, ""), {}},
        {"501 ends the call", {reply(501, "")}, {"g1"}, failed(501, ""), {}},
        {"531 ends the call", {reply(531, "")}, {"g1"}, failed(531, ""), {}},
        {"500 then the second gateway",
         {reply(500, ""), answer("ok")},
         {"g1", "g2"},
         ok("ok"),
         {switched}},
        {"530 then the second gateway",
         {reply(530, ""), answer("ok")},
         {"g1", "g2"},
         ok("ok"),
         {switched}},
        {"no connection then the second gateway",
         {refused(), refused(), answer("ok")},
         {"g1", "g1", "g2"},
         ok("ok"),
         {switched}},
        {"502 everywhere returns the last gateway's failure",
         {reply(502, "one"), reply(502, "one"), reply(502, "two"), reply(502, "two"),
          reply(502, "three"), reply(502, "three")},
         {"g1", "g1", "g2", "g2", "g3", "g3"},
         failed(502, "AI 接口返回错误 (502 Bad Gateway): three"),
         {}},
        {"401 at the second gateway ends the call",
         {reply(504, ""), reply(401, "")},
         {"g1", "g2"},
         failed(401, "AI 接口返回错误 (401 Unauthorized)"),
         {}},
    };
    for (const Case& c : cases) {
        ScriptedNetwork network;
        network.gateways = gateways;
        network.outcomes.assign(c.outcomes.begin(), c.outcomes.end());
        ChatCall call = own_call(gateways[0]);
        call.hosted = true;
        call.key = "";
        expect_result(chat_completion(call, network.transport()), c.result, c.name);
        std::vector<std::string> hosts;
        for (const auto& sent : network.sent) {
            hosts.push_back(url_host(sent.request.url).substr(0, 2));
        }
        EXPECT_EQ(hosts, c.hosts) << c.name;
        EXPECT_EQ(network.log, c.log) << c.name;
    }
}

TEST(ChatCompletion, OnlyTheHostedChannelStartingAtTheMainGatewayFailsOver) {
    for (const auto& [hosted, url] :
         {std::pair{false, "https://g1.example/v1/chat/completions"},
          std::pair{true, "https://other.example/v1/chat/completions"}}) {
        ScriptedNetwork network;
        network.gateways = {"https://g1.example/v1/chat/completions",
                            "https://g2.example/v1/chat/completions"};
        network.outcomes = {reply(500, "")};
        ChatCall call = own_call(url);
        call.hosted = hosted;
        EXPECT_FALSE(chat_completion(call, network.transport()).has_value());
        EXPECT_EQ(network.sent.size(), 1u) << url;
    }
}

TEST(ChatCompletion, AClientThatCannotBeBuiltFailsWithItsText) {
    ScriptedNetwork network;
    network.client_failure = "代理地址无效（http://***@bad host）：Bad hostname";
    ChatCall call = own_call("https://g1.example/v1/chat/completions");
    call.hosted = true;
    network.gateways = {call.url, "https://g2.example/v1/chat/completions"};
    const ChatResult result = chat_completion(call, network.transport());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, 0);
    EXPECT_EQ(result.error().error.message_key, *network.client_failure);
    EXPECT_TRUE(network.sent.empty());
}

TEST(ChatCompletion, AnswersAreReadFromTheFirstStringField) {
    const auto body = [](nlohmann::json message) {
        return nlohmann::json{{"choices", {{{"message", std::move(message)}}}}}.dump();
    };
    struct Case {
        const char* name;
        SendOutcome outcome;
        Expected result;
    };
    const Case cases[] = {
        {"content, trimmed", reply(200, body({{"content", "\n 答案\u3000 "}})), ok("答案")},
        {"empty content wins over reasoning",
         reply(200, body({{"content", ""}, {"reasoning", "r"}})), ok("")},
        {"null content gives the reasoning",
         reply(200, body({{"content", nullptr}, {"reasoning", "r"}})), ok("r")},
        {"reasoning_content last",
         reply(201, body({{"reasoning", 5}, {"reasoning_content", "rc"}})), ok("rc")},
        {"no string anywhere", reply(200, body({{"content", {"a"}}})),
         failed(200, std::string(kAnswerMissingMessage))},
        {"choices empty", reply(200, R"({"choices":[]})"),
         failed(200, std::string(kAnswerMissingMessage))},
        {"choices not a list", reply(200, R"({"choices":{"0":1}})"),
         failed(200, std::string(kAnswerMissingMessage))},
        {"not JSON", reply(200, "<html>"), failed(200, "解析 AI 响应 JSON 失败: ")},
        {"invalid UTF-8 in a string", reply(200, "{\"choices\":\"\xff\"}"),
         failed(200, "解析 AI 响应 JSON 失败: ")},
        {"nested beyond the input limit",
         reply(200, std::string(100000, '[') + std::string(100000, ']')),
         failed(200, "解析 AI 响应 JSON 失败: ")},
    };
    for (const Case& c : cases) {
        ScriptedNetwork network;
        network.outcomes = {c.outcome};
        expect_result(chat_completion(own_call(), network.transport()), c.result, c.name);
    }
}

std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

TEST(ChatCompletion, ErrorMessagesOfTheService) {
    const std::string long_body = std::string(150, 'a') + std::string(100, 'b');
    struct Case {
        const char* name;
        bool hosted;
        SendOutcome outcome;
        std::string message;
    };
    const Case cases[] = {
        {"401 with a JSON message", false, reply(401, testing::error_body("invalid key")),
         "AI 接口返回错误 (401 Unauthorized): invalid key"},
        {"empty message kept", false, reply(403, testing::error_body("")),
         "AI 接口返回错误 (403 Forbidden): "},
        {"untrimmed message", false, reply(404, testing::error_body(" x ")),
         "AI 接口返回错误 (404 Not Found):  x "},
        {"not JSON: first 200 characters", false, reply(404, long_body),
         "AI 接口返回错误 (404 Not Found): " + long_body.substr(0, 200)},
        {"characters, not bytes", false, reply(404, repeated("汉", 300)),
         "AI 接口返回错误 (404 Not Found): " + repeated("汉", 200)},
        {"invalid UTF-8 made valid", false, reply(404, "bad \xff byte"),
         "AI 接口返回错误 (404 Not Found): bad \uFFFD byte"},
        {"a code without a phrase", false, reply(599, "{}"),
         "AI 接口返回错误 (599 <unknown status code>): {}"},
        {"hosted: vendor names replaced", true,
         reply(400, testing::error_body("api.SenseNova.cn: deepseek-v3.1 by 商汤科技 overloaded")),
         "AI 接口返回错误 (400 Bad Request): AI Service: AI Service by AI Service overloaded"},
        {"own endpoint: vendor names kept", false,
         reply(400, testing::error_body("deepseek-v3.1 overloaded")),
         "AI 接口返回错误 (400 Bad Request): deepseek-v3.1 overloaded"},
        {"an echoed key is masked", false,
         reply(401, testing::error_body("Incorrect API key provided: sk-own-key-000111.")),
         "AI 接口返回错误 (401 Unauthorized): Incorrect API key provided: sk-o••••••••0111."},
    };
    for (const Case& c : cases) {
        ScriptedNetwork network;
        network.outcomes = {c.outcome};
        ChatCall call = own_call();
        call.hosted = c.hosted;
        const ChatResult result = chat_completion(call, network.transport());
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().error.message_key, c.message) << c.name;
    }
}

TEST(ChatRequest, BodyAndHeaders) {
    ChatCall call = own_call();
    call.key = "\t sk-abc \u3000";
    const HttpRequest full = build_chat_request(call, true);
    EXPECT_EQ(full.method, "POST");
    EXPECT_EQ(full.url, kOwnUrl);
    EXPECT_EQ(full.max_response_bytes, 16u << 20);
    ASSERT_EQ(full.headers.size(), 2u);
    EXPECT_EQ(full.headers[0].name, "Content-Type");
    EXPECT_EQ(full.headers[0].value, "application/json");
    EXPECT_EQ(full.headers[1].name, "authorization");
    EXPECT_EQ(full.headers[1].value, "Bearer sk-abc");
    EXPECT_EQ(full.body, R"({"model":"qwen-max","messages":[{"role":"user","content":"你好"}],)"
                         R"("temperature":0.20000000298023224,"reasoning_effort":"medium"})");
    EXPECT_EQ(build_chat_request(call, false).body,
              R"({"model":"qwen-max","messages":[{"role":"user","content":"你好"}],)"
              R"("temperature":0.20000000298023224})");

    for (const char* blank : {"", " \n\u3000"}) {
        call.key = blank;
        EXPECT_EQ(build_chat_request(call, true).headers.size(), 1u) << blank;
    }
}

TEST(ChatRequest, TemperaturesAreTheFloatsExactDoubles) {
    const std::pair<float, const char*> cases[] = {
        {0.1f, "0.10000000149011612"},
        {0.3f, "0.30000001192092896"},
        {0.4f, "0.4000000059604645"},
        {1.0f, "1.0"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& [temperature, written] : cases) {
        ChatCall call = own_call();
        call.temperature = temperature;
        const auto body = nlohmann::json::parse(chat_request_body(call, false));
        EXPECT_TRUE(chat_request_body(call, false)
                        .ends_with(std::string("\"temperature\":") + written + "}"))
            << chat_request_body(call, false);
        EXPECT_TRUE(body.contains("temperature"));
    }
}

TEST(ChatRequest, AKeyThatCannotStandInAHeaderFailsAsATransportFailure) {
    ChatCall call = own_call("http://127.0.0.1:9/v1/chat/completions");
    call.key = "sk-line\r\nX-Injected: 1";
    const ChatResult result = chat_completion(call);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, 0);
    EXPECT_EQ(result.error().error.message_key,
              "AI 接口请求失败（127.0.0.1）：网络传输异常，请稍后重试（底层详情: header "
              "\"authorization\" has a control character in its value）");
}

TEST(UrlHost, HostPartOfAUrl) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://user:pw@Api.Example.com:8443/v1/chat?x=1#f", "Api.Example.com"},
        {"http://[::1]:8080/v1", "[::1]"},
        {"http://[fe80::1/v1", "[fe80::1]"},
        {"api.example:1/x", "api.example"},
        {"http://a@b@c.example/", "c.example"},
        {"https://", ""},
        {"", ""},
        {"http://host?q=a/b", "host"},
    };
    for (const auto& [url, host] : cases) {
        EXPECT_EQ(url_host(url), host) << url;
    }
}

TEST(UrlHost, LocalHosts) {
    const std::pair<const char*, bool> cases[] = {
        {"http://localhost:11434/v1", true}, {"http://LOCALHOST/", true},
        {"http://models.localhost/", true},  {"http://127.0.0.1:8080/", true},
        {"http://127.255.3.4/", true},       {"http://0.0.0.0/", true},
        {"http://[::1]:8080/", true},        {"http://[::]/", true},
        {"http://[0:0:0:0:0:0:0:1]/", true}, {"http://[::ffff:127.0.0.1]/", false},
        {"http://128.0.0.1/", false},        {"http://localhost.example/", false},
        {"http://mylocalhost/", false},      {"http://10.0.0.1/", false},
        {"https://api.example/", false},     {"", false},
    };
    for (const auto& [url, local] : cases) {
        EXPECT_EQ(is_local_host(url), local) << url;
    }
}

TEST(DescribeNetworkError, EachWording) {
    const HttpError refused_error{HttpErrorKind::connect, "Connection refused"};
    const std::string proxy = "http://u:secret@proxy.example:3128";
    struct Case {
        const char* name;
        std::string url;
        std::optional<std::string> proxy;
        bool direct_tried;
        HttpError failure;
        bool at_gateway;
        std::string message;
    };
    const Case cases[] = {
        {"connect time-out at a gateway",
         "https://gw.example/v1/chat/completions",
         std::nullopt,
         false,
         {HttpErrorKind::connect_timeout, "t"},
         true,
         "连接 AI 服务（gw.example）或 TLS 握手超时（已自动重试）。请检查当前网络或稍后再试；部分"
         "地区直连默认网关可能受限，建议开启网络代理或在「设置 → AI 辅助」切换自定义 API "
         "(BYOK)（底层详情: t）"},
        {"response time-out with a proxy",
         "https://gw.example/v1",
         proxy,
         false,
         {HttpErrorKind::timeout, "t"},
         true,
         "AI 服务（gw.example）响应超时（超过等待上限）。请稍后重试或缩短输入内容；若使用代理（"
         "http://***@proxy.example:3128），请切换更稳定的节点（底层详情: t）"},
        {"response time-out elsewhere",
         "https://api.example/v1",
         std::nullopt,
         false,
         {HttpErrorKind::timeout, "t"},
         false,
         "AI 服务（api.example）响应超时（超过等待上限）。请稍后重试或缩短输入内容（底层详情: "
         "t）"},
        {"proxy, direct not tried", "http://127.0.0.1:1/v1", proxy, false, refused_error, false,
         "无法通过系统代理（http://***@proxy.example:3128）连接 AI 服务（127.0.0.1）。请确认代理"
         "软件运行正常，或关闭无效的系统代理设置（底层详情: Connection refused）"},
        {"local service", "http://[::1]:11434/v1", std::nullopt, false, refused_error, true,
         "无法连接本地 AI 服务（[::1]），请确认本地模型服务（如 Ollama）已启动并监听对应端口（底"
         "层详情: Connection refused）"},
        {"hosted gateway", "https://gw.example/v1", std::nullopt, false, refused_error, true,
         "无法连接官方 AI 网关（gw.example），可能是本地网络离线、DNS 受限或防火墙拦截。部分地区"
         "直连默认网关可能受限，请开启代理或在「设置 → AI 辅助」改用自定义 API Key "
         "(BYOK)（底层详情: Connection refused）"},
        {"other host", "https://api.example/v1", std::nullopt, false, refused_error, false,
         "无法连接 AI 服务（api.example），请检查网络连接、接口地址拼写或防火墙/代理设置（底层详"
         "情: Connection refused）"},
        {"other failure; the URL in the detail shown without its secrets",
         "https://k:pw@api.example/v1?key=s3cret",
         std::nullopt,
         false,
         {HttpErrorKind::other, "failed for https://k:pw@api.example/v1?key=s3cret"},
         false,
         "AI 接口请求失败（api.example）：网络传输异常，请稍后重试（底层详情: failed for "
         "https://***@api.example/v1）"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe_network_error(c.url, c.proxy, c.direct_tried, c.failure, c.at_gateway),
                  c.message)
            << c.name;
    }
}

TEST(VendorNamePattern, ReplacesAsTheSimpleFormWouldWithoutItsQuadraticSearch) {
    // The pattern as first written: the dotted prefix tried at every position.
    const Regex simple(
        R"((?i)((?:[\w\-]+\.)*sensenova(?:\.cn|[\w.\-]*)|sensetime|sensechat[\w.\-]*|)"
        R"(nova-ptc[\w.\-]*|商汤科技|商汤|日日新|deepseek[\w.\-]*))");
    const char* texts[] = {
        "api.sensenova.cn down",
        "a.b-c.SENSENOVA.x tail",
        "xsensenova",
        "sensetime.a.sensenova",
        "..a.sensenova",
        "deepseek-r1.2 and DeepSeek",
        "商汤科技的日日新",
        "nova-ptc-v2/sensechat-5",
        "a.sensetime.sensenova",
        "word.-.sensenova",
        "中文.sensenova",
        "no vendor here",
        "sensenova模型给出的结论：是",
        "a.sensenova.b.sensenova",
        "deepseek.sensenova",
    };
    for (const char* text : texts) {
        EXPECT_EQ(vendor_name_pattern().replace_all(text, "AI Service"),
                  simple.replace_all(text, "AI Service"))
            << text;
    }
    const std::string long_run = std::string(200000, 'a') + ".";
    EXPECT_EQ(vendor_name_pattern().replace_all(long_run, "X"), long_run);
}

TEST(MaskKeysIn, EveryKeyMaskedLongestFirst) {
    const std::vector<std::string> keys = {"sk-abcd1234", " sk-abcd1234-long-9999 ", "  ", "k"};
    EXPECT_EQ(mask_keys_in("a sk-abcd1234-long-9999 b sk-abcd1234 c", keys),
              "a sk-a••••••••9999 b sk-a••••••••1234 c");
    EXPECT_EQ(mask_keys_in("kk", keys), "••••••••••••••••");
    EXPECT_EQ(mask_keys_in("nothing", {}), "nothing");
}

// Requests as they arrive at a service, with the real client.
class ChatWire : public ::testing::Test {
  protected:
    ChatTransport transport() {
        ChatTransport t = default_chat_transport();
        t.pause = [this](std::chrono::milliseconds delay) { pauses_.push_back(delay); };
        t.log = [this](std::string_view line) { log_.emplace_back(line); };
        return t;
    }

    ChatCall call_to(const std::string& base_url, std::string key = "sk-wire-key-5678") {
        ChatCall call = own_call(chat_completions_url(base_url));
        call.key = std::move(key);
        return call;
    }

    testing::ScopedEnvironment no_proxy_{{"NO_PROXY", "*"}};
    testing::FakeAiServer server_;
    std::vector<std::chrono::milliseconds> pauses_;
    std::vector<std::string> log_;
};

TEST_F(ChatWire, TheServiceReceivesTheExactBodyAndHeaders) {
    server_.script("/v1/chat/completions", "sk-wire-key-5678",
                   {{400, testing::error_body("Unknown field: reasoning_effort")},
                    testing::fake_answer(" 你好 ")});
    const ChatResult result = chat_completion(call_to(server_.base_url()), transport());
    ASSERT_TRUE(result.has_value()) << result.error().error.message_key;
    EXPECT_EQ(*result, "你好");
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.authorization, "Bearer sk-wire-key-5678");
        EXPECT_EQ(request.content_type, "application/json");
        EXPECT_EQ(request.user_agent, "Parvilo-Desktop-AI/1.0");
    }
    EXPECT_EQ(requests[0].body,
              R"({"model":"qwen-max","messages":[{"role":"user","content":"你好"}],)"
              R"("temperature":0.20000000298023224,"reasoning_effort":"medium"})");
    EXPECT_EQ(requests[1].body,
              R"({"model":"qwen-max","messages":[{"role":"user","content":"你好"}],)"
              R"("temperature":0.20000000298023224})");
}

TEST_F(ChatWire, ABlankKeySendsNoAuthorization) {
    server_.script("/v1/chat/completions", "", {testing::fake_answer("x")});
    ASSERT_TRUE(chat_completion(call_to(server_.base_url(), " \t "), transport()).has_value());
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].authorization, std::nullopt);
}

TEST_F(ChatWire, A503IsResentOnceAfterTheDelay) {
    server_.script("/v1/chat/completions", testing::FakeAiServer::kAnyKey,
                   {{503, testing::error_body("busy")}, testing::fake_answer("second")});
    const ChatResult result = chat_completion(call_to(server_.base_url()), transport());
    ASSERT_TRUE(result.has_value()) << result.error().error.message_key;
    EXPECT_EQ(*result, "second");
    EXPECT_EQ(server_.requests().size(), 2u);
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{400ms});
}

TEST_F(ChatWire, HostedGatewaysFailOverInTheirOrder) {
    server_.script("/a/v1/chat/completions", "", {{502, testing::error_body("a down")}});
    server_.script("/b/v1/chat/completions", "", {testing::fake_answer("from b")});
    const testing::ScopedEnvironment gateways{
        {"PARVILO_OFFICIAL_GATEWAY_URL", server_.base_url("/a/v1") + ";" +
                                             server_.base_url("/A/V1") + "\n" +
                                             server_.base_url("/b/v1")}};
    ChatCall call = call_to(server_.base_url("/a/v1"), "");
    call.hosted = true;
    const ChatResult result = chat_completion(call, transport());
    ASSERT_TRUE(result.has_value()) << result.error().error.message_key;
    EXPECT_EQ(*result, "from b");
    std::vector<std::string> paths;
    for (const auto& request : server_.requests()) {
        paths.push_back(request.path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/a/v1/chat/completions", "/a/v1/chat/completions",
                                               "/b/v1/chat/completions"}));
    EXPECT_EQ(log_,
              std::vector<std::string>{
                  "[Parvilo AI] 主网关异常，已自动切换至备用官方网关 #2 (127.0.0.1) 并调用成功"});
}

TEST_F(ChatWire, AClosedLocalPortIsNamedAsTheLocalService) {
    const testing::SilentPort closed(false);
    const ChatResult result = chat_completion(own_call(closed.url()), transport());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, 0);
    EXPECT_TRUE(result.error().error.message_key.starts_with(
        "无法连接本地 AI 服务（127.0.0.1），请确认本地模型服务（如 Ollama）已启动并监听对应端口（"
        "底层详情: "))
        << result.error().error.message_key;
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{400ms});
}

TEST_F(ChatWire, AServiceThatNeverAnswersTimesOutWithoutAResend) {
    const testing::SilentPort silent(true);
    ChatTransport t = transport();
    std::atomic<int> sends{0};
    t.client = []() -> std::expected<AiClient, std::string> {
        auto client = build_http_client(HttpClientSettings{std::nullopt, 2s, 300ms, "t"});
        return AiClient{*client, std::nullopt};
    };
    t.send = [&sends](HttpClient& client, const HttpRequest& request) {
        ++sends;
        return send_http_request(client, request);
    };
    const ChatResult result = chat_completion(own_call(silent.url()), t);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().error.message_key.starts_with(
        "AI 服务（127.0.0.1）响应超时（超过等待上限）。请稍后重试或缩短输入内容（底层详情: "))
        << result.error().error.message_key;
    EXPECT_EQ(sends, 1);
    EXPECT_TRUE(pauses_.empty());
}

TEST_F(ChatWire, AnOversizedBodyIsRefused) {
    server_.script("/v1/chat/completions", testing::FakeAiServer::kAnyKey,
                   {{200, testing::answer_body(std::string(kMaxChatResponseBytes, 'x'))}});
    const ChatResult result = chat_completion(call_to(server_.base_url()), transport());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, 0);
    EXPECT_EQ(result.error().error.message_key, "读取 AI 接口响应失败: " + big_body_error());
}

}  // namespace
}  // namespace tekamo
