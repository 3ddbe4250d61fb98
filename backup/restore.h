#pragma once
// Restoring a backup archive: the key (the held vault key when the archive carries this vault's
// salt, else one derived from the typed passphrase), the whole archive (a regular file only)
// decrypted, unpacked and verified in a ".restore-<stamp>" folder of the data folder before
// anything live changes, then the swap-in, and the vault state that follows the restored data.
// A payload holds the database, the manifest and "images/<name>.png" entries, each once: an
// archive with any other entry, or with one twice, is refused.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "backup/payload.h"
#include "ipc/dispatcher.h"
#include "store/app_state.h"
#include "store/sqlite.h"
#include "store/vault_key.h"

namespace tekamo {

inline constexpr std::string_view kRestoreFolderPrefix = ".restore-";

// A restore that brought another vault key says so; the second part is added when a remembered
// key could not follow the restored vault and was forgotten.
inline constexpr std::string_view kVaultKeyFromBackupNotice =
    "已恢复备份：保险库口令现在是这份备份的口令";
inline constexpr std::string_view kRememberedKeyForgottenNotice =
    "；这台设备记住的口令已忘记，下次启动请输入这份备份的口令";
// A backup made without a vault, restored over one, leaves the notebook unencrypted.
inline constexpr std::string_view kVaultRemovedByRestoreNotice =
    "已恢复备份：这份备份没有开本地加密，库里的内容现在不再加密；可以在设置的“本地加密”里重新设置口"
    "令";

struct RestoreResult {
    std::int64_t items = 0;
    std::int64_t images = 0;
    std::string created_at;
    std::string old_kept_at;  // the pre-restore copy of the database
    // Set when the restore changed the vault key (see kVaultKeyFromBackupNotice) or removed the
    // vault (kVaultRemovedByRestoreNotice).
    std::optional<std::string> notice;
};

// Compact JSON, keys items, images, created_at, old_kept_at, notice (text or null).
std::string serialize_restore_result(const RestoreResult& result);

// The manifest as a restore reads it: format, app, created_at, images, from_encrypted and note
// required, the other fields defaulted, unknown keys ignored; none when it is not such an
// object, a value has the wrong type, or a key comes twice.
std::optional<Manifest> parse_manifest(std::string_view json);

// An image entry's name after "images/": a plain file name that stays in the folder.
bool is_plain_image_name(std::string_view name);

// Unpacks and verifies the archive, then swaps it in; never touches the vault state.
std::expected<RestoreResult, std::string> restore_payload(
    Connection& live, const std::filesystem::path& images_folder,
    const std::filesystem::path& archive, const VaultKey& key);

// `platform` protects a remembered key that follows the restored vault.
std::expected<RestoreResult, std::string> backup_restore(AppState& state, Platform* platform,
                                                         const std::string& path,
                                                         const std::optional<std::string>& pass);

Reply backup_restore_command(const CommandContext& context);

}  // namespace tekamo
