#pragma once
// The encrypted backup archive (".tkmbak"): a 28-byte header ("TKMBAK", version, reserved byte,
// the 16-byte Argon2id salt, the block size), AES-256-GCM blocks of at most 1 MiB of plaintext
// (12-byte nonce, 32-bit length, ciphertext and tag), and in version 2 a 24-byte trailer
// ("TKMEOF", version, reserved byte, block count, plaintext size). All integers little-endian.
// Each block is bound to its file's first 8 header bytes, the salt and its own position.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "store/vault_key.h"

namespace tekamo {

inline constexpr std::size_t kBackupSaltSize = 16;
inline constexpr std::uint32_t kBackupBlockSize = 1024 * 1024;
inline constexpr std::uint32_t kBackupMaxBlockSize = 64 * 1024 * 1024;
inline constexpr std::size_t kArchiveHeaderSize = 28;
inline constexpr std::size_t kArchiveTrailerSize = 24;

using BackupSalt = std::array<std::uint8_t, kBackupSaltSize>;
using HeaderTag = std::array<std::uint8_t, 8>;

struct EncryptedArchive {
    std::uint64_t bytes = 0;
    std::uint64_t blocks = 0;
};

// Writes a version 2 archive of the payload file (created or truncated 0600, forced to the
// disk); the archive's size and block count, or the failure's text.
std::expected<EncryptedArchive, std::string> encrypt_backup_stream(
    const std::filesystem::path& payload, const std::filesystem::path& archive, const VaultKey& key,
    const BackupSalt& salt);
// The same from a payload already open (read from its start).
std::expected<EncryptedArchive, std::string> encrypt_backup_stream(
    int payload, const std::filesystem::path& archive, const VaultKey& key, const BackupSalt& salt);

// Verifies and decrypts a version 1 or 2 archive (a regular file; a link is followed, as to any
// file the user names) into `output`, which is created only once the header passed its tests;
// the number of blocks, or the failure's text. On failure `output` may hold part of the
// plaintext: the caller removes it.
std::expected<std::uint64_t, std::string> decrypt_backup_stream(
    const std::filesystem::path& archive, const std::filesystem::path& output, const VaultKey& key);
// The same into a file the caller opened, written from where it stands.
std::expected<std::uint64_t, std::string> decrypt_backup_stream(
    const std::filesystem::path& archive, int output, const VaultKey& key);

// The associated data of block `index`: the 8 header bytes, the salt, the index (u64 LE).
std::array<std::uint8_t, 32> block_aad(const HeaderTag& header, const BackupSalt& salt,
                                       std::uint64_t index);

// 16 bytes from the system's generator; a generator that fails ends the process.
BackupSalt random_salt();

// The vault's Argon2id derivation (the same passphrase and salt open a vault and its backups).
std::expected<VaultKey, std::string> derive_backup_key(std::string_view passphrase,
                                                       std::span<const std::uint8_t> salt);

// "读不到加密盐": the vault salt could not be read or decoded.
std::string salt_missing_error();

}  // namespace tekamo
