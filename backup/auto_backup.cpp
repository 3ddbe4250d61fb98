/*
 * Makes backups in the background, without a user asking for them. A detached thread repeats a
 * cycle that reads the settings, decides from the newest archive in the folder whether a backup is
 * due, writes and prunes while holding the database lock, and then reports and uploads with the
 * lock released. The cycle reaches the archive writer, the drive, the events and the clock through
 * AutoBackupSteps, so these can be replaced; program_auto_backup_steps supplies the program's own.
 */
#include "backup/auto_backup.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "backup/drive_upload.h"
#include "backup/writer.h"
#include "common/base64.h"
#include "common/text.h"
#include "ipc/events.h"
#include "platform/platform.h"
#include "store/data_dir.h"
#include "store/db.h"

namespace tekamo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSaltSize = 16;

bool has_archive_extension(const std::string& name) {
    const auto dot = name.rfind('.');
    // A name that merely starts with its only dot has no extension here, and in a name with
    // several dots only the part after the last one counts.
    return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == kArchiveExtension;
}

// The newest modification time among this user's archives (another user's file in a shared
// folder must not hold the backups off, nor make one due every cycle), or nothing when the folder
// holds none or cannot be listed. A listing that fails part-way keeps what it read before.
std::optional<fs::file_time_type> newest_archive_time(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) {
        return std::nullopt;
    }
    std::optional<fs::file_time_type> newest;
    // A failed increment turns the iterator into the end iterator, so the loop stops and the
    // newest time found so far is returned.
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (!has_archive_extension(entries->path().filename().string()) ||
            !owned_by_this_user(entries->path())) {
            continue;
        }
        // Kept apart from the listing's error: a file that vanishes or cannot be examined is
        // passed over and the listing goes on.
        std::error_code time_error;
        const auto modified = fs::last_write_time(entries->path(), time_error);
        if (!time_error && (!newest || modified > *newest)) {
            newest = modified;
        }
        if (error) {
            break;
        }
    }
    return newest;
}

struct CycleSettings {
    std::string folder;
    std::int64_t hours = 24;
    std::int64_t keep = 0;
};

// Takes one snapshot, so the values of a cycle belong together. A folder name of blanks counts as
// unset, and a negative keep becomes 0, which write_locked treats as no pruning.
std::optional<CycleSettings> settings_if_enabled(AppState& state) {
    const Settings settings = settings_snapshot(state);
    CycleSettings cycle{std::string(trim(settings.backup_dir)), settings.backup_auto_hours,
                        settings.backup_keep < 0 ? 0 : settings.backup_keep};
    if (!settings.backup_auto || cycle.folder.empty() || state.locked.load()) {
        return std::nullopt;
    }
    return cycle;
}

// Holds the lock only for this question, so the folder scan that follows runs without it. A
// poisoned lock answers false and the cycle ends silently, whereas write_locked reports it as a
// failure.
bool vault_configured_now(AppState& state) {
    auto connection = state.db_conn.lock();
    return !connection.poisoned() && vault_is_configured(*connection);
}

// The lock is held from the key check to the end of pruning, so other users of the connection wait
// for the whole write. Key and salt are both obtained under it. The vault can have been locked
// since settings_if_enabled looked, hence the second test for a key.
std::expected<WrittenBackup, std::string> write_locked(AppState& state,
                                                       const AutoBackupSteps& steps,
                                                       const CycleSettings& cycle) {
    auto connection = state.db_conn.lock();
    if (connection.poisoned()) {
        return std::unexpected(std::string("poisoned lock: another task failed inside"));
    }
    // A key another process made stale is dropped, and the cycle waits for the next unlock.
    const std::optional<VaultKey> key =
        held_key_fits_vault(*connection) ? current_vault_key() : std::nullopt;
    if (!key) {
        return std::unexpected(std::string("库还没解锁"));
    }
    // The vault's own salt goes into the archive, because the key in use was derived with it; with
    // another salt in the header, the passphrase would not lead back to this key.
    const std::optional<std::string> salt_text = read_setting(*connection, "enc_salt");
    if (!salt_text) {
        return std::unexpected(std::string("读不到加密盐"));
    }
    const auto salt = base64_decode(*salt_text);
    if (!salt) {
        return std::unexpected(std::string("读不到加密盐"));
    }
    if (salt->size() != kSaltSize) {
        return std::unexpected(std::string("加密盐长度异常"));
    }
    auto written =
        steps.write_archive(*connection, steps.images_folder(), cycle.folder, *key, *salt);
    // Pruning follows only a successful write, so a failed backup does not cost an older one. The
    // new archive's path is passed along so that the pruning step knows which file was just made.
    if (written && cycle.keep > 0) {
        steps.prune(cycle.folder, written->path, cycle.keep);
    }
    return written;
}

}  // namespace

