#pragma once
// The remembered key "device.key" in the application folder: the 32 key bytes as the platform's
// data protection for the current user returns them, nothing else in the file.
#include <expected>
#include <string>

#include "platform/platform.h"
#include "store/vault_key.h"

namespace tekamo {

// Protected through `platform`. Fails with protection_failure_text("密钥", cause) when the key
// cannot be protected, else with the file system's text.
std::expected<void, std::string> save_device_key(Platform* platform, const VaultKey& key);
// Every failure, a missing file included, is ignored.
void delete_device_key();

// Saves, or removes whatever a failed save left; true when the file now holds the key.
bool remember_device_key(Platform* platform, const VaultKey& key);

enum class DeviceKeyProblem { unreadable, not_unprotected, wrong_length };

// The remembered key as the start-up reads it (not yet checked against the verifier),
// unprotected through `platform`.
std::expected<VaultKey, DeviceKeyProblem> read_device_key(Platform* platform);

}  // namespace tekamo
