// The AI actions as a page reaches them: through the dispatcher and the real command table, with
// the settings in the state's database and a fake service on loopback.
#include "ai/command_frame.h"

#include <gtest/gtest.h>

#include "ai/endpoint.h"
#include "ai/quota.h"
#include "tests/ai/ai_app.h"
#include "tests/ai/fake_ai_server.h"

namespace tekamo {
namespace {

using nlohmann::json;
using testing::FakeAiServer;

// The chat call lands on this path of the fake service when the base URL is server_.base_url()
// with no argument; the hosted tests use their own path under /hosted/v1.
constexpr const char* kPath = "/v1/chat/completions";

// The refusals are compared as whole objects, so a reply with an extra member fails as surely as
// one with the wrong text.
json error_object(std::string_view code, std::string_view message) {
    return json{{"code", code}, {"message_key", message}};
}

// A member of the frame with arguments whose text is blank, and the body's own refusal of it.
struct BlankCall {
    const char* command;
    json args;
    const char* blank_message;
};

// The blanks cover ASCII spaces, tabs and line ends, the ideographic space U+3000 and the empty
// string, so the body must trim more than ASCII. The wallet row carries a real context, which
// shows that the blank address alone is enough for the refusal.
const BlankCall kBlankCalls[] = {
    {"ai_generate_title", {{"content", " \n\t"}, {"kind", "text"}}, "内容不能为空"},
    {"ai_extract_text_points", {{"text", "\u3000 "}}, "待提炼文本内容不能为空"},
    {"ai_proofread_text", {{"text", ""}}, "待校对文本内容不能为空"},
    {"ai_reformat_text", {{"text", "\r\n"}}, "待整理文本内容不能为空"},
    {"ai_wallet_chain", {{"address", " "}, {"context", "note"}}, "钱包地址不能为空"},
    {"ai_refine_prompt", {{"content", "  "}}, "提示词内容不能为空"},
};

class AiCommands : public ::testing::Test {
  protected:
    // The key text may hold a whole pool, one key per line. Tests that script the service for one
    // exact key rely on the default value here.
    void use_own_endpoint(const std::string& key = "sk-frame-key-1234") {
        app_.seed("ai_channel", "byok");
        app_.seed("ai_byok_base_url", server_.base_url());
        app_.seed("ai_byok_api_key", key);
        app_.seed("ai_byok_model", "qwen-max");
    }
    void use_hosted_channel() { app_.seed("ai_channel", "official"); }
    // The count belongs to a day, so both settings are seeded together; 100 is the limit that the
    // refusal text quotes as 100/100.
    void exhaust_quota() {
        app_.seed("ai_quota_date", local_date_today());
        app_.seed("ai_quota_used", "100");
    }

