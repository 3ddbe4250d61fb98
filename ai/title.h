#pragma once
// The title suggestion: a short title of an item's content from the model, cleaned of the
// marks and prefixes models like to add, with the locally made title when nothing is left.
#include <expected>
#include <string>
#include <string_view>

#include "ai/chat.h"
#include "ai/settings.h"
#include "ipc/dispatcher.h"
#include "store/app_error.h"

namespace tekamo {

inline constexpr std::size_t kTitleExcerptChars = 2000;
inline constexpr float kTitleTemperature = 0.2f;
extern const std::string_view kTitleSystemPrompt;

// Fails with INVALID_ARGUMENT "内容不能为空" for blank content, before any network call.
std::expected<std::string, AppError> generate_title(
    const AiConfig& config, std::string_view content,
    const ChatTransport& transport = default_chat_transport());

// The first non-blank line without leading "#*-", trailing "*", quote marks and one "标题："-like
// prefix; empty when nothing is left.
std::string clean_title_answer(std::string_view answer);

// `ai_generate_title` {content}; the page's extra `kind` is ignored.
Reply ai_generate_title_command(const CommandContext& context);

}  // namespace tekamo
