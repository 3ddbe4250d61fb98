#pragma once
// The AES-256-GCM steps the sealed fields and the sealed image files share.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "store/vault_key.h"

namespace tekamo {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// A context keyed for one message; only allocation can fail with fixed sizes: an internal fault.
CipherContext new_gcm_context(const VaultKey& key, const std::uint8_t* nonce, bool encrypt);

// EVP counts in int, so long inputs go through in pieces; GCM streams, so the pieces join up.
// A null `out` feeds associated data.
bool cipher_update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in,
                   std::size_t size);

}  // namespace tekamo