    // Members are built in the order they are declared: the gateway variables are cleared first,
    // then the service starts, then gateway_ points one of them at it. NO_PROXY keeps a proxy of
    // the machine away from the loopback calls.
    testing::ScopedEnvironment environment_{{"NO_PROXY", "*"},
                                            {"PARVILO_OFFICIAL_GATEWAY_URL", std::nullopt},
                                            {"PARVILO_OFFICIAL_AI_URL", std::nullopt}};
    FakeAiServer server_;
    // Must stay below server_, whose address the initializer reads.
    testing::ScopedEnvironment gateway_{
        {"PARVILO_OFFICIAL_GATEWAY_URL", server_.base_url("/hosted/v1")}};
    testing::SharedAiApp& app_ = testing::SharedAiApp::get();
};

// Every obstacle is set up at once and then taken away one by one, so each reply names the first
// one still standing: database move, lock, quota, blank content. Swapping two gates in the frame
// would change one of these replies.
TEST_F(AiCommands, GatesComeInTheirOrderBeforeTheContent) {
    for (const BlankCall& c : kBlankCalls) {
        // The round before left the own endpoint in the settings; with it still there the quota
        // gate would not refuse.
        app_.reset();
        exhaust_quota();
        app_.state().db_switching = true;
        app_.state().locked = true;
        EXPECT_EQ(app_.call(c.command, c.args).value,
                  error_object("DB_SWITCHING", "数据库正在迁移位置，请稍候重试"))
            << c.command;
        app_.state().db_switching = false;
        EXPECT_EQ(app_.call(c.command, c.args).value,
                  error_object("LOCKED", "已锁定，请先输入口令解锁"))
            << c.command;
        app_.state().locked = false;
        // No channel has been seeded in this round, so the quota refusal also shows that the
        // hosted channel applies by default.
        EXPECT_EQ(app_.call(c.command, c.args).value,
                  error_object("AI_QUOTA_EXCEEDED",
                               "今日官方 AI 通道调用次数已达上限 (100/100)，次日 00:00 自动重置。"
                               "您可在「设置 → AI 辅助」中配置自填 API Key (BYOK) "
                               "终身无限制使用。"))
            << c.command;
        // The quota is passed by changing the channel and not by lowering the count, which stays
        // at 100 to the end of the round.
        use_own_endpoint();
        const Reply refused = app_.call(c.command, c.args);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value, error_object("INVALID_ARGUMENT", c.blank_message)) << c.command;
        EXPECT_EQ(app_.setting("ai_quota_used"), "100");
    }
    EXPECT_TRUE(server_.requests().empty());
}

// The app is locked, yet the replies speak of the arguments, so parsing comes before the lock
// gate. These refusals are plain strings, not the object with code and message_key that the gates
// return.
TEST_F(AiCommands, ArgumentsAreReadBeforeAnyGate) {
    app_.state().locked = true;
    const std::pair<const char*, json> cases[] = {
        {"ai_generate_title", json::object()},
        {"ai_proofread_text", {{"text", 5}}},
        {"ai_wallet_chain", {{"context", "c"}}},
        {"ai_wallet_chain", {{"address", "a"}, {"context", 1}}},
    };
    const char* texts[] = {
        "invalid args `content` for command `ai_generate_title`: command ai_generate_title "
        "missing required key content",
        "invalid args `text` for command `ai_proofread_text`: invalid type: integer 5, expected a "
        "string",
        "invalid args `address` for command `ai_wallet_chain`: command ai_wallet_chain missing "
        "required key address",
        "invalid args `context` for command `ai_wallet_chain`: invalid type: integer 1, expected "
        "a string",
    };
    // The two arrays are matched by index, so a new case needs its text at the same position.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Reply reply = app_.call(cases[i].first, cases[i].second);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, texts[i]);
    }
}

