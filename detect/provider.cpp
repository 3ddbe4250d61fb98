#include "detect/provider.h"

#include <array>

#include "common/text.h"

namespace tekamo {

namespace {

struct ProviderKeywords {
    std::string_view id;
    std::array<std::string_view, 3> keywords;  // unused slots are empty
};

// Order matters: the first row with a keyword in the text wins, so specific names come
// before the generic ones they may contain or appear beside.
const std::array<ProviderKeywords, 25> kProviderTable{{
    {"deepseek", {"deepseek"}},
    {"sensenova", {"sensenova", "商汤"}},
    {"agnes", {"agnes"}},
    {"tokenrhythm", {"tokenrhythm"}},
    {"xfyun", {"xf-yun", "xfyun", "讯飞"}},
    {"baidu", {"baidubce", "qianfan", "baidu"}},
    {"tencent", {"hunyuan", "tencent"}},
    {"minimax", {"minimaxi", "minimax"}},
    {"stepfun", {"stepfun"}},
    {"yi", {"lingyiwanwu", "01.ai"}},
    {"mistral", {"mistral"}},
    {"xai", {"x.ai", "xai"}},
    {"perplexity", {"perplexity"}},
    {"together", {"together"}},
    {"fireworks", {"fireworks"}},
    {"openai", {"openai"}},
    {"anthropic", {"anthropic", "claude"}},
    {"moonshot", {"moonshot", "kimi"}},
    {"zhipu", {"bigmodel", "zhipu"}},
    {"aliyun", {"dashscope", "aliyun"}},
    {"siliconflow", {"siliconflow"}},
    {"volcengine", {"volces", "volcengine"}},
    {"google", {"googleapis", "generativelanguage"}},
    {"openrouter", {"openrouter"}},
    {"groq", {"groq"}},
}};

struct ProviderName {
    std::string_view id;
    std::string_view name;
};

const std::array<ProviderName, 19> kDisplayNames{{
    {"deepseek", "DeepSeek"},
    {"sensenova", "商汤 SenseNova"},
    {"agnes", "Agnes AI"},
    {"tokenrhythm", "TokenRhythm"},
    {"xfyun", "讯飞星辰"},
    {"baidu", "百度千帆"},
    {"tencent", "腾讯混元"},
    {"minimax", "MiniMax"},
    {"stepfun", "阶跃星辰"},
    {"yi", "零一万物"},
    {"openai", "OpenAI"},
    {"anthropic", "Anthropic Claude"},
    {"zhipu", "智谱 GLM"},
    {"aliyun", "阿里通义 DashScope"},
    {"siliconflow", "SiliconFlow 硅基流动"},
    {"volcengine", "火山引擎"},
    {"google", "Google Gemini"},
    {"openrouter", "OpenRouter"},
    {"groq", "Groq"},
}};

constexpr std::string_view kDefaultPlatformName = "默认平台";
constexpr std::size_t kMaxProposedNameChars = 32;

}  // namespace

std::string infer_provider_id(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const std::string lower = ascii_lower(text);
    for (const ProviderKeywords& row : kProviderTable) {
        for (const std::string_view keyword : row.keywords) {
            if (!keyword.empty() && contains(lower, keyword)) {
                return std::string(row.id);
            }
        }
    }
    return {};
}

std::string provider_display_name(std::string_view provider_id, std::string_view proposed_name,
                                  std::string_view base_url) {
    const std::string_view name = trim(proposed_name);
    if (!name.empty() && name != kDefaultGroupName && char_count(name) <= kMaxProposedNameChars) {
        return std::string(name);
    }
    for (const ProviderName& entry : kDisplayNames) {
        if (entry.id == provider_id) {
            return std::string(entry.name);
        }
    }
    if (auto host = lowercase_url_host(base_url)) {
        return *std::move(host);
    }
    return std::string(kDefaultPlatformName);
}

std::optional<std::string> lowercase_url_host(std::string_view text) {
    if (const std::size_t scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
        text.remove_prefix(scheme_end + 3);
    }
    text = text.substr(0, text.find_first_of("/?#"));
    // User information ("user:password@") comes before the host; a password may hold "@" too.
    if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) {
        text.remove_prefix(at + 1);
    }
    text = trim(text.substr(0, text.find(':')));
    if (text.empty()) {
        return std::nullopt;
    }
    return ascii_lower(text);
}

}  // namespace tekamo
