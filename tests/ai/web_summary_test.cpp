/*
 * Follows a web page from its URL to a summary at three levels: fetch_web_page over a scripted
 * network, the page and chat steps together, and finally real HTTP clients and the whole command
 * against a fake server. The URL is checked, the page is fetched with at most one resend and one
 * direct try, its text is extracted and capped, and the chat answer is scrubbed on the hosted
 * channel. Page and chat use separate transports, so each can be scripted and inspected alone.
 * Scripted outcomes are consumed in the order they are listed.
 */
#include "ai/web_summary.h"

#include <gtest/gtest.h>

#include "ai/quota.h"
#include "common/text.h"
#include "tests/ai/ai_app.h"
#include "tests/ai/fake_ai_server.h"
#include "tests/ai/scripted_transport.h"

namespace tekamo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::fail;
using testing::refused;
using testing::reply;
using testing::ScriptedNetwork;
using testing::SendOutcome;

constexpr const char* kPageUrl = "https://news.example/a/b?session=s3cr3t#top";
// Carries a user name and password so the tests can check that messages and log lines show only
// the masked form below.
constexpr const char* kProxyUrl = "http://user:pw@proxy.example:8080";
constexpr const char* kShownProxy = "http://***@proxy.example:8080";

// The second string lists loopback names, yet the scripted network still sends a localhost page by
// "proxy". The rule against a direct try for local pages is thus tested in the fetch code itself.
SystemProxy test_proxy() {
    return SystemProxy{kProxyUrl, "localhost,127.0.0.1,::1"};
}

SendOutcome page(std::string body) {
    return reply(200, std::move(body));
}

// The outcome a fetch should have: the body, or the start of the failure's message.
struct FetchCase {
    const char* name;
    // Gives the network a system proxy; without one the tries are recorded as "plain".
    bool through_proxy;
    std::string url;
    std::vector<SendOutcome> outcomes;
    // The client used by each try, in order: "plain", "proxy" or "direct".
    std::vector<std::string> via;
    bool ok;
    std::string text;
    // How many waits of 400 ms are expected. The wait stands between the first try and its resend,
    // and none precedes the direct try.
    std::size_t pauses = 0;
    // True when the proxy failed and a direct try was made, which is logged once.
    bool logs_fallback = false;
};

