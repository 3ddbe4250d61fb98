#include "shell/setup.h"

#include <array>
#include <cstdio>
#include <filesystem>

#include "backup/auto_backup.h"
#include "backup/interrupted_restore.h"
#include "backup/swap_in.h"
#include "backup/work_folders.h"
#include "backup/writer.h"
#include "common/random.h"
#include "common/text.h"
#include "shell/crash_report.h"
#include "shell/exit.h"
#include "shell/hotkeys.h"
#include "shell/tray.h"
#include "shell/windows.h"
#include "store/app_state.h"
#include "store/data_dir.h"
#include "store/data_move.h"
#include "store/db.h"
#include "store/items_corpus.h"
#include "store/settings.h"
#include "vault/startup.h"

namespace tekamo {

namespace {

// Less room than this is as good as none: saving one item with its log and index pages can
// take most of it.
constexpr std::uint64_t kRoomForWrites = 1 << 20;

// A full disk does not stop the start: what is stored can still be read, and each write fails
// with the system's reason. The user is told once, here.
void show_full_disk_notice(const std::filesystem::path& folder) {
    Platform* platform = current_platform();
    const std::optional<std::error_code> missing = missing_room(folder, kRoomForWrites);
    if (!missing || platform == nullptr || !platform->message_dialog) {
        return;
    }
    const std::string text = no_room_text(*missing) + "：\n" + to_valid_utf8(folder.string()) +
                             "\n已有的内容可以照常查看和复制，新建和修改要等腾出空间后才能保存。";
    platform->message_dialog(std::string(kFullDiskNoticeTitle), text, DialogLevel::warning);
}

void publish_app_handle(std::shared_ptr<Platform> platform) {
    install_platform(std::move(platform));
}

// Before the database opens: a data-folder move cut short is finished or undone first, and what
// an older build left open to others is narrowed, as open_database does for the database files.
void prepare_data_folder() {
    if (auto notice = finish_interrupted_move()) {
        if (Platform* platform = current_platform();
            platform != nullptr && platform->message_dialog) {
            platform->message_dialog(std::string(kDataFolderNoticeTitle), *notice,
                                     DialogLevel::warning);
        }
    }
    const std::filesystem::path folder = resolve_data_dir().path;
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    narrow_data_folder_modes();
    remove_location_temporaries();
    // Before the pruning, which would take a leftover's name for the newest copy's stamp.
    remove_restore_leftovers(folder);
    prune_pre_restore_snapshots(folder);
}

// A restore killed in its swap is settled before anything reads the data; the user hears of it.
void settle_restore_at_start(Connection& connection, const std::filesystem::path& database) {
    const auto notice = recover_restore_at_start(connection, database.parent_path(), images_dir());
    Platform* platform = current_platform();
    if (!notice || platform == nullptr || !platform->message_dialog) {
        return;
    }
    platform->message_dialog(std::string(kInterruptedRestoreTitle), *notice, DialogLevel::warning);
}

// Outside portable mode the system's start-at-login registration wins over the stored
// setting: the user may have changed it in the desktop's own settings. Database first, then
// the cache, never both at once; a failed save still updates the cache. A record that came from
// a failed read is refused by the save and so never overwrites what is stored.
void sync_autostart_with_system(Settings& kept) {
    Platform* platform = current_platform();
    AppState* state = registered_app_state();
    if (platform == nullptr || state == nullptr || detect_portable_dir()) {
        return;
    }
    const auto system = platform->autostart_enabled();
    if (!system || *system == kept.autostart) {
        return;
    }
    kept.autostart = *system;
    {
        auto connection = state->db_conn.lock();
        if (!connection.poisoned()) {
            (void)save_settings(*connection, kept);
        }
    }
    auto cache = state->settings_cache.lock();
    if (!cache.poisoned()) {
        *cache = kept;
    }
}

// What reads every row waits until the first list page has been answered: the search corpus is
// built on threads of their own, and then the full-text index is checked against the rows.
void prepare_search_in_background(AppState& state, const std::filesystem::path& database) {
    auto connection = state.db_conn.lock();
    if (connection.poisoned()) {
        return;
    }
    hold_search_warmup(*connection, [database] {
        if (auto checked = check_search_index_at(database); !checked) {
            std::fprintf(stderr, "检查搜索索引失败: %s\n", checked.error().message.c_str());
        }
    });
}

void apply_hotkeys_at_start(const Settings& kept) {
    if (auto applied = apply_hotkeys(current_platform(), kept.hotkey_enabled); !applied) {
        std::fprintf(stderr, "%s\n", applied.error().c_str());
    }
}

// The main window is pinned again at every start when the setting says so; failure ignored.
void apply_always_on_top_at_start(const Settings& kept) {
    Platform* platform = current_platform();
    if (platform == nullptr || !kept.always_on_top ||
        !platform->window_exists(std::string(kMainLabel))) {
        return;
    }
    (void)platform->set_always_on_top(std::string(kMainLabel), true);
}

}  // namespace

std::expected<void, std::string> setup_app(std::shared_ptr<Platform> platform) {
    publish_app_handle(std::move(platform));
    install_crash_reporter_once();
    show_crash_notice();
    (void)wipe_preview_files();  // decrypted previews an earlier run left behind
    prepare_data_folder();

    const std::filesystem::path database = database_path();
    auto connection = open_database(database);
    if (!connection) {
        return std::unexpected(describe_open_failure(database, connection.error()));
    }
    if (auto barrier = format_barrier_violation(*connection)) {
        std::fprintf(stderr, "[FATAL] Binary Rollback Barrier Violation: %s\n", barrier->c_str());
        connection->close();
        return std::unexpected(*barrier);
    }
    show_full_disk_notice(database.parent_path());
    settle_restore_at_start(*connection, database);
    Settings settings = load_settings(*connection);
    // A backup killed mid-way may have left a plain snapshot in its work folder.
    remove_own_temporary_folders(std::string(trim(settings.backup_dir)), kWorkFolderPrefix);
    Settings kept = settings;
    const bool locked = open_vault_at_start(*connection);

    std::array<std::uint8_t, 32> purge_secret{};
    fill_random(purge_secret);
    register_app_state(std::make_unique<AppState>(std::move(settings), std::move(*connection),
                                                  purge_secret, locked));

    // The pages' first frames wait for their theme and language.
    if (Platform* desktop = current_platform()) {
        publish_page_boot(*desktop, kept);
    }
    sync_autostart_with_system(kept);
    if (AppState* state = registered_app_state()) {
        prepare_search_in_background(*state, database);
        start_auto_backup_thread(*state, program_auto_backup_steps());
    }
    apply_hotkeys_at_start(kept);
    apply_always_on_top_at_start(kept);
    if (Platform* desktop = current_platform()) {
        apply_native_color_scheme_setting(*desktop, kept.theme);
    }
    return build_tray(kept);
}

}  // namespace tekamo
