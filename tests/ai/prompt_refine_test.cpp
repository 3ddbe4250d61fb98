#include "ai/prompt_refine.h"

#include <gtest/gtest.h>

#include "tests/ai/scripted_transport.h"

namespace tekamo {
namespace {

struct PassCase {
    const char* answer;
    const char* source;  // lower-cased
    const char* cleaned;
};

TEST(RefinedPromptPass, ProfileSignatureAndVendorLines) {
    const PassCase cases[] = {
        {"# Profile: 语言：中文 | 版本：1.0 | 作者：张三", "", "# Profile: 语言：中文 | 版本：1.0"},
        {"## 简介: Author: x", "", "## 简介:"},
        {"## **简介**: Author: x", "", "## **简介**: Author: x"},
        {"# Profile:\n- Author: 张三\n# Task:\n- Author: 张三\n- Author: OpenAI", "",
         "# Profile:\n# Task:\n- Author: 张三"},
        {"Powered by OpenAI\n# Powered by OpenAI\n- 由智谱研发", "", "# Powered by OpenAI"},
        {"正文\n模型名称：日日新", "", "正文"},
        {"正文\n模型名称：日日新", "日日新的提示词", "正文\n模型名称：日日新"},
        {"语言：中文 | 模型：deepseek", "", "语言：中文"},
        {"x\n  a | b  \ny", "", "x\n  a | b  \ny"},
        {"x\n模型：deepseek | 作者：kimi", "", "x"},
        {"| 模型 | 日日新 |\n| 列 | 值 |", "", "| 列 | 值 |"},
        {"# 日日新 Role: 助手\n# 日日新：", "", "# Role: 助手"},
        {"\n\na\n\n\n\n\nb\n \n\t\n \nc\n\n", "", "a\n\n\nb\n \n\t\nc"},
        {"# Profile: 版本：1.0 | 底层模型：通用 | 由 SenseNova 驱动 | 商汤出品", "",
         "# Profile: 版本：1.0"},
        {"# Profile: 作者：x", "", "# Profile:"},
    };
    for (const PassCase& c : cases) {
        EXPECT_EQ(clean_refined_prompt(c.answer, c.source), c.cleaned) << c.answer;
    }
}

TEST(RefinePrompt, EveryChannelsAnswerPassesTheLinePass) {
    testing::ScriptedNetwork network;
    network.outcomes = {testing::answer("# Role: 诗人\nPowered by OpenAI\n# Profile: 作者：我")};
    const AiConfig own{"byok", "https://api.example/v1", "sk-prompt-0001", "qwen-max"};
    EXPECT_EQ(refine_prompt(own, "  写诗  ", network.transport()), "# Role: 诗人\n# Profile:");
    const auto body = nlohmann::json::parse(network.sent.at(0).request.body);
    EXPECT_EQ(body["messages"][0]["content"], kRefineSystemPrompt);
    EXPECT_EQ(body["messages"][1]["content"], "请精炼以下提示词：\n\n写诗");
}

}  // namespace
}  // namespace tekamo
