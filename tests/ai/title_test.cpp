/*
 * Checks how a model's answer becomes a title and when the local title takes its place.
 * generate_title trims the content, sends an excerpt, strips the answer down with
 * clean_title_answer and falls back to title_from_text if nothing remains. The scripted network
 * supplies the answers and records the requests, so tests can see both what was sent and that
 * blank content sends nothing.
 */
#include "ai/title.h"

#include <gtest/gtest.h>

#include "detect/meta.h"
#include "tests/ai/fake_ai_server.h"
#include "tests/ai/scripted_transport.h"

namespace tekamo {
namespace {

using testing::ScriptedNetwork;

// The first line that is not blank is used. Marks and quotes come off its ends, then a single
// prefix: "**Title: Weekly report**" becomes "Title: Weekly report" and then "Weekly report".
// Prefixes match by case, so "TITLE:" stays, and a second prefix stays as well.
TEST(CleanTitleAnswer, MarksQuotesAndOnePrefix) {
    const std::pair<const char*, const char*> cases[] = {
        {"标题：周报汇总", "周报汇总"},
        {"**Title: Weekly report**", "Weekly report"},
        {"# 《年度预算表》", "年度预算表"},
        {"\n  \n第二行标题\n第三行", "第二行标题"},
        {"\r\n 标题一 \r\n标题二", "标题一"},
        {"- * 【阿里云账号】 *\t", "阿里云账号"},
        {"建议标题：服务器配置", "服务器配置"},
        {"title: lower", "lower"},
        {"TITLE: upper", "TITLE: upper"},
        {"标题：标题：两次", "标题：两次"},
        // Quotes go before the prefix, so those after it stay.
        {"标题：\"引号\"", "\"引号"},
        {"“智能标题”", "“智能标题”"},
        {"  \n \n", ""},
        {"****", ""},
        {"《》", ""},
    };
    for (const auto& [answer, title] : cases) {
        EXPECT_EQ(clean_title_answer(answer), title) << answer;
    }
}

AiConfig own_endpoint() {
    return AiConfig{"byok", "https://api.example/v1", "sk-title-key-0001", "qwen-max"};
}

std::string user_message(const testing::SentRequest& sent) {
    // Index 0 is the system prompt; the excerpt travels in the user message after it.
    return nlohmann::json::parse(sent.request.body)["messages"][1]["content"];
}

TEST(GenerateTitle, FallsBackToTheLocalTitle) {
    const std::string content = "\n  第一行很重要的内容\n第二行";
    // Each answer strips to nothing. In the second one "***" is the first line that is not blank,
    // and the real title below it is not tried.
    for (const char* answer : {"  ", "***\n真正的标题", "《》"}) {
        ScriptedNetwork network;
        network.outcomes = {testing::answer(answer)};
        EXPECT_EQ(generate_title(own_endpoint(), content, network.transport()),
                  title_from_text(trim(content)))
            << answer;
    }
}

TEST(GenerateTitle, SendsAnExcerptOfTheFirst2000Characters) {
    // One blank and 2100 characters. The request must hold 2000 of them right after the prompt, so
    // trimming comes before the cut; the other order would send 1999.
    std::string content = " ";
    for (int i = 0; i < 2100; ++i) {
        content += "字";
    }
    ScriptedNetwork network;
    // An empty answer forces the local title, which is what the check on the whole content needs.
    network.outcomes = {testing::answer("")};
    const auto title = generate_title(own_endpoint(), content, network.transport());
    ASSERT_EQ(network.sent.size(), 1u);
    const std::string sent = user_message(network.sent[0]);
    EXPECT_TRUE(sent.starts_with("请为以下内容提取一个 8~18 字的高信息量标题：\n\n字"));
    // Counted in characters: each of these takes three bytes in UTF-8, so a cut by bytes would
    // give a different total.
    EXPECT_EQ(char_count(sent),
              char_count("请为以下内容提取一个 8~18 字的高信息量标题：\n\n") + 2000);
    // The local title still reads the whole content.
    EXPECT_EQ(title, title_from_text(trim(content)));
    const auto body = nlohmann::json::parse(network.sent[0].request.body);
    EXPECT_EQ(body["messages"][0],
              (nlohmann::json{{"role", "system"}, {"content", kTitleSystemPrompt}}));
}

TEST(GenerateTitle, HostedAnswersAreScrubbedAgainstTheExcerpt) {
    const testing::ScopedEnvironment gateway{
        {"PARVILO_OFFICIAL_GATEWAY_URL", "https://gw.example/v1"}};
    const AiConfig hosted{"official", "", "", ""};
    struct Case {
        AiConfig config;
        const char* content;
        const char* title;
    };
    // The same answer is scripted each time. Its vendor word goes only when the channel is hosted
    // and the content lacks that word; the rest of the line is kept.
    const Case cases[] = {
        {hosted, "周报正文", "周报汇总"},
        {hosted, "日日新 模型评测", "日日新周报汇总"},
        {own_endpoint(), "周报正文", "日日新周报汇总"},
    };
    for (const Case& c : cases) {
        ScriptedNetwork network;
        network.outcomes = {testing::answer("日日新周报汇总")};
        EXPECT_EQ(generate_title(c.config, c.content, network.transport()), c.title) << c.content;
        // The hosted configuration has an empty URL, so its request must go to the gateway from
        // the environment.
        EXPECT_EQ(network.sent[0].request.url, c.config.channel == "official"
                                                   ? "https://gw.example/v1/chat/completions"
                                                   : "https://api.example/v1/chat/completions");
    }
}

TEST(GenerateTitle, BlankContentMakesNoCall) {
    ScriptedNetwork network;
    const auto title = generate_title(own_endpoint(), " \u3000\n", network.transport());
    ASSERT_FALSE(title.has_value());
    EXPECT_EQ(title.error().code, "INVALID_ARGUMENT");
    EXPECT_EQ(title.error().message_key, "内容不能为空");
    // The ideographic space counts as blank too, and the check comes before any request.
    EXPECT_TRUE(network.sent.empty());
}

}  // namespace
}  // namespace tekamo