// A page is asked for once more after 503, 520 or 524, or after a refused connection, a time-out
// or another transport failure. Statuses 500, 404 and 599 are final, and so is a request that
// cannot be made, since sending it again would end the same way. If the resend brings a status,
// that one is reported: 503 then 502 gives 502. If it brings only a time-out, the earlier 503 is
// kept because it says more about the server.
TEST(FetchWebPage, ResendAndFallbackRules) {
    const HttpError timeout{HttpErrorKind::timeout, "Operation timed out"};
    // With a proxy, a refusal or time-out on both tries leads to one direct try: refused, refused,
    // page("direct") is sent by proxy, proxy, direct, with one pause. The direct try is final, so
    // a 503 there is reported without a resend. Other failures and local pages get no direct try,
    // and their message says nothing of one.
    const FetchCase cases[] = {
        {"page", false, kPageUrl, {page("<p>x</p>")}, {"plain"}, true, "<p>x</p>"},
        {"503 then 200",
         false,
         kPageUrl,
         {reply(503, "busy"), page("two")},
         {"plain", "plain"},
         true,
         "two",
         1},
        {"520 then 200",
         false,
         kPageUrl,
         {reply(520, ""), page("two")},
         {"plain", "plain"},
         true,
         "two",
         1},
        {"524 then 200",
         false,
         kPageUrl,
         {reply(524, ""), page("two")},
         {"plain", "plain"},
         true,
         "two",
         1},
        {"503 twice",
         false,
         kPageUrl,
         {reply(503, ""), reply(502, "")},
         {"plain", "plain"},
         false,
         "网页服务器返回状态异常: 502 Bad Gateway",
         1},
        {"503 then a time-out keeps the 503",
         false,
         kPageUrl,
         {reply(503, ""), std::unexpected(timeout)},
         {"plain", "plain"},
         false,
         "网页服务器返回状态异常: 503 Service Unavailable",
         1},
        {"500 is not resent",
         false,
         kPageUrl,
         {reply(500, "")},
         {"plain"},
         false,
         "网页服务器返回状态异常: 500 Internal Server Error"},
        {"404",
         false,
         kPageUrl,
         {reply(404, "")},
         {"plain"},
         false,
         "网页服务器返回状态异常: 404 Not Found"},
        {"unknown status",
         false,
         kPageUrl,
         {reply(599, "")},
         {"plain"},
         false,
         "网页服务器返回状态异常: 599 <unknown status code>"},
        {"refused then 200",
         false,
         kPageUrl,
         {refused(), page("ok")},
         {"plain", "plain"},
         true,
         "ok",
         1},
        {"other failure then 200",
         false,
         kPageUrl,
         {fail(HttpErrorKind::other, "reset"), page("ok")},
         {"plain", "plain"},
         true,
         "ok",
         1},
        {"refused twice without a proxy",
         false,
         kPageUrl,
         {refused(), refused()},
         {"plain", "plain"},
         false,
         "无法打开这个网页：连接不上 news.example（底层详情: Connection refused）",
         1},
        {"a time-out without a proxy",
         false,
         kPageUrl,
         {std::unexpected(timeout), std::unexpected(timeout)},
         {"plain", "plain"},
         false,
         "无法打开这个网页：news.example 响应超时（底层详情: Operation timed out）",
         1},
        {"a request that cannot be made is not resent",
         false,
         kPageUrl,
         {fail(HttpErrorKind::request, "Maximum (10) redirects followed")},
         {"plain"},
         false,
         "无法打开这个网页：请求 news.example 失败（底层详情: Maximum (10) redirects followed）"},
        {"the proxy fails, the direct try answers",
         true,
         kPageUrl,
         {refused(), refused(), page("direct")},
         {"proxy", "proxy", "direct"},
         true,
         "direct",
         1,
         true},
        {"a time-out also tries direct",
         true,
         kPageUrl,
         {std::unexpected(timeout), std::unexpected(timeout), page("direct")},
         {"proxy", "proxy", "direct"},
         true,
         "direct",
         1,
         true},
        {"the direct answer is not resent",
         true,
         kPageUrl,
         {refused(), refused(), reply(503, "")},
         {"proxy", "proxy", "direct"},
         false,
         "网页服务器返回状态异常: 503 Service Unavailable",
         1,
         true},
        {"the direct try fails too",
         true,
         kPageUrl,
         {refused(), refused(), refused()},
         {"proxy", "proxy", "direct"},
         false,
         "无法打开这个网页：经系统代理（" + std::string(kShownProxy) +
             "）连接不上 news.example，直连也不通（底层详情: Connection refused）",
         1,
         true},
        {"other failures get no direct try",
         true,
         kPageUrl,
         {fail(HttpErrorKind::other, "reset"), fail(HttpErrorKind::other, "reset")},
         {"proxy", "proxy"},
         false,
         "无法打开这个网页：请求 news.example 失败（底层详情: reset）",
         1},
        {"a local page gets no direct try",
         true,
         "http://localhost:9/x",
         {refused(), refused()},
         {"proxy", "proxy"},
         false,
         "无法打开这个网页：经系统代理（" + std::string(kShownProxy) +
             "）连接不上 localhost（底层详情: Connection refused）",
         1},
    };
    for (const FetchCase& c : cases) {
        ScriptedNetwork network(c.through_proxy ? std::optional(test_proxy()) : std::nullopt);
        network.outcomes.assign(c.outcomes.begin(), c.outcomes.end());
        const auto body = fetch_web_page(c.url, network.transport());
        std::vector<std::string> via;
        for (const auto& sent : network.sent) {
            via.push_back(sent.via);
            EXPECT_EQ(sent.request.method, "GET") << c.name;
            EXPECT_EQ(sent.request.url, c.url) << c.name;
            // Each try repeats the same bare request; no header, and so no key, goes to a page's
            // server.
            EXPECT_TRUE(sent.request.headers.empty()) << c.name;
            EXPECT_EQ(sent.request.max_response_bytes, kMaxPageBodyBytes) << c.name;
            // A page over the bound is cut rather than refused, so a long page can still be
            // summarized from its beginning.
            EXPECT_EQ(sent.request.oversized_body, OversizedBody::cut) << c.name;
        }
        // Checks the number of tries and their route at once; one resend too many would show here.
        EXPECT_EQ(via, c.via) << c.name;
        // The constructor with a count builds that many equal waits, so both the number and the
        // length are compared.
        EXPECT_EQ(network.pauses, std::vector<std::chrono::milliseconds>(c.pauses, 400ms))
            << c.name;
        // The log line shows the proxy without its credentials and the page by host only, not by
        // its full URL.
        EXPECT_EQ(network.log, c.logs_fallback ? std::vector<std::string>{"[Parvilo Net] 经代理 (" +
                                                                          std::string(kShownProxy) +
                                                                          ") 连接 news.example "
                                                                          "失败，自动尝试直连兜底"}
                                               : std::vector<std::string>{})
            << c.name;
        // Reading the value or the error below is valid only in the matching state, so a mismatch
        // has to end the test here.
        ASSERT_EQ(body.has_value(), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(*body, c.text) << c.name;
        } else {
            EXPECT_EQ(body.error().code, "INTERNAL_ERROR") << c.name;
            EXPECT_TRUE(body.error().message_key.starts_with(c.text))
                << c.name << ": " << body.error().message_key;
            // The query names a session; no message shows it.
            EXPECT_EQ(body.error().message_key.find("s3cr3t"), std::string::npos) << c.name;
            // The page's server failed, not the model, and the message must not blame the AI
            // service.
            EXPECT_EQ(body.error().message_key.find("AI"), std::string::npos) << c.name;
        }
    }
}

