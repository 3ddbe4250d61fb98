/*
 * Copies the key in and, on destruction, wipes it with OPENSSL_cleanse, which the optimiser does
 * not drop as it may a plain memset.
 */
#include "crypto/vault_key.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace tekamo {

VaultKey::VaultKey(std::span<const std::uint8_t, kSize> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

VaultKey::~VaultKey() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

}  // namespace tekamo
