/*
 * Seals text fields into prefixed Base64 and opens them again. seal_field lays nonce, ciphertext
 * and tag out in one buffer, and unseal_value takes that layout apart after checking prefix and
 * size. unseal_field puts a pass-through for plain values in front of it. FieldOpener follows the
 * same steps as unseal_value, but keeps one keyed context between calls and writes into the
 * caller's memory. The associated data given on opening must equal that given on sealing, except
 * for the older prefix, where it is ignored.
 */
#include "crypto/sealed_field.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "common/base64.h"
#include "common/hash.h"
#include "common/panic.h"
#include "common/random.h"
#include "common/text.h"

namespace tekamo {
namespace {

const std::uint8_t* byte_data(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Decrypts nonce | ciphertext | tag. A refused plaintext is wiped before it is dropped.
std::expected<std::string, SealError> open_sealed_bytes(const VaultKey& key, std::string_view aad,
                                                        std::vector<std::uint8_t>& sealed) {
    // The caller has checked for at least 28 bytes; with fewer, this subtraction would wrap.
    const std::size_t text_size = sealed.size() - kNonceSize - kTagSize;
    const ByteView ciphertext(sealed.data() + kNonceSize, text_size);
    std::string plaintext(text_size, '\0');
    auto* out = reinterpret_cast<std::uint8_t*>(plaintext.data());
    if (!gcm_open(key.bytes(), sealed.data(), as_bytes(aad), ciphertext,
                  sealed.data() + kNonceSize + text_size, out)) {
        return std::unexpected(SealError::AuthFailed);
    }
    if (!is_valid_utf8(plaintext)) {
        // gcm_open wipes only what it refuses itself. Here the tag matched, so the decrypted text
        // is still in the string.
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        return std::unexpected(SealError::InvalidUtf8);
    }
    return plaintext;
}

}  // namespace

std::string_view seal_error_text(SealError error) {
    switch (error) {
        case SealError::NotSealed:
            return "not_sealed";
        case SealError::InvalidBase64:
            return "invalid_base64";
        case SealError::AuthFailed:
            return "auth_failed";
        case SealError::InvalidUtf8:
            return "invalid_utf8";
    }
    // Reached only by a value outside the enumerators, such as one cast from a number.
    return "auth_failed";
}

// Item 7 and column "title" give "items:7:title". Stored values open only under the same bytes, so
// the format must not change.
std::string item_field_aad(std::int64_t item_id, std::string_view column) {
    return "items:" + std::to_string(item_id) + ":" + std::string(column);
}

std::string settings_aad(std::string_view key) {
    return "settings:" + std::string(key);
}

// Looks at the prefix alone; whether the body decodes and opens is found out in unseal_value.
bool has_seal_prefix(std::string_view stored) {
    return stored.starts_with(kSealPrefixV2) || stored.starts_with(kSealPrefixV1);
}

std::string seal_field(const VaultKey& key, std::string_view aad, std::string_view plaintext) {
    // One buffer holds nonce, ciphertext and tag in stored order. A 5-byte text takes 12 + 5 + 16
    // = 33 bytes, which become 44 Base64 characters behind the 7 of the prefix.
    std::vector<std::uint8_t> sealed(kNonceSize + plaintext.size() + kTagSize);
    fill_random(std::span(sealed.data(), kNonceSize));

    std::uint8_t* ciphertext = sealed.data() + kNonceSize;
    const bool done = gcm_seal(key.bytes(), sealed.data(), as_bytes(aad), as_bytes(plaintext),
                               ciphertext, ciphertext + plaintext.size());
    if (!done) {
        panic("AES-256-GCM sealing failed");
    }
    return std::string(kSealPrefixV2) + base64_encode(sealed);
}

std::expected<std::string, SealError> unseal_value(const VaultKey& key, std::string_view aad,
                                                   std::string_view stored) {
    if (stored.starts_with(kSealPrefixV1)) {
        aad = {};  // the older form was sealed without associated data
    } else if (!stored.starts_with(kSealPrefixV2)) {
        return std::unexpected(SealError::NotSealed);
    }
    // Both prefixes are 7 characters long, so the length of the newer one also strips the older.
    auto sealed = base64_decode(stored.substr(kSealPrefixV2.size()));
    // Exactly 28 bytes is allowed: that is the sealed form of an empty text.
    if (!sealed || sealed->size() < kNonceSize + kTagSize) {
        return std::unexpected(SealError::InvalidBase64);
    }
    return open_sealed_bytes(key, aad, *sealed);
}

std::expected<std::string, SealError> unseal_field(const VaultKey& key, std::string_view aad,
                                                   std::string_view stored) {
    if (!has_seal_prefix(stored)) {
        return std::string(stored);
    }
    return unseal_value(key, aad, stored);
}

struct FieldOpener::Cipher {
    CipherContext context{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
};

// The key is set here without a nonce, so the key schedule is computed once; open() supplies a
// nonce for each value.
FieldOpener::FieldOpener(const VaultKey& key) : cipher_(std::make_unique<Cipher>()) {
    if (!cipher_->context || EVP_CipherInit_ex(cipher_->context.get(), EVP_aes_256_gcm(), nullptr,
                                               key.bytes().data(), nullptr, 0) != 1) {
        panic("AES-256-GCM context could not be set up");
    }
}

// The moves and the destructor are defaulted here because unique_ptr needs the complete Cipher to
// delete it. A moved-from opener has no cipher left, so it may only be assigned to or destroyed.
FieldOpener::FieldOpener(FieldOpener&&) noexcept = default;
FieldOpener& FieldOpener::operator=(FieldOpener&&) noexcept = default;
FieldOpener::~FieldOpener() = default;

// Each call changes the shared context, so one opener must not be used by two threads at once.
std::expected<std::size_t, SealError> FieldOpener::open(std::string_view aad,
                                                        std::string_view stored,
                                                        std::span<char> out) {
    if (stored.starts_with(kSealPrefixV1)) {
        aad = {};
    } else if (!stored.starts_with(kSealPrefixV2)) {
        return std::unexpected(SealError::NotSealed);
    }
    auto sealed = base64_decode(stored.substr(kSealPrefixV2.size()));
    if (!sealed || sealed->size() < kNonceSize + kTagSize) {
        return std::unexpected(SealError::InvalidBase64);
    }
    const std::size_t text_size = sealed->size() - kNonceSize - kTagSize;
    // A buffer too small for the text is refused before anything is written to it, under the same
    // code as a failed tag.
    if (out.size() < text_size) {
        return std::unexpected(SealError::AuthFailed);
    }
    EVP_CIPHER_CTX* ctx = cipher_->context.get();
    auto* plain = reinterpret_cast<std::uint8_t*>(out.data());
    int final_size = 0;
    // Only the nonce is set anew: the key schedule stays.
    const bool opened = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, sealed->data(), 0) == 1 &&
                        cipher_update(ctx, nullptr, byte_data(aad), aad.size()) &&
                        cipher_update(ctx, plain, sealed->data() + kNonceSize, text_size) &&
                        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                            sealed->data() + kNonceSize + text_size) == 1 &&
                        EVP_CipherFinal_ex(ctx, plain + text_size, &final_size) == 1;
    if (!opened) {
        // Wipes only the bytes this value could have filled; the rest of `out` keeps what it held.
        OPENSSL_cleanse(out.data(), text_size);
        return std::unexpected(SealError::AuthFailed);
    }
    if (!is_valid_utf8(std::string_view(out.data(), text_size))) {
        OPENSSL_cleanse(out.data(), text_size);
        return std::unexpected(SealError::InvalidUtf8);
    }
    // The length is the only mark of where the text ends, as no terminating zero is written.
    return text_size;
}

// No key or salt goes in, so equal texts give equal hashes.
std::string content_hash(std::string_view text) {
    return to_hex(sha256(text));
}

std::string salt_fingerprint(std::span<const std::uint8_t> salt) {
    // The salt is only viewed as characters to suit sha256; zero bytes count too, since the size
    // is passed along.
    return to_hex(
        sha256(std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size())));
}

}  // namespace tekamo
