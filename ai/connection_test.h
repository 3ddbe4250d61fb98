#pragma once
// The settings page's connection test: one short fixed chat message with each key of the form's
// key text, in order. One key answers with the model's reply; a pool answers how many keys work
// and which fail, masked, so a dead key can be found. Nothing is counted or stored, and the
// rotation counter does not move.
#include <expected>
#include <string>
#include <string_view>

#include "ai/chat.h"
#include "ai/settings.h"
#include "ipc/dispatcher.h"
#include "store/app_error.h"

namespace tekamo {

inline constexpr std::string_view kConnectionTestMessage =
    "Hi, please respond with 'Parvilo AI Connected' to verify API connection.";
inline constexpr float kConnectionTestTemperature = 0.1f;

// The summary text, or the one key's chat failure, or INTERNAL_ERROR when no key of a pool works.
// A pool's run stops at the first failure without an HTTP answer.
std::expected<std::string, AppError> test_ai_keys(
    const AiConfig& config, const ChatTransport& transport = default_chat_transport());

// `test_ai_connection` {config}.
Reply test_ai_connection_command(const CommandContext& context);

}  // namespace tekamo
