#pragma once
// The vault's operations: set-up, unlock, lock, passphrase change, removal and forgetting the
// remembered key. Each holds the database for its whole run, answers the vault status or the
// text the page shows, and leaves `locked` in step with the vault before it lets go.
#include <expected>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "store/app_state.h"
#include "store/vault_key.h"

namespace tekamo {

using VaultReply = std::expected<SecurityStatus, std::string>;

// `platform` protects a key to remember and reaches the sticky-note windows.
VaultReply encrypt_vault(AppState& state, Platform* platform, std::string_view passphrase,
                         bool remember);
VaultReply unlock_with_passphrase(AppState& state, Platform* platform, std::string_view passphrase,
                                  bool remember);
// Clears a pending sensitive copy and closes the sticky notes before it waits for the database.
VaultReply lock_vault(AppState& state, Platform* platform);
VaultReply rekey_vault(AppState& state, Platform* platform, std::string_view old_passphrase,
                       std::string_view new_passphrase, bool remember);
VaultReply decrypt_vault(AppState& state, std::string_view passphrase);
VaultReply forget_device(AppState& state);

}  // namespace tekamo
