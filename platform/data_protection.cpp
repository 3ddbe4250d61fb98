#include "platform/data_protection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>

#include "common/random.h"

namespace tekamo {

namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kOverhead = 1 + kNonceSize + kTagSize;
// What is protected is small (tokens, keys); EVP counts in int.
constexpr std::size_t kMaxPlainSize = 16u << 20;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext gcm_context(const WrappingKey& key, const std::uint8_t* nonce, bool encrypt) {
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), nonce,
                                 encrypt ? 1 : 0) != 1) {
        ctx.reset();
    }
    return ctx;
}

}  // namespace

WrappingKey::WrappingKey(std::span<const std::uint8_t, kSize> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

WrappingKey::~WrappingKey() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

WrappingKey WrappingKey::generate() {
    WrappingKey key;
    fill_random(key.bytes_);
    return key;
}

ProtectedBytes seal_with_wrapping_key(const WrappingKey& key, std::span<const std::uint8_t> plain) {
    if (plain.size() > kMaxPlainSize) {
        return std::unexpected(std::string("too much data to protect"));
    }
    std::vector<std::uint8_t> sealed(kOverhead + plain.size());
    sealed[0] = kVersion;
    std::uint8_t* nonce = sealed.data() + 1;
    std::uint8_t* ciphertext = nonce + kNonceSize;
    std::uint8_t* tag = ciphertext + plain.size();
    fill_random(std::span(nonce, kNonceSize));
    CipherContext ctx = gcm_context(key, nonce, true);
    int written = 0;
    int final_size = 0;
    const bool sealed_ok =
        ctx && EVP_CipherUpdate(ctx.get(), nullptr, &written, sealed.data(), 1) == 1 &&
        EVP_CipherUpdate(ctx.get(), ciphertext, &written, plain.data(),
                         static_cast<int>(plain.size())) == 1 &&
        EVP_CipherFinal_ex(ctx.get(), ciphertext + written, &final_size) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
    if (!sealed_ok) {
        return std::unexpected(std::string("AES-256-GCM encryption failed"));
    }
    return sealed;
}

ProtectedBytes open_with_wrapping_key(const WrappingKey& key,
                                      std::span<const std::uint8_t> sealed) {
    if (sealed.size() < kOverhead || sealed.size() - kOverhead > kMaxPlainSize) {
        return std::unexpected(std::string("the protected data is damaged"));
    }
    if (sealed[0] != kVersion) {
        return std::unexpected(std::string("the protected data has an unknown version"));
    }
    const std::uint8_t* nonce = sealed.data() + 1;
    const std::uint8_t* ciphertext = nonce + kNonceSize;
    const std::size_t text_size = sealed.size() - kOverhead;
    std::array<std::uint8_t, kTagSize> tag{};
    std::copy_n(ciphertext + text_size, kTagSize, tag.begin());
    std::vector<std::uint8_t> plain(text_size);
    CipherContext ctx = gcm_context(key, nonce, false);
    int written = 0;
    int final_size = 0;
    const bool opened = ctx &&
                        EVP_CipherUpdate(ctx.get(), nullptr, &written, sealed.data(), 1) == 1 &&
                        EVP_CipherUpdate(ctx.get(), plain.data(), &written, ciphertext,
                                         static_cast<int>(text_size)) == 1 &&
                        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG,
                                            static_cast<int>(kTagSize), tag.data()) == 1 &&
                        EVP_CipherFinal_ex(ctx.get(), plain.data() + written, &final_size) == 1;
    if (!opened) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::unexpected(
            std::string("the protected data was sealed under another key or was changed"));
    }
    return plain;
}

DataProtector protector_over(WrappingKeyStore store) {
    struct Shared {
        WrappingKeyStore store;
        std::mutex key_making;
    };
    auto shared = std::make_shared<Shared>();
    shared->store = std::move(store);
    DataProtector protector;
    protector.protect = [shared](std::span<const std::uint8_t> plain) -> ProtectedBytes {
        std::lock_guard lock(shared->key_making);
        std::expected<std::optional<WrappingKey>, std::string> key = shared->store.load();
        if (!key) {
            return std::unexpected(std::move(key.error()));
        }
        if (!*key) {
            WrappingKey made = WrappingKey::generate();
            if (std::expected<void, std::string> saved = shared->store.save(made); !saved) {
                return std::unexpected(std::move(saved.error()));
            }
            key->emplace(made);
        }
        return seal_with_wrapping_key(**key, plain);
    };
    protector.unprotect = [shared](std::span<const std::uint8_t> sealed) -> ProtectedBytes {
        std::expected<std::optional<WrappingKey>, std::string> key = shared->store.load();
        if (!key) {
            return std::unexpected(std::move(key.error()));
        }
        if (!*key) {
            return std::unexpected(std::string("this user has no wrapping key"));
        }
        return open_with_wrapping_key(**key, sealed);
    };
    return protector;
}

DataProtector unavailable_protector(std::string reason) {
    auto refuse = [reason = std::move(reason)](std::span<const std::uint8_t>) -> ProtectedBytes {
        return std::unexpected(reason);
    };
    return DataProtector{refuse, refuse};
}

DataProtector process_memory_protector() {
    struct Held {
        std::mutex mutex;
        std::optional<WrappingKey> key;
    };
    auto held = std::make_shared<Held>();
    WrappingKeyStore store;
    store.load = [held]() -> std::expected<std::optional<WrappingKey>, std::string> {
        std::lock_guard lock(held->mutex);
        return held->key;
    };
    store.save = [held](const WrappingKey& key) -> std::expected<void, std::string> {
        std::lock_guard lock(held->mutex);
        held->key = key;
        return {};
    };
    return protector_over(std::move(store));
}

}  // namespace tekamo
