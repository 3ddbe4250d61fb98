/*
 * Builds the storage report from two SQL counts and the sizes of files on disk, and opens the
 * images or data folder through the platform's opener. A failing query ends the report with its
 * error text, while a file whose size cannot be read just counts as 0. The counts are taken under
 * the connection's lock, and the file system is looked at only after that lock is released.
 */
#include "store/storage_report.h"

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "common/text.h"
#include "platform/platform.h"
#include "store/app_error.h"
#include "store/data_dir.h"

namespace tekamo {

namespace fs = std::filesystem;

namespace {

std::uint64_t size_or_zero(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    // On failure `file_size` returns the largest value of its type, which would wrap a sum: 100
    // plus that value gives 99. A missing file therefore has to become 0 here.
    return ec ? 0 : size;
}

// Regular files directly inside; links and subfolders add nothing.
std::uint64_t folder_file_bytes(const fs::path& folder) {
    std::uint64_t total = 0;
    std::error_code ec;
    // A folder that does not exist or cannot be opened gives an error code here, and so a total of
    // 0.
    fs::directory_iterator entries(folder, ec);
    if (ec) {
        return 0;
    }
    for (const fs::directory_entry& entry : entries) {
        std::error_code entry_ec;
        // `symlink_status` looks at the link itself; `status` would follow it and count the
        // target's size.
        if (entry.symlink_status(entry_ec).type() == fs::file_type::regular && !entry_ec) {
            total += size_or_zero(entry.path());
        }
    }
    return total;
}

Reply open_folder(Platform* platform, const fs::path& folder) {
    // Covers both a missing platform and one whose opener was left unset; calling an empty
    // function would throw.
    if (platform == nullptr || !platform->open_with_system) {
        return Reply::error_text("no file manager can be reached on this desktop");
    }
    if (auto opened = platform->open_with_system(to_valid_utf8(folder.string())); !opened) {
        return Reply::error_text(opened.error());
    }
    return Reply::success(nullptr);
}

}  // namespace

std::expected<nlohmann::ordered_json, std::string> storage_info(AppState& state) {
    std::int64_t items = 0;
    std::int64_t images = 0;
    {
        // The guard lives only in this block, so measuring files below does not keep other users
        // of the connection waiting.
        DbGuard connection = state.db_conn.lock();
        if (connection.poisoned()) {
            return std::unexpected(std::string(kPoisonedLockMessage));
        }
        auto live = connection->query_int64("SELECT COUNT(*) FROM items WHERE deleted_at IS NULL");
        if (!live) {
            return std::unexpected(std::move(live.error().message));
        }
        // Images are part of the first count too: 10 rows, 3 of them deleted and 2 of the rest
        // images, give 7 items and 2 images.
        auto live_images = connection->query_int64(
            "SELECT COUNT(*) FROM items WHERE deleted_at IS NULL AND type = 'image'");
        if (!live_images) {
            return std::unexpected(std::move(live_images.error().message));
        }
        items = *live;
        images = *live_images;
    }
    const fs::path database = database_path();
    // In write-ahead mode recent commits may still sit in the "-wal" file, so the main file alone
    // can understate the size.
    const std::uint64_t db_bytes = size_or_zero(database) +
                                   size_or_zero(database.string() + "-wal") +
                                   size_or_zero(database.string() + "-shm");
    const fs::path images_folder = images_dir();
    const DataLocation location = resolve_data_dir();
    nlohmann::ordered_json out;
    out["items"] = items;
    out["images"] = images;
    // Sums what lies in the folder, whichever rows refer to it, so it need not match the count of
    // live images.
    out["image_bytes"] = folder_file_bytes(images_folder);
    out["db_bytes"] = db_bytes;
    out["images_dir"] = to_valid_utf8(images_folder.string());
    out["data_dir"] = to_valid_utf8(location.path.string());
    out["custom"] = uses_custom_data_location();
    out["portable"] = detect_portable_dir().has_value();
    out["location_missing"] =
        location.location_missing
            ? nlohmann::ordered_json(to_valid_utf8(*location.location_missing))
            : nlohmann::ordered_json(nullptr);
    return out;
}

Reply storage_info_command(const CommandContext& context) {
    auto info = storage_info(state_of(context));
    if (!info) {
        return Reply::error_text(info.error());
    }
    return Reply::success(std::move(*info));
}

Reply open_images_folder_command(const CommandContext& context) {
    return open_folder(context.platform, images_dir());
}

Reply open_data_folder_command(const CommandContext& context) {
    const fs::path folder = resolve_data_dir().path;
    // A failure to create the folder is not reported here; the opener is asked all the same.
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    return open_folder(context.platform, folder);
}

}  // namespace tekamo
