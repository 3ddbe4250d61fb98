#pragma once
// The settings page's model listing: the ids the own endpoint's "/models" answer names, asked
// with the first key of the form's key text, once, through the cached AI client. The answer is
// never an empty list: a listing without usable ids is a failure.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/chat.h"
#include "ai/settings.h"
#include "ipc/dispatcher.h"
#include "store/app_error.h"

namespace tekamo {

// Model lists run to a few hundred kilobytes; a service sending more is refused.
inline constexpr std::size_t kMaxModelListBytes = 16u << 20;
// How much of an error body a failure shows.
inline constexpr std::size_t kModelErrorBodyChars = 180;

// The listing URL of a base URL: trimmed (the default base when blank), trailing "/" and one
// "/chat/completions" dropped, then "/models" appended unless already there.
std::string models_url(std::string_view base_url);

// Appends the trimmed candidate unless it is blank or already listed (compared byte for byte).
void push_unique_model(std::vector<std::string>& ids, std::string_view candidate);

// The ids of a listing, in the order found: `data` (texts, or objects with a text `id`), else
// `models` (texts, or objects with `id`, or with `name` when they have no `id`).
std::vector<std::string> collect_model_ids(const nlohmann::json& listing);

// The sorted ids (byte order) or INTERNAL_ERROR. `transport.client` is the client; one send.
std::expected<std::vector<std::string>, AppError> fetch_model_list(
    const AiConfig& config, const ChatTransport& transport = default_chat_transport());

// `fetch_ai_models` {config}.
Reply fetch_ai_models_command(const CommandContext& context);

}  // namespace tekamo
