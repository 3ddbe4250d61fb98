/*
 * Turns a piece of user text or a wallet address into one chat request and hands back the model's
 * answer. A command reads its arguments, run_ai_action supplies the AiConfig, and the work ends in
 * ask, which resolves the endpoint, builds a system and a user message and sends them through the
 * key rotation. The three text actions differ only in their TextAction record, while the wallet
 * guess builds its own message and shares just ask. Blank input is refused before the endpoint is
 * resolved, so it never costs a request.
 */
#include "ai/text_actions.h"

#include "ai/command_frame.h"
#include "ai/endpoint.h"
#include "ai/key_pool.h"
#include "ai/scrub.h"
#include "common/text.h"
#include "store/app_state.h"

namespace tekamo {

// The values fill TextAction by position: refusal text, system prompt, lead, temperature. The
// first three share one type, so swapping two of them still compiles and would send the wrong
// text.
const TextAction kExtractTextPoints{
    "待提炼文本内容不能为空",
    "你是一位高效的洞察与提炼助手，请对用户提供的文本进行结构化提炼。\n"
    "输出必须依次包含以下内容：\n"
    "- 📌 核心摘要：\n"
    "用一到两句话概括文本的核心内容。\n"
    "- 📋 关键要点：\n"
    "• 要点一\n"
    "• 要点二\n"
    "• 要点三\n"
    "- ✅ 待办事项 / 行动建议：\n"
    "- [ ] 行动项一\n"
    "- [ ] 行动项二\n"
    "请直接输出结果，条理清晰，不要任何寒暄，也不要提及任何底层模型或 AI 厂商名称。",
    "请提炼以下文本的核心要点与待办清单：",
    0.3f,
};

// Adjacent literals are joined with nothing between them, so a prompt line ends just where "\n" is
// written; a literal broken without it carries on the same rule.
const TextAction kProofreadText{
    "待校对文本内容不能为空",
    "你是一位严谨细致的校对专家，请对用户提供的文本进行纠错与校对，包括但不限于：错别字、"
    "标点符号规范、中英文之间的空格排版、语法错误以及不通顺的表达。\n"
    "1. 严格保留原文的含义与专业术语，不得随意删减内容，不得改动代码、链接或标识符。\n"
    "2. 直接输出修正后的完整文本。\n"
    "3. 不要输出任何无关的寒暄或客套话，也不得出现任何底层模型或厂商的署名。",
    "请校对纠错以下文本：",
    0.1f,
};

const TextAction kReformatText{
    "待整理文本内容不能为空",
    "你是一位信息架构与文本整理大师，请将用户提供的零散文本、随手笔记、未排版的账号信息或"
    "杂乱数据，重构整理为清晰、优雅、层次分明的 Markdown 或卡片式排版。\n"
    "1. 务必绝对准确、完整地保留原文中的所有核心数据、事实、代码、密码与凭据，绝不编造或篡改"
    "任何具体数值。\n"
    "2. 提炼出清晰的标题、逻辑层级、列表或表格。\n"
    "3. 直接输出重构后的 Markdown 正文，不要任何开场白、解释，也不得出现任何底层模型或厂商的"
    "署名。",
    "请重构整理以下文本内容：",
    0.3f,
};

// The prompt asks for bare JSON, but nothing in this file checks it: guess_wallet_chains passes
// the answer on as plain text, so a caller must expect malformed JSON too.
const std::string_view kWalletSystemPrompt =
    "你是一位精通区块链与多链生态的专家。请根据用户提供的钱包地址及上下文，判断该地址最可能"
    "所属的主链，以及它支持的兼容链。\n"
    "1. 严格只返回一个合法的 JSON 对象，不要使用 Markdown 代码块，也不要在 JSON "
    "之外输出任何文字；在 reason 中不要提及任何底层模型或 AI 厂商名称。\n"
    "2. 格式如下：\n"
    "{\"primary_chain\": "
    "\"ethereum|bsc|polygon|arbitrum|base|optimism|tron|solana|bitcoin\", \"chains\": "
    "[\"ethereum\", \"bsc\", ...], \"confidence\": 0.95, \"reason\": \"简要说明判断依据\"}";

namespace {

// The system and user messages to the endpoint of `config`; the answer scrubbed against
// `source` on the hosted channel.
std::expected<std::string, AppError> ask(const AiConfig& config, std::string_view system_prompt,
                                         std::string user_message, float temperature,
                                         std::string_view source, const ChatTransport& transport) {
    // Resolved first, so settings that give no endpoint return their own error before the
    // transport is touched.
    std::expected<AiEndpoint, AppError> endpoint = resolve_ai_endpoint(config);
    if (!endpoint) {
        return std::unexpected(std::move(endpoint.error()));
    }
    // A braced list of pairs that each start with a string becomes a JSON object, so each
    // push_back adds one message; ordered_json keeps "role" ahead of "content".
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    messages.push_back({{"role", "system"}, {"content", system_prompt}});
    // The user message is moved away here, so `source` must view some other string that lives
    // until the scrubbing below.
    messages.push_back({{"role", "user"}, {"content", std::move(user_message)}});
    std::expected<std::string, AppError> answer =
        chat_with_key_rotation(ChatCall{endpoint->url, endpoint->key_text, endpoint->model,
                                        std::move(messages), temperature, endpoint->hosted},
                               transport);
    // A failed answer skips the scrubbing and goes back with its error unchanged, as does an
    // answer from a channel that is not hosted.
    if (answer && endpoint->hosted) {
        return scrub_vendor_mentions(*answer, source);
    }
    return answer;
}

// The text is copied to a local that the lambda holds by reference, so the lambda has to run
// before this function returns.
Reply text_action_command(const CommandContext& context, const TextAction& action) {
    std::string text = context.args.text("text");
    return run_ai_action(state_of(context), [&](const AiConfig& config) {
        return run_text_action(action, config, text);
    });
}

}  // namespace

std::expected<std::string, AppError> run_text_action(const TextAction& action,
                                                     const AiConfig& config, std::string_view text,
                                                     const ChatTransport& transport) {
    // A view into the caller's text, used both for the message and as the scrubbing source.
    // Neither the lead nor the system prompt is part of that source.
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) {
        return std::unexpected(invalid_argument(action.empty_message));
    }
    return ask(config, action.system_prompt,
               std::string(action.lead) + "\n\n" + std::string(trimmed), action.temperature,
               trimmed, transport);
}

