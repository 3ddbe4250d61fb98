#pragma once
// The AI channel settings: four rows of table `settings`, read into one record. The key text may
// hold a pool of API keys; it is sealed under the vault key whenever one is held, and shown only
// masked.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/app_error.h"
#include "store/sqlite.h"

namespace tekamo {

inline constexpr std::string_view kAiChannelByok = "byok";
inline constexpr std::string_view kAiChannelOfficial = "official";
// The own endpoint's default: the provider whose model is the default model.
inline constexpr std::string_view kDefaultByokBaseUrl = "https://api.deepseek.com/v1";
inline constexpr std::string_view kDefaultByokModel = "deepseek-chat";

inline constexpr std::string_view kAiChannelRow = "ai_channel";
inline constexpr std::string_view kAiBaseUrlRow = "ai_byok_base_url";
inline constexpr std::string_view kAiKeyRow = "ai_byok_api_key";
inline constexpr std::string_view kAiModelRow = "ai_byok_model";

struct AiConfig {
    std::string channel{kAiChannelOfficial};  // "byok" or "official"
    std::string byok_base_url{kDefaultByokBaseUrl};
    std::string byok_api_key;  // plain, possibly several keys
    std::string byok_model{kDefaultByokModel};

    bool operator==(const AiConfig& other) const = default;
};

// What a read found besides the record: a key row that is there but did not read as a key
// (sealed while no vault key is held, sealed under another key, or not text at all). Such a row
// must never be overwritten by the empty key it reads as.
struct AiConfigRead {
    AiConfig config;
    bool key_row_unreadable = false;
};

// Never fails: every problem falls back to the defaults. The caller holds the database lock.
AiConfigRead read_ai_config(Connection& connection);
AiConfig load_ai_config(Connection& connection);

// Writes the four rows (channel, base URL, key, model) in that order, one upsert each and no
// transaction: the first failure stops, the rows before it stay. A non-blank key is sealed when
// a vault key is held. Fails with INTERNAL_ERROR "Failed to save AI config: " and SQLite's text.
std::expected<void, AppError> save_ai_config(Connection& connection, const AiConfig& config);
// The same, leaving the key row as it is stored.
std::expected<void, AppError> save_ai_config_keeping_key_row(Connection& connection,
                                                             const AiConfig& config);

// The keys of a key text: split at line feeds, carriage returns, commas and semicolons, each
// trimmed of white space, empty pieces dropped, order and duplicates kept.
std::vector<std::string> split_api_keys(std::string_view key_text);

// One key for display: trimmed, then common/mask.h's mask (its first and last four characters
// around eight bullets, eight bullets alone for eight characters or fewer); a blank key shows as
// the empty text.
std::string mask_key_for_display(std::string_view key);

// Trimmed; blank or "deepseek-flash" (any ASCII case) becomes "deepseek-chat".
std::string normalize_model(std::string_view model);

}  // namespace tekamo