bool auto_backup_due(const fs::path& folder, std::int64_t hours, fs::file_time_type now) {
    const auto newest = newest_archive_time(folder);
    // A newest archive dated in the future, as after the clock was set back, counts as due; its
    // negative age would otherwise hold backups off until the clock caught up.
    if (!newest || *newest > now) {
        return true;
    }
    // Whole hours, rounded down: with hours at 24, an age of 23 h 59 min gives 23 and is not yet
    // due. Settings of 1, 0 or less all mean one hour.
    const auto elapsed = std::chrono::duration_cast<std::chrono::hours>(now - *newest).count();
    return elapsed >= (hours < 2 ? 1 : hours);
}

AutoBackupSteps program_auto_backup_steps() {
    AutoBackupSteps steps;
    steps.write_archive =
        [](Connection& connection, const fs::path& images, const fs::path& folder,
           const VaultKey& key,
           std::span<const std::uint8_t> salt) -> std::expected<WrittenBackup, std::string> {
        BackupSalt archive_salt{};
        // The copy below trusts the source's length, so a longer salt would run past the fixed
        // array; the step tests this itself, whoever calls it.
        if (salt.size() != archive_salt.size()) {
            return std::unexpected(std::string("加密盐长度异常"));
        }
        std::copy(salt.begin(), salt.end(), archive_salt.begin());
        auto info =
            write_backup_archive(connection, images, folder.string(), key, archive_salt, true);
        if (!info) {
            return std::unexpected(std::move(info.error()));
        }
        return WrittenBackup{info->path, backup_info_json(*info)};
    };
    steps.prune = [](const fs::path& folder, const fs::path& archive, std::int64_t keep) {
        prune_local_backups(folder, keep, archive.filename().string());
    };
    steps.drive_linked = [] { return drive_is_linked(current_platform()); };
    steps.upload = [](const fs::path& archive,
                      std::int64_t keep) -> std::expected<nlohmann::ordered_json, std::string> {
        // The cast relies on keep not being negative, which settings_if_enabled ensures; -1 would
        // turn into an enormous count.
        auto uploaded =
            upload_backup_to_drive(current_platform(), archive, static_cast<std::uint64_t>(keep));
        if (!uploaded) {
            return std::unexpected(std::move(uploaded.error()));
        }
        return drive_upload_json(*uploaded);
    };
    steps.emit = [](std::string_view name, const nlohmann::ordered_json& payload) {
        emit_event(name, payload);
    };
    steps.images_folder = [] { return images_dir(); };
    return steps;
}

void run_auto_backup_cycle(AppState& state, const AutoBackupSteps& steps) {
    const auto cycle = settings_if_enabled(state);
    // The tests run from left to right and stop at the first refusal, so the folder is listed only
    // for a configured vault. A cycle that is not due emits no event.
    if (!cycle || !vault_configured_now(state) ||
        !auto_backup_due(cycle->folder, cycle->hours, steps.now())) {
        return;
    }
    // The lock is released when this returns, so a slow upload below does not block the database.
    auto written = write_locked(state, steps, *cycle);
    if (!written) {
        steps.emit(kBackupFailed, written.error());
        return;
    }
    steps.emit(kBackupDone, written->info);
    if (!steps.drive_linked()) {
        return;
    }
    auto uploaded = steps.upload(written->path, cycle->keep);
    if (uploaded) {
        steps.emit(kDriveUploaded, *uploaded);
    } else {
        // A failed upload has its own event and leaves the local backup standing, which was
        // already reported as done.
        steps.emit(kDriveFailed, uploaded.error());
    }
}

void start_auto_backup_thread(AppState& state, AutoBackupSteps steps, AutoBackupTiming timing) {
    // The loop never ends and the thread is detached, so state, captured by reference, must live
    // as long as the process. The steps are moved in and belong to the thread.
    std::thread([&state, steps = std::move(steps), timing] {
        std::this_thread::sleep_for(timing.first_delay);
        for (;;) {
            run_auto_backup_cycle(state, steps);
            // The pause starts after the cycle has finished and only sets how often the question
            // is asked; whether a backup is made depends on the hours setting.
            std::this_thread::sleep_for(timing.between_cycles);
        }
    }).detach();
}

}  // namespace tekamo
