#pragma once
// One verified backup archive from the live database and the images folder, and the local
// backup folder: its archives newest first, and the pruning of the oldest. The caller holds the
// database lock for the whole of a backup and its pruning.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/archive.h"
#include "store/sqlite.h"
#include "store/vault_key.h"

namespace tekamo {

inline constexpr const char* kArchivePrefix = "塔卡墨-";
inline constexpr const char* kArchiveExtension = "tkmbak";
inline constexpr const char* kWorkFolderPrefix = ".work-";

struct BackupInfo {
    std::string path;
    std::string name;
    std::uint64_t bytes = 0;
    std::string created_at;
    std::int64_t items = 0;
    std::int64_t images = 0;
    bool from_encrypted = false;
    std::int64_t links_skipped = 0;  // "*.png" links in the images folder, never packed
};

struct BackupEntry {
    std::string path;
    std::string name;
    std::uint64_t bytes = 0;
    std::string created_at;  // last modified, local RFC 3339
};

// Keys path, name, bytes, created_at, items, images, from_encrypted in this order, then
// links_skipped when links were left out; serialized as compact JSON.
nlohmann::ordered_json backup_info_json(const BackupInfo& info);
std::string serialize_backup_info(const BackupInfo& info);
// {path, name, bytes, created_at} in this order.
nlohmann::ordered_json backup_entry_json(const BackupEntry& entry);

// Snapshot, counts and image check, payload, archive, self-check by decryption; the archive is
// written inside the run's work folder (0700) and takes its "塔卡墨-<stamp>.tkmbak" name in the
// backup folder only once the self-check passed, so a failed run leaves no archive. The plain
// payload and the decrypted probe are nameless files and the snapshot loses its name as soon as
// SQLite has written it, so a kill leaves no plain copy behind but, at worst, a snapshot being
// written; work folders of earlier runs that died are removed first (and at start-up).
std::expected<BackupInfo, std::string> write_backup_archive(
    Connection& connection, const std::filesystem::path& images_folder,
    const std::string& backup_folder, const VaultKey& key, const BackupSalt& salt,
    bool from_encrypted);

// Files whose extension is exactly "tkmbak" (links followed), sorted by name, newest first; an
// unreadable folder gives an empty list.
std::vector<BackupEntry> list_local_backups(const std::filesystem::path& folder);
// True for "塔卡墨-" + a stamp "YYYYMMDD-HHMMSS..." + ".tkmbak": only these are ever pruned.
bool is_stamped_archive_name(std::string_view name);
// True when the folder entry itself (a link is not followed) belongs to this process's user.
bool owned_by_this_user(const std::filesystem::path& path);
// Deletes this user's stamped archives after the newest `keep`; 0 keeps every archive. The
// archive just written (`written_name`) is always one of those kept. A shared folder may hold
// other users' files, and a copy from a machine whose clock ran ahead is named after the new
// archive: neither kind is counted or deleted, so they cannot push this user's archives out.
void prune_local_backups(const std::filesystem::path& folder, std::int64_t keep,
                         std::string_view written_name);

// The names image items (those in the recycle bin too) refer to under "file" and "thumb";
// sealed metadata is opened with `key` only when `from_encrypted`.
std::expected<std::set<std::string>, std::string> referenced_image_files(Connection& connection,
                                                                         const VaultKey& key,
                                                                         bool from_encrypted);
struct PngFiles {
    std::vector<std::filesystem::path> paths;  // ascending byte order
    std::int64_t links_skipped = 0;
};
// The regular files named "*.png" in the folder; links of that name are counted, never followed.
std::expected<PngFiles, std::string> list_png_names(const std::filesystem::path& images_folder);
std::vector<std::string> missing_image_names(const std::set<std::string>& referenced,
                                             const std::set<std::string>& present);
// The refusal of a backup that would leave out images items refer to.
std::string missing_images_message(const std::vector<std::string>& missing);

}  // namespace tekamo
