/*
 * Asks the model for a short title and reduces whatever it answers to one plain line.
 * generate_title sends an excerpt of the content through the key rotation, scrubs the answer on
 * the hosted channel and passes it to clean_title_answer, which works on views into the answer and
 * copies only at the end. An answer that cleans down to nothing is replaced by title_from_text,
 * whereas a failed call stays an error.
 */
#include "ai/title.h"

#include <array>

#include "ai/command_frame.h"
#include "ai/endpoint.h"
#include "ai/key_pool.h"
#include "ai/scrub.h"
#include "common/text.h"
#include "detect/meta.h"
#include "store/app_state.h"

namespace tekamo {

const std::string_view kTitleSystemPrompt =
    "你是一位擅长高信息密度摘要的信息架构专家。\n"
    "任务：根据用户提供的笔记或片段（可能是文本、提示词、代码、API "
    "配置、银行卡、账号或杂乱数据），提炼出一个极其精炼、信息量高、准确反映核心内容的短标题。\n"
    "规则：\n"
    "1. 标题长度严格控制在 8 到 18 个字符（或汉字）之间，直击要点。\n"
    "2. 抓住核心实体或主题，例如：OpenAI 生产环境 API 配置、招商银行 Visa "
    "虚拟信用卡、阿里云开发者账号凭据。\n"
    "3. 严禁输出多余的符号、前缀、书名号、标点、客套话或解释，也不得出现任何底层模型或 AI "
    "厂商的署名；只输出纯标题文本本身。\n"
    "4. 使用内容的主要语言。";

namespace {

constexpr std::string_view kTitleLead = "请为以下内容提取一个 8~18 字的高信息量标题：";

constexpr std::array<std::string_view, 5> kLeadingMarks = {"#", "*", "-", " ", "\t"};
// "#" and "-" are stripped at the start only, so a title such as "C#" keeps its last character.
constexpr std::array<std::string_view, 3> kTrailingMarks = {"*", " ", "\t"};
constexpr std::array<std::string_view, 7> kQuoteMarks = {"\"", "'", "`", "《", "》", "【", "】"};
// Matching is exact, so both the full-width and the ASCII colon are listed. No entry is the start
// of another, which leaves their order free.
constexpr std::array<std::string_view, 6> kTitlePrefixes = {
    "标题：", "标题:", "Title:", "title:", "建议标题：", "建议标题:"};

// Passes repeat until one removes nothing, so marks go in whatever order they are mixed: "## - T"
// becomes "# - T", then "- T", then "T", and a fourth pass ends the loop. A mark is removed as a
// whole string, which keeps multi-byte quotes intact. The set must hold no empty mark, as that
// would match forever.
template <std::size_t N>
std::string_view strip_start(std::string_view text, const std::array<std::string_view, N>& set) {
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (const std::string_view mark : set) {
            if (text.starts_with(mark)) {
                text.remove_prefix(mark.size());
                stripped = true;
            }
        }
    }
    return text;
}

template <std::size_t N>
std::string_view strip_end(std::string_view text, const std::array<std::string_view, N>& set) {
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (const std::string_view mark : set) {
            if (text.ends_with(mark)) {
                text.remove_suffix(mark.size());
                stripped = true;
            }
        }
    }
    return text;
}

std::string_view first_non_blank_line(std::string_view text) {
    // The bound includes text.size() because a trailing line feed leaves start there, where substr
    // still gives a valid empty line. The last line sets end to the size, so start passes it and
    // the loop stops.
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (const std::string_view line = trim(text.substr(start, end - start)); !line.empty()) {
            return line;
        }
        start = end + 1;
    }
    return {};
}

}  // namespace

// The steps build on each other: outer marks hide the quotes, and the quotes hide the prefix. For
// **"标题：Foo"** the stars go first, then the quotes, then "标题：", leaving Foo.
std::string clean_title_answer(std::string_view answer) {
    std::string_view title = first_non_blank_line(answer);
    title = strip_start(title, kLeadingMarks);
    title = strip_end(title, kTrailingMarks);
    title = strip_end(strip_start(title, kQuoteMarks), kQuoteMarks);
    title = trim(title);
    for (const std::string_view prefix : kTitlePrefixes) {
        if (title.starts_with(prefix)) {
            title = trim(title.substr(prefix.size()));
            // One prefix at most is removed, so "标题：标题：A" keeps its second "标题：".
            break;
        }
    }
    return std::string(title);
}

std::expected<std::string, AppError> generate_title(const AiConfig& config,
                                                    std::string_view content,
                                                    const ChatTransport& transport) {
    const std::string_view trimmed = trim(content);
    if (trimmed.empty()) {
        return std::unexpected(invalid_argument("内容不能为空"));
    }
    std::expected<AiEndpoint, AppError> endpoint = resolve_ai_endpoint(config);
    if (!endpoint) {
        return std::unexpected(std::move(endpoint.error()));
    }
    // Cut after trimming, so leading blanks do not use up the 2000 characters. The excerpt is what
    // the model sees and what the scrubbing compares with; the fallback title below gets the whole
    // trimmed content.
    const std::string_view excerpt = cut_chars(trimmed, kTitleExcerptChars);
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    messages.push_back({{"role", "system"}, {"content", kTitleSystemPrompt}});
    messages.push_back(
        {{"role", "user"}, {"content", std::string(kTitleLead) + "\n\n" + std::string(excerpt)}});
    std::expected<std::string, AppError> answer =
        chat_with_key_rotation(ChatCall{endpoint->url, endpoint->key_text, endpoint->model,
                                        std::move(messages), kTitleTemperature, endpoint->hosted},
                               transport);
    if (!answer) {
        return std::unexpected(std::move(answer.error()));
    }
    // Scrubbing comes before cleaning, so marks or blanks left at the edges by a removed word are
    // still stripped. In the other case the answer is moved out and must not be read again.
    const std::string shown =
        endpoint->hosted ? scrub_vendor_mentions(*answer, excerpt) : std::move(*answer);
    std::string title = clean_title_answer(shown);
    // An answer such as "***" cleans to an empty string and takes the local title.
    return title.empty() ? title_from_text(trimmed) : title;
}

Reply ai_generate_title_command(const CommandContext& context) {
    std::string content = context.args.text("content");
    return run_ai_action(state_of(context), [&content](const AiConfig& config) {
        return generate_title(config, content);
    });
}

}  // namespace tekamo
