#pragma once
// The one key derivation of the program: the vault and the backup archives both use it.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "store/vault_key.h"

namespace tekamo {

// Argon2id v0x13, 19456 KiB, 2 passes, 1 lane, 32 bytes, over the passphrase trimmed of Unicode
// white space at both ends. A failure answers
// "派生密钥失败：{reason}（盐长 {n} 字节，至少需要 8 字节，库文件可能已损坏）".
std::expected<VaultKey, std::string> derive_vault_key(std::string_view passphrase,
                                                      std::span<const std::uint8_t> salt);

}  // namespace tekamo
