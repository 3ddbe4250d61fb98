/*
 * Keeps the vault key on disk between runs, passed through the platform's data protection. Saving
 * protects the key bytes and writes them to a private file; reading reverses this and accepts only
 * a result of exactly the key's length. remember_device_key ties saving and deleting together.
 */
#include "vault/device_key.h"

#include <filesystem>
#include <vector>

#include <openssl/crypto.h>

#include "common/file_io.h"
#include "platform/data_protection.h"
#include "platform/platform.h"
#include "vault/status.h"

namespace tekamo {

namespace {
// A protected key is a few dozen bytes; anything far larger is not ours.
constexpr std::size_t kMaxDeviceKeyFile = 64 * 1024;
}  // namespace

std::expected<void, std::string> save_device_key(Platform* platform, const VaultKey& key) {
    if (platform == nullptr || !platform->protect_data) {
        return std::unexpected(protection_failure_text("密钥", kNoDataProtection));
    }
    auto protected_bytes = platform->protect_data(key.bytes());
    if (!protected_bytes) {
        return std::unexpected(protection_failure_text("密钥", protected_bytes.error()));
    }
    // An empty result counts as a failure, so a file without a key in it is not written over a
    // good one.
    if (protected_bytes->empty()) {
        return std::unexpected(protection_failure_text("密钥", kEmptyProtection));
    }
    const std::filesystem::path path = device_key_path();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
        return std::unexpected(ec.message());
    }
    return write_private_file(path, *protected_bytes);
}

void delete_device_key() {
    std::error_code ignored;
    std::filesystem::remove(device_key_path(), ignored);
}

bool remember_device_key(Platform* platform, const VaultKey& key) {
    if (save_device_key(platform, key)) {
        return true;
    }
    // Otherwise a file holding an earlier key could outlive the failed save and be read at the
    // next start.
    delete_device_key();
    return false;
}

std::expected<VaultKey, DeviceKeyProblem> read_device_key(Platform* platform) {
    auto content = read_regular_file(device_key_path(), kMaxDeviceKeyFile);
    if (!content) {
        return std::unexpected(DeviceKeyProblem::unreadable);
    }
    if (platform == nullptr || !platform->unprotect_data) {
        return std::unexpected(DeviceKeyProblem::not_unprotected);
    }
    auto plain = platform->unprotect_data(*content);
    if (!plain) {
        return std::unexpected(DeviceKeyProblem::not_unprotected);
    }
    // The fixed-size span below requires exactly kSize bytes, so the length is settled before it
    // is built.
    if (plain->size() != VaultKey::kSize) {
        OPENSSL_cleanse(plain->data(), plain->size());
        return std::unexpected(DeviceKeyProblem::wrong_length);
    }
    VaultKey key{std::span<const std::uint8_t, VaultKey::kSize>(plain->data(), VaultKey::kSize)};
    // Freeing the buffer would leave the key bytes in memory, so they are overwritten first, as on
    // the wrong-length path.
    OPENSSL_cleanse(plain->data(), plain->size());
    return key;
}

}  // namespace tekamo