std::expected<std::string, AppError> extract_text_points(const AiConfig& config,
                                                         std::string_view text) {
    return run_text_action(kExtractTextPoints, config, text);
}

std::expected<std::string, AppError> proofread_text(const AiConfig& config, std::string_view text) {
    return run_text_action(kProofreadText, config, text);
}

std::expected<std::string, AppError> reformat_text(const AiConfig& config, std::string_view text) {
    return run_text_action(kReformatText, config, text);
}

std::expected<std::string, AppError> guess_wallet_chains(const AiConfig& config,
                                                         std::string_view address,
                                                         const std::optional<std::string>& context,
                                                         const ChatTransport& transport) {
    const std::string_view trimmed = trim(address);
    if (trimmed.empty()) {
        return std::unexpected(invalid_argument("钱包地址不能为空"));
    }
    std::string message = "钱包地址: " + std::string(trimmed);
    // A note that is blank after trimming counts as no note. Address "0xabc" with note " main "
    // gives "钱包地址: 0xabc", a line feed, then "相关上下文或备注: main".
    if (context) {
        if (const std::string_view note = trim(*context); !note.empty()) {
            message += "\n相关上下文或备注: " + std::string(note);
        }
    }
    // A real copy, made before the move: ask empties the message into the JSON and reads its
    // source only after the answer arrives, so a view of the message itself would no longer hold
    // the text.
    const std::string source = message;
    return ask(config, kWalletSystemPrompt, std::move(message), kWalletTemperature, source,
               transport);
}

Reply ai_extract_text_points_command(const CommandContext& context) {
    return text_action_command(context, kExtractTextPoints);
}

Reply ai_proofread_text_command(const CommandContext& context) {
    return text_action_command(context, kProofreadText);
}

Reply ai_reformat_text_command(const CommandContext& context) {
    return text_action_command(context, kReformatText);
}

Reply ai_wallet_chain_command(const CommandContext& context) {
    std::string address = context.args.text("address");
    std::optional<std::string> note = context.args.optional_text("context");
    return run_ai_action(state_of(context), [&](const AiConfig& config) {
        return guess_wallet_chains(config, address, note);
    });
}

}  // namespace tekamo
