#pragma once
// The program's own temporary folders: ".work-<stamp>" of a backup run in the backup folder and
// ".restore-<stamp>" of a restore in the data folder. A run that was killed leaves its folder
// behind, maybe with plain copies in it. Such folders are found by their exact names and removed
// without ever following a link and only when they belong to this user.
#include <filesystem>
#include <string_view>

namespace tekamo {

// `prefix` followed by a unique_stamp, nothing more.
bool is_own_temporary_folder_name(std::string_view name, std::string_view prefix);

// Removes, with everything in them, the entries of `parent` so named that are real folders (not
// links) owned by this user; links inside are removed as links. Silent: what cannot be removed
// stays for the next time.
void remove_own_temporary_folders(const std::filesystem::path& parent, std::string_view prefix);

}  // namespace tekamo
