/*
 * Seals small secrets into versioned AES-256-GCM blobs, opens them again, and wraps that pair in
 * closures that find the key by themselves. protector_over asks its store for the key on each call
 * and keeps no copy between calls; on the protecting side a missing key is made and saved before
 * anything is sealed with it. process_memory_protector is the same machinery over a store that
 * lives in memory.
 */
#include "platform/data_protection.h"

#include <openssl/crypto.h>

#include <memory>
#include <mutex>

#include "common/random.h"
#include "crypto/gcm.h"

namespace tekamo {

namespace {

constexpr std::uint8_t kVersion = 1;
// 29 bytes with the 12-byte nonce and 16-byte tag: the size of a blob sealed from empty input, and
// the least that opening accepts.
constexpr std::size_t kOverhead = 1 + kNonceSize + kTagSize;
// What is protected is small (tokens, keys).
constexpr std::size_t kMaxPlainSize = 16u << 20;

}  // namespace

WrappingKey::WrappingKey(std::span<const std::uint8_t, kSize> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

// A plain memset on memory about to die may be optimised away; OPENSSL_cleanse is made not to be.
// Each copy of a key wipes its own bytes.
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
    // Five plain bytes give a 34-byte blob: version at 0, nonce at 1 to 12, ciphertext at 13 to
    // 17, tag at 18 to 33.
    std::uint8_t* tag = ciphertext + plain.size();
    // Drawn anew for each blob, because GCM loses its protection when a nonce repeats under one
    // key.
    fill_random(std::span(nonce, kNonceSize));
    // The version byte is the associated data.
    if (!gcm_seal(key.bytes(), nonce, std::span(sealed.data(), 1), plain, ciphertext, tag)) {
        return std::unexpected(std::string("AES-256-GCM encryption failed"));
    }
    return sealed;
}

ProtectedBytes open_with_wrapping_key(const WrappingKey& key,
                                      std::span<const std::uint8_t> sealed) {
    // The first test also keeps the subtraction from wrapping around on a short blob.
    if (sealed.size() < kOverhead || sealed.size() - kOverhead > kMaxPlainSize) {
        return std::unexpected(std::string("the protected data is damaged"));
    }
    if (sealed[0] != kVersion) {
        return std::unexpected(std::string("the protected data has an unknown version"));
    }
    const std::uint8_t* nonce = sealed.data() + 1;
    const std::uint8_t* ciphertext = nonce + kNonceSize;
    const std::size_t text_size = sealed.size() - kOverhead;
    std::vector<std::uint8_t> plain(text_size);
    if (!gcm_open(key.bytes(), nonce, sealed.first(1), std::span(ciphertext, text_size),
                  ciphertext + text_size, plain.data())) {
        return std::unexpected(
            std::string("the protected data was sealed under another key or was changed"));
    }
    return plain;
}

DataProtector protector_over(WrappingKeyStore store) {
    // Held by shared_ptr because std::function copies its closures and a mutex cannot be copied;
    // copies of the protector still share one store and one lock.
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
            // Saved before use: if saving fails, no blob is handed out under a key that was not
            // stored.
            if (std::expected<void, std::string> saved = shared->store.save(made); !saved) {
                return std::unexpected(std::move(saved.error()));
            }
            key->emplace(made);
        }
        return seal_with_wrapping_key(**key, plain);
    };
    // Takes no lock, since it never makes a key. Its load can therefore overlap a save in
    // `protect`, and the store has to bear that, as Held does with its own mutex.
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
        // A copy of the key, or none before the first save, which is what makes `protect` create
        // one.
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
