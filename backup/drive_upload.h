#pragma once
// Copies backup archives to the linked Google Drive: finds or creates the backup folder
// "塔卡墨备份", uploads an archive into it in one multipart request streamed from the file, and
// prunes the folder's archives to the newest `keep`. Every request is blocking and runs on the
// caller's thread.
//
// The backup writer calls drive_upload_thread after a manual backup; it returns at once and the
// pages learn the outcome from "drive-uploaded" or "drive-failed".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backup/drive_store.h"
#include "net/http_client.h"

namespace tekamo {

struct DriveUploadInfo {
    std::string name;  // the archive's file name
    std::uint64_t bytes = 0;
    std::uint64_t remote_kept = 0;  // copies left on the drive after pruning; 0 when keep is 0
    std::string folder;             // always the folder's name, never its id
};

// {name, bytes, remote_kept, folder} in that order.
nlohmann::ordered_json drive_upload_json(const DriveUploadInfo& info);
std::string serialize_drive_upload(const DriveUploadInfo& info);

// Whether a refresh token is stored.
bool drive_is_linked(Platform* platform);

// The folder id cached in the store, else found or created (and then saved with the store).
std::expected<std::string, std::string> ensure_drive_folder(Platform* platform, DriveStore& store);

// Uploads the archive at `path` and prunes the folder to `keep` copies (0: no pruning).
std::expected<DriveUploadInfo, std::string> upload_backup_to_drive(
    Platform* platform, const std::filesystem::path& path, std::uint64_t keep);

// Deletes the folder's archives after the newest `keep`; answers how many remain. Only files
// named as this program names its archives count; anything else in the folder is left alone.
// The file `uploaded_id` (none when empty) is never deleted and counts as one of those kept.
std::expected<std::uint64_t, std::string> prune_drive_backups(HttpClient& client,
                                                              std::string_view access_token,
                                                              std::string_view folder_id,
                                                              std::uint64_t keep,
                                                              std::string_view uploaded_id);

// True for "塔卡墨-YYYYMMDD-HHMMSS...tkmbak", the names the backup writer gives its archives.
bool is_backup_archive_name(std::string_view name);

void emit_drive_uploaded(Platform* platform, const DriveUploadInfo& info);

// After a manual backup: when a drive is linked, uploads `path` on a thread of its own and
// emits the outcome; returns at once. `keep` below 0 counts as 0.
void drive_upload_thread(Platform* platform, std::filesystem::path path, std::int64_t keep);
// The body of that thread.
void drive_upload_task(Platform* platform, const std::filesystem::path& path, std::uint64_t keep);

}  // namespace tekamo
