#pragma once
// Sealed text fields: AES-256-GCM under the vault key, bound by associated data to where the
// value is stored. A stored text is "enc:v2:" (or the older, read-only "enc:v1:") followed by
// standard Base64 of nonce (12 bytes), ciphertext and tag (16 bytes); anything else is plain.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "crypto/gcm.h"
#include "crypto/vault_key.h"

namespace tekamo {

inline constexpr std::string_view kSealPrefixV2 = "enc:v2:";
inline constexpr std::string_view kSealPrefixV1 = "enc:v1:";  // no associated data; read only

// Why a stored value did not open. The numbers are fixed.
enum class SealError {
    NotSealed = 0,      // neither prefix
    InvalidBase64 = 1,  // body not canonical Base64, or shorter than nonce and tag
    AuthFailed = 2,     // wrong key, wrong associated data, damaged bytes, or no key held
    InvalidUtf8 = 3,    // the opened bytes are not UTF-8
};

// "not_sealed", "invalid_base64", "auth_failed" or "invalid_utf8".
std::string_view seal_error_text(SealError error);

// Associated data "items:<id>:<column>" and "settings:<key>".
std::string item_field_aad(std::int64_t item_id, std::string_view column);
std::string settings_aad(std::string_view key);

// True when the text carries one of the two seal prefixes (byte-exact, case-sensitive).
bool has_seal_prefix(std::string_view stored);

// Always "enc:v2:" with a fresh nonce; only a failing random generator stops it (fatally).
std::string seal_field(const VaultKey& key, std::string_view aad, std::string_view plaintext);

// Opens a sealed value; a plain value is NotSealed.
std::expected<std::string, SealError> unseal_value(const VaultKey& key, std::string_view aad,
                                                   std::string_view stored);

// Opens a sealed value; a plain value (and "") comes back unchanged.
std::expected<std::string, SealError> unseal_field(const VaultKey& key, std::string_view aad,
                                                   std::string_view stored);

// Opens many sealed values under one key, setting the cipher up once, into memory the caller
// provides (so the opened text lands only where the caller wants it, e.g. locked memory).
class FieldOpener {
  public:
    explicit FieldOpener(const VaultKey& key);
    FieldOpener(FieldOpener&&) noexcept;
    FieldOpener& operator=(FieldOpener&&) noexcept;
    ~FieldOpener();

    // Opens a sealed value into `out`, which must hold stored.size() bytes (an opened text is
    // always shorter than its sealed form); answers the opened length. A plain value is
    // NotSealed. A refused text is wiped from `out`.
    std::expected<std::size_t, SealError> open(std::string_view aad, std::string_view stored,
                                               std::span<char> out);

  private:
    struct Cipher;
    std::unique_ptr<Cipher> cipher_;
};

// SHA-256 as 64 lower-case hex digits.
std::string content_hash(std::string_view text);
std::string salt_fingerprint(std::span<const std::uint8_t> salt);

}  // namespace tekamo