TEST(FetchWebPage, TheBodyIsDecodedWithReplacementCharacters) {
    ScriptedNetwork network;
    // The literal is split because a hex escape takes in every hex digit after it, and "b" is one.
    // The lone 0xFF becomes one replacement character; the unfinished three-byte sequence at the
    // end also becomes one, not two.
    network.outcomes = {
        page("a\xff"
             "b\xe4\xb8")};
    EXPECT_EQ(fetch_web_page(kPageUrl, network.transport()), "a\uFFFDb\uFFFD");
}

TEST(FetchWebPage, AClientThatCannotBeBuiltSendsNothing) {
    ScriptedNetwork network;
    // The failure comes before any try, so its message is passed on as it is, without a host or a
    // resend.
    network.client_failure = "创建 HTTP 客户端失败: broken";
    const auto body = fetch_web_page(kPageUrl, network.transport());
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().message_key, "创建 HTTP 客户端失败: broken");
    EXPECT_TRUE(network.sent.empty());
}

TEST(CapPageText, TrimmedWhenItFitsCutWithANoteWhenNot) {
    std::string fits = " \n";
    // Two blanks, 11997 characters and the line break added below make exactly 12000, the most
    // that fits. One more character tips the text over: the first 12000 are kept untrimmed and the
    // note is added.
    for (int i = 0; i < 11997; ++i) {
        fits += "字";
    }
    fits += "\n";
    // Counted before trimming: the blanks are characters too, and the leading one stays.
    const std::string over = fits + "x";
    const std::string note = "\n\n...(内容过长，已截取前 12000 字符)...";
    // Compared as booleans: a failure would print the whole text.
    EXPECT_TRUE(cap_page_text(fits) == trim(fits));
    EXPECT_TRUE(cap_page_text(over) == fits + note);
    EXPECT_EQ(cap_page_text(" a \n"), "a");
}

AiConfig own_endpoint(std::string key = "sk-summary-key-0001") {
    return AiConfig{"byok", "https://api.example/v1", std::move(key), "qwen-max"};
}

json sent_body(const testing::SentRequest& sent) {
    return json::parse(sent.request.body);
}

