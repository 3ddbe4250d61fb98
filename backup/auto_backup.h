#pragma once
// The automatic backup: a background thread that writes an archive sealed with the vault key
// whenever the newest one in the backup folder is older than the chosen interval, prunes the
// folder, tells the pages, then copies the archive to the linked drive.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/app_state.h"
#include "store/vault_key.h"

namespace tekamo {

// Whether a new archive is due: no "*.tkmbak" entry of this user (exact, case-sensitive
// extension after a dot that is not the first character), an unreadable folder, a newest
// modification time in the future, or at least `hours` whole hours since it (below 2 counts as 1).
bool auto_backup_due(const std::filesystem::path& folder, std::int64_t hours,
                     std::filesystem::file_time_type now);

struct WrittenBackup {
    std::filesystem::path path;
    nlohmann::ordered_json info;  // the backup record the pages are sent
};

// What a cycle does beyond its own rules; the shell binds the archive writer, the local
// pruning, the drive and the event emission, and tests bind fakes.
struct AutoBackupSteps {
    std::function<std::expected<WrittenBackup, std::string>(
        Connection& connection, const std::filesystem::path& images,
        const std::filesystem::path& folder, const VaultKey& key,
        std::span<const std::uint8_t> salt)>
        write_archive;
    std::function<void(const std::filesystem::path& folder, const std::filesystem::path& archive,
                       std::int64_t keep)>
        prune;
    std::function<bool()> drive_linked;
    std::function<std::expected<nlohmann::ordered_json, std::string>(
        const std::filesystem::path& archive, std::int64_t keep)>
        upload;
    std::function<void(std::string_view name, const nlohmann::ordered_json& payload)> emit;
    std::function<std::filesystem::path()> images_folder;
    std::function<std::filesystem::file_time_type()> now = [] {
        return std::filesystem::file_time_type::clock::now();
    };
};

// The steps of the program: the archive writer, local pruning, the Google Drive upload and the
// events to every window.
AutoBackupSteps program_auto_backup_steps();

// One cycle: skips silently unless on, a folder is set, unlocked, a vault configured and a
// backup due; otherwise writes, prunes and reports, then uploads when a drive is linked.
void run_auto_backup_cycle(AppState& state, const AutoBackupSteps& steps);

struct AutoBackupTiming {
    std::chrono::milliseconds first_delay{std::chrono::seconds(45)};
    std::chrono::milliseconds between_cycles{std::chrono::seconds(600)};
};

// A detached thread: the first delay, then a cycle and the pause after its end, for as long as
// the process lives.
void start_auto_backup_thread(AppState& state, AutoBackupSteps steps, AutoBackupTiming timing = {});

}  // namespace tekamo
