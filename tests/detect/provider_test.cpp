#include "detect/provider.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tekamo {
namespace {

TEST(InferProviderId, RecognisesEveryProviderByItsKeywords) {
    struct Case {
        const char* text;
        const char* id;
    };
    const Case cases[] = {
        {"https://api.deepseek.com", "deepseek"},
        {"https://api.sensenova.cn/v1", "sensenova"},
        {"商汤日日新", "sensenova"},
        {"Agnes gateway", "agnes"},
        {"tokenrhythm", "tokenrhythm"},
        {"https://spark-api-open.xf-yun.com/v1", "xfyun"},
        {"xfyun", "xfyun"},
        {"讯飞星火", "xfyun"},
        {"https://qianfan.baidubce.com/v2", "baidu"},
        {"qianfan", "baidu"},
        {"baidu", "baidu"},
        {"hunyuan", "tencent"},
        {"Tencent Cloud", "tencent"},
        {"https://api.minimaxi.com/v1", "minimax"},
        {"MiniMax", "minimax"},
        {"https://api.stepfun.com/v1", "stepfun"},
        {"https://api.lingyiwanwu.com/v1", "yi"},
        {"https://api.01.ai/v1", "yi"},
        {"https://api.mistral.ai/v1", "mistral"},
        {"https://api.x.ai/v1", "xai"},
        {"XAI_API_KEY", "xai"},
        {"https://api.perplexity.ai", "perplexity"},
        {"https://api.together.xyz/v1", "together"},
        {"https://api.fireworks.ai/inference/v1", "fireworks"},
        {"OPENAI_API_KEY", "openai"},
        {"https://api.anthropic.com", "anthropic"},
        {"Claude", "anthropic"},
        {"https://api.moonshot.cn/v1", "moonshot"},
        {"KIMI 长文本", "moonshot"},
        {"https://open.bigmodel.cn/api/paas/v4", "zhipu"},
        {"zhipu", "zhipu"},
        {"https://dashscope.aliyuncs.com/compatible-mode/v1", "aliyun"},
        {"aliyun", "aliyun"},
        {"https://api.siliconflow.cn/v1", "siliconflow"},
        {"https://ark.cn-beijing.volces.com/api/v3", "volcengine"},
        {"volcengine", "volcengine"},
        {"https://generativelanguage.googleapis.com/v1beta", "google"},
        {"https://openrouter.ai/api/v1", "openrouter"},
        {"https://api.groq.com", "groq"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(infer_provider_id(c.text), c.id) << c.text;
    }
}

TEST(InferProviderId, TableOrderDecidesAndUnlistedWordsGiveNothing) {
    struct Case {
        const char* text;
        const char* id;
    };
    const Case cases[] = {
        {"HTTPS://API.DEEPSEEK.COM", "deepseek"},
        {"deepseek via openai sdk", "deepseek"},
        {"claude through openai", "openai"},
        {"together with openai", "together"},
        {"mistral on x.ai", "mistral"},
        {"https://api.groq.com/openai/v1", "openai"},
        {"通义千问", ""},
        {"Google", ""},
        {"gemini-1.5-pro", ""},
        {"yi-large", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(infer_provider_id(c.text), c.id) << c.text;
    }
}

TEST(ProviderDisplayName, UsableNameThenFixedNameThenHostThenDefault) {
    struct Case {
        std::string provider;
        std::string name;
        std::string base_url;
        std::string expected;
    };
    std::string name32;
    std::string name33;
    for (int i = 0; i < 32; ++i) {
        name32 += "汉";
    }
    name33 = name32 + "汉";
    const Case cases[] = {
        {"openai", "  我的平台 \u3000", "", "我的平台"},
        {"deepseek", "", "", "DeepSeek"},
        {"deepseek", "公共配置", "https://x.example.com", "DeepSeek"},
        {"deepseek", name33, "", "DeepSeek"},
        {"", name32, "", name32},
        {"moonshot", "", "https://API.Moonshot.cn:443/v1?x=1", "api.moonshot.cn"},
        {"mistral", "", "", "默认平台"},
        {"", "   ", "", "默认平台"},
        {"sensenova", "", "", "商汤 SenseNova"},
        {"agnes", "", "", "Agnes AI"},
        {"tokenrhythm", "", "", "TokenRhythm"},
        {"xfyun", "", "", "讯飞星辰"},
        {"baidu", "", "", "百度千帆"},
        {"tencent", "", "", "腾讯混元"},
        {"minimax", "", "", "MiniMax"},
        {"stepfun", "", "", "阶跃星辰"},
        {"yi", "", "", "零一万物"},
        {"anthropic", "", "", "Anthropic Claude"},
        {"zhipu", "", "", "智谱 GLM"},
        {"aliyun", "", "", "阿里通义 DashScope"},
        {"siliconflow", "", "", "SiliconFlow 硅基流动"},
        {"volcengine", "", "", "火山引擎"},
        {"google", "", "", "Google Gemini"},
        {"openrouter", "", "", "OpenRouter"},
        {"groq", "", "", "Groq"},
        {"OpenAI", "", "", "默认平台"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(provider_display_name(c.provider, c.name, c.base_url), c.expected)
            << c.provider << " / " << c.name;
    }
}

TEST(LowercaseUrlHost, CutsSchemePortPathQueryAndFragment) {
    struct Case {
        const char* text;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {"https://API.Example.COM/v1", "api.example.com"},
        {"wss://stream.example.com:8443/ws", "stream.example.com"},
        // User information goes up to the last "@" before the path, query or fragment.
        {"https://user:secret@example.com/", "example.com"},
        {"https://user:p@ss@API.example.com:8443/v1", "api.example.com"},
        {"u@example.com", "example.com"},
        {"https://example.com/a@b", "example.com"},
        {"https://example.com?to=a@b", "example.com"},
        {"https://user@", std::nullopt},
        {"Example.com?q=1", "example.com"},
        {"example.com#top", "example.com"},
        {"  example.com /v1", "example.com"},
        {"a://b://c", "b"},
        {"https://", std::nullopt},
        {"/v1/chat", std::nullopt},
        {"", std::nullopt},
        {"https:// /x", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lowercase_url_host(c.text), c.host) << c.text;
    }
}

}  // namespace
}  // namespace tekamo
