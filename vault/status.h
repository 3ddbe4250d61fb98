#pragma once
// The vault status every vault command answers, and where the remembered key lives.
#include <filesystem>
#include <optional>
#include <string>

#include "store/sqlite.h"
#include "store/vault_key.h"

namespace tekamo {

std::filesystem::path device_key_path();
bool device_key_exists();

// Never fails: "enabled" from the vault rows, "unlocked" from the key holder, "remembered" from
// the presence of the device key file; no warning.
SecurityStatus read_security_status(Connection& connection);

// The note on image files still plain under a configured vault (left by a set-up cut short,
// written by another process, or failing to seal), or nothing; it looks at every file's first
// bytes, so only the status command asks for it.
std::optional<std::string> plain_images_warning(const SecurityStatus& status);

}  // namespace tekamo
