/*
 * Runs the text actions and the wallet guess over a scripted network, so the model's answer is
 * fixed and what happens to it afterwards is under test. Answers from the hosted channel lose
 * vendor mentions unless the user's input has them too, while answers from the user's own endpoint
 * pass unchanged. The last test guards fragments of the prompts.
 */
#include "ai/text_actions.h"

#include <gtest/gtest.h>

#include "tests/ai/fake_ai_server.h"
#include "tests/ai/scripted_transport.h"

namespace tekamo {
namespace {

using testing::ScriptedNetwork;

const AiConfig kOwn{"byok", "https://api.example/v1", "sk-text-key-0001", "qwen-max"};
const AiConfig kHosted{"official", "", "", ""};

class TextActions : public ::testing::Test {
  protected:
    // kHosted has no address of its own; hosted calls take it from this variable.
    testing::ScopedEnvironment gateway_{{"PARVILO_OFFICIAL_GATEWAY_URL", "https://gw.example/v1"}};
};

TEST_F(TextActions, HostedAnswersLoseVendorMentionsTheInputDoesNotHave) {
    const char* answer = "Powered by SenseNova\n要点一\n由智谱研发";
    struct Case {
        const TextAction* action;
        AiConfig config;
        const char* text;
        const char* shown;
    };
    // Lines that mention a vendor go whole, leaving the middle one. In the fourth case the input
    // names one vendor and the full answer stays, including the line about the other. The last
    // case shows that an own endpoint is not scrubbed at all.
    const Case cases[] = {
        {&kExtractTextPoints, kHosted, "会议纪要", "要点一"},
        {&kProofreadText, kHosted, "会议纪要", "要点一"},
        {&kReformatText, kHosted, "会议纪要", "要点一"},
        {&kReformatText, kHosted, "关于 SenseNova 的笔记", answer},
        {&kExtractTextPoints, kOwn, "会议纪要", answer},
    };
    for (const Case& c : cases) {
        ScriptedNetwork network;
        network.outcomes = {testing::answer(answer)};
        const auto shown = run_text_action(*c.action, c.config, c.text, network.transport());
        ASSERT_TRUE(shown.has_value()) << shown.error().message_key;
        EXPECT_EQ(*shown, c.shown) << c.action->lead << " " << c.text;
        // The system message must be the prompt of the action that was run, not one shared by all
        // three.
        const auto body = nlohmann::json::parse(network.sent.at(0).request.body);
        EXPECT_EQ(body["messages"][0]["content"], c.action->system_prompt);
    }
}

TEST_F(TextActions, TheWalletMessageIsTheScrubbingSource) {
    const char* answer = R"({"primary_chain":"ethereum","reason":"SenseTime 钱包常用"})";
    struct Case {
        std::optional<std::string> context;
        const char* shown;
    };
    // Here only the name is cut, not its line: the answer is one line of JSON, and dropping it
    // would lose the chain as well. The space after the name stays.
    const Case cases[] = {
        {std::string("SenseTime 员工的钱包"), answer},
        {std::nullopt, R"({"primary_chain":"ethereum","reason":" 钱包常用"})"},
    };
    for (const Case& c : cases) {
        ScriptedNetwork network;
        network.outcomes = {testing::answer(answer)};
        EXPECT_EQ(guess_wallet_chains(kHosted, "0xabc", c.context, network.transport()), c.shown);
    }
}

TEST_F(TextActions, PromptsCarryWhatThePagesRead) {
    // Only these markers are fixed; the wording around them may change without failing the test.
    for (const char* part :
         {"- 📌 核心摘要：", "- 📋 关键要点：", "• ", "- ✅ 待办事项 / 行动建议：", "- [ ] "}) {
        EXPECT_NE(kExtractTextPoints.system_prompt.find(part), std::string_view::npos) << part;
    }
    for (const char* part :
         {"\"primary_chain\"", "\"chains\"", "\"confidence\": 0.95", "\"reason\"",
          "ethereum|bsc|polygon|arbitrum|base|optimism|tron|"
          "solana|bitcoin"}) {
        EXPECT_NE(kWalletSystemPrompt.find(part), std::string_view::npos) << part;
    }
}

}  // namespace
}  // namespace tekamo
