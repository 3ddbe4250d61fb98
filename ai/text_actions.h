#pragma once
// The text actions of the detail pane: key points, proofreading, reformatting, and the guess of
// a wallet address's chain. Each sends a fixed system prompt and the user's text, and answers the
// model's text as it came (scrubbed of vendor mentions on the hosted channel); the pages parse it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ai/chat.h"
#include "ai/settings.h"
#include "ipc/dispatcher.h"
#include "store/app_error.h"

namespace tekamo {

// What one text action sends.
struct TextAction {
    std::string_view empty_message;  // INVALID_ARGUMENT when the input is blank
    std::string_view system_prompt;
    std::string_view lead;  // the user message: lead, two line feeds, the trimmed text
    float temperature;
};

extern const TextAction kExtractTextPoints;
extern const TextAction kProofreadText;
extern const TextAction kReformatText;

inline constexpr float kWalletTemperature = 0.1f;
extern const std::string_view kWalletSystemPrompt;

// One text action on `text`; the scrubbing's source text is the trimmed input.
std::expected<std::string, AppError> run_text_action(
    const TextAction& action, const AiConfig& config, std::string_view text,
    const ChatTransport& transport = default_chat_transport());

std::expected<std::string, AppError> extract_text_points(const AiConfig& config,
                                                         std::string_view text);
std::expected<std::string, AppError> proofread_text(const AiConfig& config, std::string_view text);
std::expected<std::string, AppError> reformat_text(const AiConfig& config, std::string_view text);

// "钱包地址: {address}", with "\n相关上下文或备注: {context}" when the trimmed context is not
// empty; that message is also the scrubbing's source text.
std::expected<std::string, AppError> guess_wallet_chains(
    const AiConfig& config, std::string_view address, const std::optional<std::string>& context,
    const ChatTransport& transport = default_chat_transport());

Reply ai_extract_text_points_command(const CommandContext& context);
Reply ai_proofread_text_command(const CommandContext& context);
Reply ai_reformat_text_command(const CommandContext& context);
// `ai_wallet_chain` {address, context (optional, null is none)}.
Reply ai_wallet_chain_command(const CommandContext& context);

}  // namespace tekamo