TEST(SummarizeWebPage, SendsThePromptAndThePageText) {
    struct Case {
        const char* html;
        std::string user_message;
    };
    // The title line keeps "&amp;" as written in the page and is only trimmed, while the page text
    // is decoded and its runs of spaces collapse. The title's text also appears at the head of the
    // page text. An empty title element still produces the title line; a page with no such element
    // leaves it out.
    const Case cases[] = {
        {"<title> Big &amp; News </title><p>Body   text</p>",
         "【网页标题】: Big &amp; News\n【网页正文】:\nBig & News\nBody text"},
        {"<title></title>only body", "【网页标题】: \n【网页正文】:\nonly body"},
        {"<p>no title</p>", "【网页正文】:\nno title"},
    };
    for (const Case& c : cases) {
        ScriptedNetwork page_network;
        ScriptedNetwork chat_network;
        page_network.outcomes = {page(c.html)};
        chat_network.outcomes = {testing::answer("摘要")};
        // The blanks around the URL must be gone from the request, as the check on the sent URL
        // shows.
        EXPECT_EQ(summarize_web_page(own_endpoint(), "  https://news.example/a \n",
                                     page_network.transport(), chat_network.transport()),
                  "摘要");
        ASSERT_EQ(page_network.sent.size(), 1u);
        EXPECT_EQ(page_network.sent[0].request.url, "https://news.example/a");
        ASSERT_EQ(chat_network.sent.size(), 1u);
        const json body = sent_body(chat_network.sent[0]);
        EXPECT_EQ(body["model"], "qwen-max");
        // A float 0.3 widened to double; dump() shows the digits that are sent.
        EXPECT_EQ(body["temperature"].dump(), "0.30000001192092896");
        // In nlohmann::json a braced list of pairs that start with a string becomes an object, and
        // a list of such objects becomes an array, here the two messages in order.
        EXPECT_EQ(body["messages"], (json{{{"role", "system"}, {"content", kSummarySystemPrompt}},
                                          {{"role", "user"}, {"content", c.user_message}}}))
            << c.html;
    }
}

TEST(SummarizeWebPage, APageWithoutTextAsksNothing) {
    ScriptedNetwork page_network;
    ScriptedNetwork chat_network;
    // Script code is not page text, and a non-breaking space counts as blank, so nothing is left
    // to summarize.
    page_network.outcomes = {page("<head><script>render()</script></head>\n <div>&nbsp;</div>")};
    const auto summary = summarize_web_page(own_endpoint(), kPageUrl, page_network.transport(),
                                            chat_network.transport());
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error().code, "INTERNAL_ERROR");
    EXPECT_EQ(summary.error().message_key,
              "未能从该网页提取到有效正文文本（可能为纯动态 SPA 或被反爬拦截）");
    // The check stands between the fetch and the chat, so an empty page costs no model call.
    EXPECT_TRUE(chat_network.sent.empty());
}

TEST(SummarizeWebPage, HostedAnswersAreScrubbedAgainstThePageText) {
    const testing::ScopedEnvironment gateway{
        {"PARVILO_OFFICIAL_GATEWAY_URL", "https://gw.example/v1"}};
    const AiConfig hosted{"official", "", "", ""};
    // Both pages get the same answer. Its vendor word is cut for the first page and kept for the
    // second, whose own text contains it.
    const std::pair<const char*, const char*> cases[] = {
        {"<p>周报正文</p>", "周报"},
        {"<p>日日新 模型评测</p>", "日日新周报"},
    };
    for (const auto& [html, summary] : cases) {
        ScriptedNetwork page_network;
        ScriptedNetwork chat_network;
        page_network.outcomes = {page(html)};
        chat_network.outcomes = {testing::answer("日日新周报")};
        EXPECT_EQ(summarize_web_page(hosted, kPageUrl, page_network.transport(),
                                     chat_network.transport()),
                  summary)
            << html;
    }
}

TEST(SummarizeWebPage, ChatFailuresComeBackUnchanged) {
    ScriptedNetwork page_network;
    ScriptedNetwork chat_network;
    // A body without any tags still counts as page text, so the chat step is reached.
    page_network.outcomes = {page("text")};
    chat_network.outcomes = {reply(400, testing::error_body("bad model"))};
    const auto summary = summarize_web_page(own_endpoint(), kPageUrl, page_network.transport(),
                                            chat_network.transport());
    ASSERT_FALSE(summary.has_value());
    // A failed chat call keeps its own wording, which names the AI service, unlike a failed page
    // fetch.
    EXPECT_EQ(summary.error().message_key, "AI 接口返回错误 (400 Bad Request): bad model");
}

