/*
 * Derives a 32-byte key from a passphrase and a salt with Argon2id, and turns a libargon2 error
 * into a message that includes the salt length.
 */
#include "vault/key_derivation.h"

#include <array>
#include <cctype>
#include <string>

#include <argon2.h>
#include <openssl/crypto.h>

#include "common/text.h"

namespace tekamo {

namespace {

// 19456 KiB is 19 MiB. Changing any of these three numbers gives another key for the same
// passphrase and salt, so data sealed earlier would no longer open.
constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kLanes = 1;

// libargon2 words its errors as sentences ("Salt is too short"); the message shows them in
// lower case, as a clause.
std::string argon2_reason(int code) {
    std::string reason = argon2_error_message(code);
    if (!reason.empty()) {
        // The cast to unsigned char matters because std::tolower is undefined for negative values.
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    }
    return reason;
}

}  // namespace

std::expected<VaultKey, std::string> derive_vault_key(std::string_view passphrase,
                                                      std::span<const std::uint8_t> salt) {
    // " abc " and "abc" therefore give the same key.
    const std::string_view password = trim(passphrase);
    std::array<std::uint8_t, VaultKey::kSize> out{};
    const int code =
        argon2_hash(kPasses, kMemoryKib, kLanes, password.data(), password.size(), salt.data(),
                    salt.size(), out.data(), out.size(), nullptr, 0, Argon2_id, ARGON2_VERSION_13);
    if (code != ARGON2_OK) {
        return std::unexpected("派生密钥失败：" + argon2_reason(code) + "（盐长 " +
                               std::to_string(salt.size()) +
                               " 字节，至少需要 8 字节，库文件可能已损坏）");
    }
    VaultKey key{std::span<const std::uint8_t, VaultKey::kSize>(out)};
    // The key object has its own bytes by now; OPENSSL_cleanse is used because a plain memset
    // before return could be optimised away.
    OPENSSL_cleanse(out.data(), out.size());
    return key;
}

}  // namespace tekamo
