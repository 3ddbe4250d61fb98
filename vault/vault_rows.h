#pragma once
// The three vault rows of the settings table, the verifier check and the `locked` rule that every
// vault operation applies before it lets go of the database.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/app_state.h"
#include "store/sqlite.h"
#include "store/vault_key.h"

namespace tekamo {

// Sealed into `enc_verifier`; only its 13 bytes after opening prove a key.
inline constexpr std::string_view kVerifierMarker = "TEKAMO-VAULT1";
static_assert(kVerifierMarker.size() == 13);

inline constexpr std::string_view kVerifierAad = "settings:enc_verifier";
inline constexpr std::string_view kAiKeyAad = "settings:ai_byok_api_key";
// The `items` columns the vault seals, in the order the passes read them.
inline constexpr std::array<std::string_view, 5> kSealedItemColumns{"title", "content", "meta",
                                                                    "tags", "note"};

// The vault is configured and its key is not held: the commands that need data are refused.
inline constexpr std::string_view kLockedText = "LOCKED: 已锁定，请先输入口令解锁";
inline constexpr std::string_view kNoVaultText = "这个库没有设过口令";
inline constexpr std::string_view kNoVerifierText = "口令校验信息缺失";

// True when the stored verifier (either seal version) opens under `key` to the marker.
bool verify_vault_key(const VaultKey& key, std::string_view stored_verifier);
// The marker sealed under `key`, for `enc_verifier`.
std::string seal_verifier(const VaultKey& key);

// The decoded `enc_salt`, or nothing when it is missing or not canonical Base64.
std::optional<std::vector<std::uint8_t>> read_enc_salt(Connection& connection);

// Upsert of one settings row.
DbResult<> write_setting(Connection& connection, std::string_view key, std::string_view value);
// Failure ignored.
void delete_setting(Connection& connection, std::string_view key);

// 16 bytes from the system generator, or the text the command answers.
std::expected<std::vector<std::uint8_t>, std::string> draw_salt();

// The passphrase length rule: code points of the trimmed text.
std::size_t passphrase_length(std::string_view passphrase);

// `locked` = configured and no key held; computed while the caller still holds the database.
void apply_locked_rule(AppState& state, Connection& connection);

// Applies the rule when the scope ends, whichever way it ends.
class LockedRuleOnExit {
  public:
    LockedRuleOnExit(AppState& state, Connection& connection)
        : state_(state), connection_(connection) {}
    ~LockedRuleOnExit() { apply_locked_rule(state_, connection_); }
    LockedRuleOnExit(const LockedRuleOnExit&) = delete;
    LockedRuleOnExit& operator=(const LockedRuleOnExit&) = delete;

  private:
    AppState& state_;
    Connection& connection_;
};

// Puts back the key state found at construction unless kept: an operation that ends early, by a
// failure or an exception, leaves the holder as it was.
class KeyStateRestore {
  public:
    KeyStateRestore() : previous_(current_vault_key()), previous_salt_(held_key_vault_salt()) {}
    ~KeyStateRestore();
    KeyStateRestore(const KeyStateRestore&) = delete;
    KeyStateRestore& operator=(const KeyStateRestore&) = delete;
    void keep() { kept_ = true; }

  private:
    std::optional<VaultKey> previous_;
    std::optional<std::vector<std::uint8_t>> previous_salt_;
    bool kept_ = false;
};

}  // namespace tekamo