// Pages as a web server sends them, with the real clients; the pause is recorded, not slept.
class PageWire : public ::testing::Test {
  protected:
    ChatTransport transport() {
        // Only the pause and the log are replaced; the clients stay those used for real pages.
        // Both lambdas hold this, so the transport must not outlive the fixture.
        ChatTransport t = default_page_transport();
        t.pause = [this](std::chrono::milliseconds delay) { pauses_.push_back(delay); };
        t.log = [this](std::string_view line) { log_.emplace_back(line); };
        return t;
    }
    // The query is there on purpose: the scripts name just "/page", and the server matches them by
    // path.
    std::string page_url() { return server_.base_url("/page?x=1"); }

    // Keeps a system proxy of the machine from standing between the real client and the local
    // server.
    testing::ScopedEnvironment no_proxy_{{"NO_PROXY", "*"}};
    testing::FakeAiServer server_;
    std::vector<std::chrono::milliseconds> pauses_;
    std::vector<std::string> log_;
};

TEST_F(PageWire, A503ThenA200IsFetchedOnTheResend) {
    // The reply claims a gbk charset while its bytes are UTF-8. The text comes back intact, so the
    // body is read as UTF-8 whatever the header says.
    server_.script("/page", testing::FakeAiServer::kAnyKey,
                   {{503, "busy"}, {200, "<p>页面</p>", false, "text/html; charset=gbk"}});
    EXPECT_EQ(fetch_web_page(page_url(), transport()), "<p>页面</p>");
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.user_agent, "Parvilo-Desktop-AI/1.0");
        // The clients are shared in style with the chat calls, but a page's server must not
        // receive an Authorization header.
        EXPECT_EQ(request.authorization, std::nullopt);
    }
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{400ms});
    EXPECT_TRUE(log_.empty());
}

TEST_F(PageWire, A500IsNotResent) {
    // The second reply would be served only to a resend; the single recorded request shows there
    // was none.
    server_.script("/page", testing::FakeAiServer::kAnyKey, {{500, "oops"}, {200, "late"}});
    const auto body = fetch_web_page(page_url(), transport());
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().message_key, "网页服务器返回状态异常: 500 Internal Server Error");
    EXPECT_EQ(server_.requests().size(), 1u);
    EXPECT_TRUE(pauses_.empty());
}

TEST_F(PageWire, ALargePageIsCutAtTheBound) {
    // The body is 12345 bytes over the bound. Plain ASCII keeps the size exact: a cut inside a
    // longer character would bring in a replacement character and change the length.
    server_.script("/page", testing::FakeAiServer::kAnyKey,
                   {{200, std::string(kMaxPageBodyBytes + 12345, 'a'), false, "text/html"}});
    const auto body = fetch_web_page(page_url(), transport());
    ASSERT_TRUE(body.has_value()) << body.error().message_key;
    EXPECT_EQ(body->size(), kMaxPageBodyBytes);
}

TEST_F(PageWire, AClosedPortIsAFetchFailure) {
    const testing::SilentPort closed(false);
    const auto body = fetch_web_page(closed.url("/page"), transport());
    ASSERT_FALSE(body.has_value());
    // The page's host, not a local AI service, and the client's own cause.
    EXPECT_TRUE(
        body.error().message_key.starts_with("无法打开这个网页：连接不上 127.0.0.1（底层详情: "))
        << body.error().message_key;
    EXPECT_EQ(body.error().message_key.find("AI"), std::string::npos) << body.error().message_key;
    // One pause shows that the refused connection was tried again over the real client as well.
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{400ms});
}

// The command as the page calls it, with the page and the chat service on one fake server.
class SummarizeCommand : public ::testing::Test {
  protected:
    void use_own_endpoint() {
        app_.seed("ai_channel", "byok");
        app_.seed("ai_byok_base_url", server_.base_url());
        app_.seed("ai_byok_api_key", "sk-command-key-0001");
        app_.seed("ai_byok_model", "qwen-max");
    }
    void exhaust_quota() {
        // The count goes with today's date, so it stands for the current day, and 100 is the whole
        // allowance.
        app_.seed("ai_quota_date", local_date_today());
        app_.seed("ai_quota_used", "100");
    }
    static json error_object(std::string_view code, std::string_view message) {
        return json{{"code", code}, {"message_key", message}};
    }