// One scripted answer serves all nine calls. Its outer spaces are gone from every reply, and the
// input is trimmed the same way, while the line break inside the title's content survives.
TEST_F(AiCommands, EachCommandSendsItsMessagesAndAnswersTheText) {
    use_own_endpoint();
    server_.script(kPath, "sk-frame-key-1234", {testing::fake_answer(" 模型回答 ")});
    struct Case {
        const char* command;
        json args;
        const char* user_message;
        const char* temperature;
        const char* answer;
    };
    // The four wallet cases show that a context which is null, absent or blank leaves out the
    // whole context line, where a real one is trimmed and added on a second line.
    const Case cases[] = {
        {"ai_generate_title",
         {{"content", " 周报\n内容 "}, {"kind", "text"}},
         "请为以下内容提取一个 8~18 字的高信息量标题：\n\n周报\n内容",
         "0.20000000298023224",
         "模型回答"},
        {"ai_extract_text_points",
         {{"text", " 正文 "}},
         "请提炼以下文本的核心要点与待办清单：\n\n正文",
         "0.30000001192092896",
         "模型回答"},
        {"ai_proofread_text",
         {{"text", "正文"}},
         "请校对纠错以下文本：\n\n正文",
         "0.10000000149011612",
         "模型回答"},
        {"ai_reformat_text",
         {{"text", "正文"}},
         "请重构整理以下文本内容：\n\n正文",
         "0.30000001192092896",
         "模型回答"},
        {"ai_wallet_chain",
         {{"address", " 0xabc "}, {"context", " 冷钱包 "}},
         "钱包地址: 0xabc\n相关上下文或备注: 冷钱包",
         "0.10000000149011612",
         "模型回答"},
        {"ai_wallet_chain",
         {{"address", "0xabc"}, {"context", nullptr}},
         "钱包地址: 0xabc",
         "0.10000000149011612",
         "模型回答"},
        {"ai_wallet_chain",
         {{"address", "0xabc"}},
         "钱包地址: 0xabc",
         "0.10000000149011612",
         "模型回答"},
        {"ai_wallet_chain",
         {{"address", "0xabc"}, {"context", " "}},
         "钱包地址: 0xabc",
         "0.10000000149011612",
         "模型回答"},
        {"ai_refine_prompt",
         {{"content", "写诗"}},
         "请精炼以下提示词：\n\n写诗",
         "0.4000000059604645",
         "模型回答"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Reply reply = app_.call(c.command, c.args);
        ASSERT_TRUE(reply.ok) << c.command << ": " << reply.value.dump();
        EXPECT_EQ(reply.value, c.answer) << c.command;
        const auto requests = server_.requests();
        // The service keeps every request, so the total must grow by exactly one per call; a retry
        // or a second request would show here.
        ASSERT_EQ(requests.size(), i + 1);
        const json body = json::parse(requests.back().body);
        EXPECT_EQ(body["model"], "qwen-max");
        ASSERT_EQ(body["messages"].size(), 2u) << c.command;
        EXPECT_EQ(body["messages"][0]["role"], "system");
        // The parentheses around the json value are needed: the preprocessor would otherwise split
        // the macro's arguments at the commas inside the braces.
        EXPECT_EQ(body["messages"][1], (json{{"role", "user"}, {"content", c.user_message}}))
            << c.command;
        // The raw text is searched because the digits themselves are pinned: the temperature is a
        // float widened to double, so 0.2 is sent as 0.20000000298023224.
        EXPECT_NE(requests.back().body.find(std::string("\"temperature\":") + c.temperature),
                  std::string::npos)
            << c.command;
    }
    EXPECT_EQ(app_.setting("ai_quota_used"), std::nullopt);
}

// The model repeats both keys of the pool although a single call is sent with just one of them, so
// masking has to cover the whole pool. A masked key keeps its first four and last four characters
// around eight dots.
TEST_F(AiCommands, AnAnswerShowsNoKeyOfThePool) {
    use_own_endpoint("sk-pool-first-1111\nsk-pool-second-2222");
    server_.script("/page", FakeAiServer::kAnyKey, {{200, "<p>正文</p>", false, "text/html"}});
    server_.script(kPath, FakeAiServer::kAnyKey,
                   {testing::fake_answer("密钥 sk-pool-first-1111 与 sk-pool-second-2222")});
    const std::pair<const char*, json> calls[] = {
        {"ai_generate_title", {{"content", "正文"}}},
        {"ai_extract_text_points", {{"text", "正文"}}},
        {"ai_proofread_text", {{"text", "正文"}}},
        {"ai_reformat_text", {{"text", "正文"}}},
        {"ai_wallet_chain", {{"address", "0xabc"}}},
        {"ai_refine_prompt", {{"content", "写诗"}}},
        {"ai_summarize_url", {{"url", server_.base_url("/page")}}},
    };
    // The page summary takes part as well: it first fetches /page from the same fake service and
    // then asks the model.
    for (const auto& [command, args] : calls) {
        const Reply reply = app_.call(command, args);
        ASSERT_TRUE(reply.ok) << command << ": " << reply.value.dump();
        EXPECT_EQ(reply.value, "密钥 sk-p••••••••1111 与 sk-p••••••••2222") << command;
    }
}

// The count goes 98, 99 after a success, still 99 after the 500, then 100 after a success of
// another command, since all actions share one count. The next call is refused.
TEST_F(AiCommands, OnlyASuccessfulHostedCallIsCounted) {
    use_hosted_channel();
    app_.seed("ai_quota_date", local_date_today());
    app_.seed("ai_quota_used", "98");
    const std::string hosted_path = "/hosted/v1/chat/completions";
    server_.script(hosted_path, "", {testing::fake_answer("标题")});
    const json args = {{"content", "正文"}};
    ASSERT_TRUE(app_.call("ai_generate_title", args).ok);
    EXPECT_EQ(app_.setting("ai_quota_used"), "99");
    // The hosted channel sends no Authorization header, which is why its answers are scripted
    // under the empty key.
    EXPECT_EQ(server_.requests().back().authorization, std::nullopt);
    EXPECT_EQ(json::parse(server_.requests().back().body)["model"], "deepseek-flash");

    server_.script(hosted_path, "", {{500, testing::error_body("down")}});
    const Reply failed = app_.call("ai_generate_title", args);
    EXPECT_EQ(failed.value,
              error_object("INTERNAL_ERROR", "AI 接口返回错误 (500 Internal Server Error): down"));
    EXPECT_EQ(app_.setting("ai_quota_used"), "99");

    server_.script(hosted_path, "", {testing::fake_answer("标题")});
    ASSERT_TRUE(app_.call("ai_proofread_text", {{"text", "正文"}}).ok);
    EXPECT_EQ(app_.setting("ai_quota_used"), "100");
    EXPECT_EQ(app_.call("ai_generate_title", args).value["code"], "AI_QUOTA_EXCEEDED");
    // Three and not four: the call refused by the quota never reached the service.
    EXPECT_EQ(server_.requests().size(), 3u);
}

// Neither the date nor the count is created, so the quota code does not write even a zero for this
// channel.
TEST_F(AiCommands, TheOwnEndpointIsNeverCounted) {
    use_own_endpoint();
    server_.script(kPath, FakeAiServer::kAnyKey, {testing::fake_answer("x")});
    ASSERT_TRUE(app_.call("ai_reformat_text", {{"text", "正文"}}).ok);
    EXPECT_EQ(app_.setting("ai_quota_date"), std::nullopt);
    EXPECT_EQ(app_.setting("ai_quota_used"), std::nullopt);
}

// The service is asked and answers, and only then is the use recorded. When that write fails the
// caller gets the error in place of the finished title.
TEST_F(AiCommands, AFailedCountLosesTheAnswer) {
    use_hosted_channel();
    server_.script("/hosted/v1/chat/completions", "", {testing::fake_answer("标题")});
    app_.refuse_writes_of("ai_quota_date");
    EXPECT_EQ(app_.call("ai_generate_title", {{"content", "正文"}}).value,
              error_object("INTERNAL_ERROR", "Update quota date failed: refused"));
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(AiCommands, NoLockIsHeldWhileTheServiceAnswers) {
    use_own_endpoint();
    server_.script(kPath, FakeAiServer::kAnyKey, {{200, testing::answer_body("late"), true}});
    std::future<Reply> pending = app_.start("ai_generate_title", {{"content", "正文"}});
    // The request must have arrived before the lock is tried; earlier, the action might not yet
    // have read its settings and a free lock would prove nothing.
    ASSERT_TRUE(server_.wait_for_requests(1));
    // Free for the synchronous commands while the call waits.
    EXPECT_TRUE(app_.state().db_conn.try_lock().has_value());
    server_.release();
    EXPECT_EQ(pending.get().value, "late");
}

TEST_F(AiCommands, AHungServiceHoldsNoLocalCommand) {
    use_own_endpoint();
    server_.script(kPath, FakeAiServer::kAnyKey, {{200, testing::answer_body("late"), true}});
    std::vector<std::future<Reply>> hung;
    // One call per network worker fills them all, so a local command that had to share these
    // workers would wait until the release below.
    for (std::size_t i = 0; i < testing::SharedAiApp::kNetworkWorkers; ++i) {
        hung.push_back(app_.start("ai_generate_title", {{"content", "正文"}}));
    }
    ASSERT_TRUE(server_.wait_for_requests(hung.size()));
    // Every network worker waits on the service; the vault answers all the same.
    const Reply unlocked = app_.start("unlock_vault", {{"pass", "x"}, {"remember", false}}).get();
    EXPECT_FALSE(unlocked.ok);
    for (std::future<Reply>& title : hung) {
        // A zero wait only polls. It proves that the titles were still pending when unlock_vault
        // answered, so that answer did not come from a worker that had become free.
        EXPECT_EQ(title.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }
    server_.release();
    for (std::future<Reply>& title : hung) {
        EXPECT_EQ(title.get().value, "late");
    }
}

// An exception thrown in the body must come back as an ordinary error reply carrying its text, and
// the app must stay usable afterwards.
TEST_F(AiCommands, ABodyThatFailsAbnormallyIsAJoinFailure) {
    const CommandRow rows[] = {
        {"ai_throwing", CommandMode::async, ErrorForm::object,
         [](const CommandContext&) {
             // The body's return type is written out because a lambda that only throws would be
             // deduced as void.
             return run_ai_action(managed_state(),
                                  [](const AiConfig&) -> std::expected<std::string, AppError> {
                                      throw std::runtime_error("body failed");
                                  });
         },
         JoinFailureForm::scheduling_object},
    };
    // A separate dispatcher with this single row runs on the app's own workers, so the throwing
    // command need not exist in the real table.
    const Dispatcher dispatcher{rows, &app_.workers(), nullptr, registered_sources()};
    Request request;
    request.command = "ai_throwing";
    EXPECT_EQ(invoke_and_wait(dispatcher, request).value,
              error_object("INTERNAL_ERROR", "异步任务调度失败: body failed"));
    // The lock was not held by the body: it is not poisoned.
    EXPECT_TRUE(app_.call("get_ai_status").ok);
}

}  // namespace
}  // namespace tekamo
