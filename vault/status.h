#pragma once
// The vault status every vault command answers, and where the remembered key lives.
#include <filesystem>

#include "store/sqlite.h"
#include "store/vault_key.h"

namespace tekamo {

std::filesystem::path device_key_path();
bool device_key_exists();

// Never fails: "enabled" from the vault rows, "unlocked" from the key holder, "remembered" from
// the presence of the device key file; no warning.
SecurityStatus read_security_status(Connection& connection);

}  // namespace tekamo
