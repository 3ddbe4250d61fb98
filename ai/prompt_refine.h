#pragma once
// Prompt refinement: a rough prompt expanded into a structured system prompt. Every answer, on
// both channels, passes a line pass of its own that drops attribution lines and signature items
// (the "Profile" section line is rebuilt without them) and removes the hosted gateway's vendor
// names.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ai/chat.h"
#include "ai/settings.h"
#include "ipc/dispatcher.h"
#include "store/app_error.h"

namespace tekamo {

inline constexpr float kRefineTemperature = 0.4f;
extern const std::string_view kRefineSystemPrompt;

// Fails with INVALID_ARGUMENT "提示词内容不能为空" for blank content, before any network call.
std::expected<std::string, AppError> refine_prompt(
    const AiConfig& config, std::string_view content,
    const ChatTransport& transport = default_chat_transport());

// The line pass over a model's answer; `lowered_source` is the lower-cased trimmed content.
std::string clean_refined_prompt(std::string_view answer, std::string_view lowered_source);

// The items of a Profile line's value that carry no signature and no gateway vendor name.
std::vector<std::string> filter_profile_items(std::string_view value,
                                              std::string_view lowered_source);

// `ai_refine_prompt` {content}.
Reply ai_refine_prompt_command(const CommandContext& context);

}  // namespace tekamo