    testing::ScopedEnvironment environment_{{"NO_PROXY", "*"},
                                            {"PARVILO_OFFICIAL_AI_URL", std::nullopt}};
    testing::FakeAiServer server_;
    // Reads the server's address, so server_ has to be declared above it. The hosted path differs
    // from the own endpoint's, which lets a test script the two channels apart.
    testing::ScopedEnvironment gateway_{
        {"PARVILO_OFFICIAL_GATEWAY_URL", server_.base_url("/hosted/v1")}};
    testing::SharedAiApp& app_ = testing::SharedAiApp::get();
};

TEST_F(SummarizeCommand, ARefusedUrlIsAnsweredBeforeTheSettingsAndQuota) {
    // With the quota used up, a quota check made ahead of the URL check would show in the answers.
    exhaust_quota();
    // Each refusal has its own message. A drive letter looks like a scheme but is reported as a
    // local path, and a user name in the URL is refused even without a password.
    const std::pair<const char*, const char*> cases[] = {
        {"  ", "INVALID_URL_SCHEME: URL 不能为空"},
        {"file:///etc/passwd",
         "INVALID_URL_SCHEME: 协议 'file' 不受支持，仅支持 http 和 https 链接"},
        {"C:\\page.html", "INVALID_URL_SCHEME: 禁止使用本地驱动器文件路径"},
        {"http://user@127.0.0.1/", "INVALID_URL_SCHEME: 禁止在 URL 中携带凭据"},
    };
    for (const auto& [url, message] : cases) {
        EXPECT_EQ(app_.call("ai_summarize_url", {{"url", url}}).value,
                  error_object("INVALID_ARGUMENT", message))
            << url;
    }
    app_.state().locked = true;
    EXPECT_EQ(app_.call("ai_summarize_url", {{"url", "ftp://x"}}).value,
              error_object("LOCKED", "已锁定，请先输入口令解锁"));
    EXPECT_TRUE(server_.requests().empty());
    // The app is still locked here, so a missing argument is reported even before the lock, as a
    // plain string instead of an error object.
    EXPECT_EQ(app_.call("ai_summarize_url", json::object()).value,
              "invalid args `url` for command `ai_summarize_url`: command ai_summarize_url "
              "missing required key url");
}

TEST_F(SummarizeCommand, FetchesThePageAndAnswersTheSummary) {
    use_own_endpoint();
    server_.script("/news", testing::FakeAiServer::kAnyKey,
                   {{200, "<title>T</title><p>正文</p>", false, "text/html"}});
    // Scripted for this one key, so the summary comes back only if the stored key is sent with the
    // chat request.
    server_.script("/v1/chat/completions", "sk-command-key-0001",
                   {testing::fake_answer("- 📌 一句话主旨：x")});
    const Reply reply =
        app_.call("ai_summarize_url", {{"url", " " + server_.base_url("/news") + " "}});
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value, "- 📌 一句话主旨：x");
    const auto requests = server_.requests();
    // The page is fetched first and the chat asked second, both on the same server, so the indexes
    // below follow that order.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/news");
    // Traced from the page: the title gives "T" on the title line, and the page text is "T" and
    // the paragraph on lines of their own.
    EXPECT_EQ(json::parse(requests[1].body)["messages"][1]["content"],
              "【网页标题】: T\n【网页正文】:\nT\n正文");
}

TEST_F(SummarizeCommand, OnlyASuccessfulHostedSummaryIsCounted) {
    app_.seed("ai_channel", "official");
    server_.script("/news", testing::FakeAiServer::kAnyKey, {{200, "<p>正文</p>"}});
    // 410 is a final status, so the command ends at the fetch and the chat service is not asked.
    server_.script("/gone", testing::FakeAiServer::kAnyKey, {{410, "gone"}});
    server_.script("/hosted/v1/chat/completions", "", {testing::fake_answer("摘要")});
    EXPECT_EQ(app_.call("ai_summarize_url", {{"url", server_.base_url("/gone")}}).value,
              error_object("INTERNAL_ERROR", "网页服务器返回状态异常: 410 Gone"));
    // The failed fetch leaves no counter row at all, not a zero; the first successful summary
    // creates it with 1.
    EXPECT_EQ(app_.setting("ai_quota_used"), std::nullopt);
    EXPECT_EQ(app_.call("ai_summarize_url", {{"url", server_.base_url("/news")}}).value, "摘要");
    EXPECT_EQ(app_.setting("ai_quota_used"), "1");
}

}  // namespace
}  // namespace tekamo
