#pragma once
// The settings page's two AI commands: the status (never a key, only its mask and count) and
// the update (a blank key keeps the stored one unless the page asks to clear it).
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/settings.h"
#include "ipc/dispatcher.h"
#include "store/app_error.h"
#include "store/app_state.h"
#include "store/sqlite.h"

namespace tekamo {

// The `AiConfig` argument under `key`: an object whose four texts are all required (other keys
// are ignored). Anything else throws the framework's invalid-argument text naming `key`.
AiConfig read_ai_config_arg(const Args& args, std::string_view command, std::string_view key);

// {"channel", "official_quota_limit", "official_quota_used", "byok_base_url", "byok_model",
// "has_byok_key", "byok_key_masked", "byok_key_count"}, in this order.
nlohmann::ordered_json ai_status(Connection& connection);

// "{n} 个 Key 轮询池 ({first} ~ {last})" for a pool, the one key masked, or "" for none.
std::string masked_key_pool(std::string_view key_text);

// Saves `config`; a blank key keeps the stored key row (sealed anew when it reads, untouched when
// it does not) unless `clear_key`.
std::expected<void, AppError> update_ai_config(Connection& connection, const AiConfig& config,
                                               bool clear_key);

// The settings page sends its form, not the saved settings; a blank key field (after trimming)
// takes the saved key text as loaded, when that is not blank. Nothing else saved is used.
AiConfig with_saved_key_if_blank(AiConfig form, const AiConfig& saved);
// The same with the saved settings read under the database lock, without the state gate (the
// page may list models and test keys while the vault is locked; a sealed key then reads blank).
std::expected<AiConfig, AppError> form_config_with_saved_key(AppState& state, AiConfig form);

Reply get_ai_status_command(const CommandContext& context);
Reply update_ai_config_command(const CommandContext& context);

}  // namespace tekamo
