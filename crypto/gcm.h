#pragma once
// The one AES-256-GCM of the program: the sealed fields, the sealed image files, the backup
// archive and the data protected for the user all go through these steps.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/bytes.h"
#include "crypto/vault_key.h"

namespace tekamo {

// AES-256-GCM nonce and tag sizes of every sealed value.
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using AesKeyBytes = std::span<const std::uint8_t, 32>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// A context keyed for one message; only allocation can fail with fixed sizes: an internal fault.
CipherContext new_gcm_context(AesKeyBytes key, const std::uint8_t* nonce, bool encrypt);
inline CipherContext new_gcm_context(const VaultKey& key, const std::uint8_t* nonce, bool encrypt) {
    return new_gcm_context(key.bytes(), nonce, encrypt);
}

// EVP counts in int, so long inputs go through in pieces; GCM streams, so the pieces join up.
// A null `out` feeds associated data.
bool cipher_update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in,
                   std::size_t size);

// One whole message: `ciphertext` (plain.size() bytes) and `tag` (kTagSize bytes) of `plain`
// under `aad`. False only on an internal fault.
bool gcm_seal(AesKeyBytes key, const std::uint8_t* nonce, ByteView aad, ByteView plain,
              std::uint8_t* ciphertext, std::uint8_t* tag);

// Opens one whole message into `plain` (ciphertext.size() bytes). False when the tag does not
// match (wrong key, other associated data, changed bytes); `plain` is then wiped.
bool gcm_open(AesKeyBytes key, const std::uint8_t* nonce, ByteView aad, ByteView ciphertext,
              const std::uint8_t* tag, std::uint8_t* plain);

}  // namespace tekamo
