#pragma once
// Where the application folder and the data folder are. Nothing but the portable decision is
// cached: every call looks at the disk again, so a rewritten location.txt takes effect at once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "store/sqlite.h"

namespace tekamo {

struct DataLocation {
    std::filesystem::path path;
    // The custom path from location.txt when it names no existing folder.
    std::optional<std::string> location_missing;
};

// The folder "data" beside the executable when "portable.flag" is a regular file there.
std::optional<std::filesystem::path> detect_portable_dir();
std::optional<std::filesystem::path> portable_dir_for_executable(
    const std::filesystem::path& executable);

std::filesystem::path default_data_dir();
// Where location.txt is, found without creating anything; nothing in portable mode, where the
// data folder is fixed.
std::optional<std::filesystem::path> location_file_path();
std::optional<std::filesystem::path> read_location_file(const std::filesystem::path& folder);
DataLocation resolve_data_dir();
std::filesystem::path images_dir();
std::filesystem::path database_path();
std::filesystem::path ensure_data_dir();
// The preview folder for plain copies of sealed images: "preview" in the portable folder, else
// in our own run-time folder. Created 0700; one that is a link, not a folder, or not ours is
// refused.
std::expected<std::filesystem::path, std::string> ensure_preview_dir();
// Where that folder is, without creating it; nothing when there is no private run-time folder.
std::optional<std::filesystem::path> preview_dir();
bool uses_custom_data_location();
// `open_database` on "data.db" of the data folder as it is resolved now.
DbResult<Connection> open_database_at_data_dir();
// The temporaries of the location file that a killed move left in the application folder.
void remove_location_temporaries();
std::expected<void, std::string> write_location_file(
    const std::optional<std::filesystem::path>& path);
// Links are followed and the copies are owner-only (files 0600, new folders 0700). A link that
// leads nowhere, a link cycle and anything but files and folders fail the copy.
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& source,
                                                    const std::filesystem::path& target);

// The system's reason (no space, quota exceeded, file too large) when `bytes` more cannot be
// stored in `folder`; nothing when they can, or when it cannot be told. It is tried, as a write
// would be, on an unnamed file that no one sees: the free count of statvfs knows nothing of
// quotas, of the blocks kept for root or of a limit on the size of the files a process writes.
std::optional<std::error_code> missing_room(const std::filesystem::path& folder,
                                            std::uint64_t bytes);

// What copy_regular_tree made and what it left out.
struct RegularCopy {
    // Every folder and file the copy created, in the order created (a folder before its entries).
    std::vector<std::filesystem::path> made;
    // Links, pipes, sockets and devices: never copied and never followed.
    std::size_t skipped = 0;
};

// Copies regular files and folders only, never through a link: every other entry, a link in
// place of `source` itself included, is counted in `skipped` and left out. Folders are created
// 0700 and files 0600, each one new (a name already taken in the target fails the copy, so
// nothing there is written through). `copy.made` grows as each entry appears, so a failure can
// remove exactly what was made. The kill point `after_each_file` is passed after every file.
std::expected<void, std::string> copy_regular_tree(const std::filesystem::path& source,
                                                   const std::filesystem::path& target,
                                                   RegularCopy& copy, const char* after_each_file);

// Narrows what an older build left open to other users: the application folder, and the data
// folder's "images" and "snapshots" folders to 0700 with the files in them to 0600. Only our own
// folders and regular files are changed, never through a link. A custom data folder itself is
// the user's choice and keeps its mode.
void narrow_data_folder_modes();

}  // namespace tekamo
