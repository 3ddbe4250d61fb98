#pragma once
// The backup commands of the settings sheet: a backup now, the list of archives in the backup
// folder, the warning for a folder inside the data folder, and the folder picker.
#include <expected>
#include <optional>
#include <string>

#include "backup/writer.h"
#include "ipc/dispatcher.h"
#include "platform/platform.h"
#include "store/app_state.h"

namespace tekamo {

// The vault's key and salt when a vault is set up, else a key derived from `pass` (trimmed, at
// least 6 characters) and a fresh salt; then the archive, the pruning and the drive upload
// (its link opened and its outcome announced through `platform`).
std::expected<BackupInfo, std::string> backup_create(AppState& state, Platform* platform,
                                                     const std::optional<std::string>& pass);

// The warning for a backup folder that is the data folder or lies inside it, else nothing.
std::optional<std::string> backup_dir_warning(const std::string& path);

Reply backup_create_command(const CommandContext& context);
Reply backup_list_command(const CommandContext& context);
Reply backup_dir_warn_command(const CommandContext& context);
Reply pick_backup_dir_command(const CommandContext& context);

}  // namespace tekamo
