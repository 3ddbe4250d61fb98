/*
 * Puts the data back in order after a restore that stopped during its swap. The journal's stage
 * decides the path: a finished swap is only cleared away, an earlier one is undone from the copies
 * whose names end in the journal's stamp. The start-up entry point first removes leftover work
 * folders, then settles. On both paths the journal is removed before old snapshots are pruned, and
 * when a step fails the journal and its copies stay for a later call.
 */
#include "backup/interrupted_restore.h"

#include <sys/stat.h>

#include <expected>

#include "backup/restore.h"
#include "backup/swap_in.h"
#include "backup/work_folders.h"
#include "common/text.h"
#include "store/restore_journal.h"

namespace tekamo {

namespace fs = std::filesystem;

namespace {

// lstat does not follow links, so a link standing under a copy's name counts as neither a file nor
// a folder.
bool is_real_entry(const fs::path& path, bool folder) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 &&
           (folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode));
}

// The old rows from the database copy, then the old images from the images copy.
std::expected<void, std::string> undo_swap(Connection& live, const fs::path& images_folder,
                                           const fs::path& database_copy,
                                           const fs::path& images_copy) {
    // Both copies are checked before the live data is touched, so a missing image copy cannot stop
    // the undo halfway. An empty images_copy means the journal recorded none; then only the
    // database copy is required.
    if (!is_real_entry(database_copy, false)) {
        return std::unexpected("恢复前的数据库副本不见了");
    }
    if (!images_copy.empty() && !is_real_entry(images_copy, true)) {
        return std::unexpected("恢复前的图片副本不见了");
    }
    if (auto rows = copy_backup_rows(live, database_copy, "原"); !rows) {
        return std::unexpected(std::move(rows.error()));
    }
    if (!put_back_images(images_folder, images_copy)) {
        return std::unexpected("有图片没能放回");
    }
    return {};
}

SettledRestore unsettled_restore(std::string notice) {
    return {SettledRestore::Outcome::unsettled, std::move(notice)};
}

}  // namespace

SettledRestore settle_interrupted_restore(Connection& live, const fs::path& data_folder,
                                          const fs::path& images_folder) {
    auto journal = read_restore_journal(data_folder);
    if (!journal) {
        return unsettled_restore(
            "上次恢复备份没有完成，但它的进度记录读不出来（" + journal.error() +
            "）。恢复前的数据库和图片副本（名字带 pre-restore）都留着，请不要删除。");
    }
    if (!*journal) {
        return {};
    }
    const RestoreJournal& found = **journal;
    // One stamp names both copies, which ties them to the same restore.
    const fs::path database_copy =
        data_folder / (std::string(kPreRestoreDatabasePrefix) + found.stamp);
    const fs::path images_copy =
        found.images_copied ? data_folder / (std::string(kPreRestoreImagesPrefix) + found.stamp)
                            : fs::path();
    const std::string kept_at = to_valid_utf8(database_copy.native());
    // The backup's data is already complete at this stage, so undoing it would throw away a
    // finished restore.
    if (found.stage == RestoreStage::swapped) {
        if (auto removed = remove_restore_journal(data_folder); !removed) {
            return unsettled_restore("上次恢复备份已经完成，但它的进度记录删不掉：" +
                                     removed.error());
        }
        prune_pre_restore_snapshots(data_folder);
        return {SettledRestore::Outcome::finished,
                "上次恢复备份在收尾时中断了，备份已经完整恢复。恢复前的数据留在 " + kept_at};
    }
    if (auto undone = undo_swap(live, images_folder, database_copy, images_copy); !undone) {
        const std::string images_note =
            images_copy.empty() ? "" : "，图片副本在 " + to_valid_utf8(images_copy.native());
        return unsettled_restore("上次恢复备份没有做完，也没能退回恢复前的数据：" + undone.error() +
                                 "。恢复前的数据库副本在 " + kept_at + images_note +
                                 "，都会留着，下次启动时再试；请不要删除它们。");
    }
    // Removed only once the undo has succeeded: without the journal a later start would find
    // nothing to settle. Pruning waits for this, since a journal that stays behind still needs its
    // copies.
    if (auto removed = remove_restore_journal(data_folder); !removed) {
        return unsettled_restore(
            "上次恢复备份没有做完，已退回恢复前的数据，但它的进度记录删不掉：" + removed.error());
    }
    prune_pre_restore_snapshots(data_folder);
    return {
        SettledRestore::Outcome::rolled_back,
        "上次恢复备份没有做完，已退回恢复前的数据：数据库和图片都和恢复前一样。需要的话请重新恢复"
        "那个备份。"};
}

std::optional<std::string> recover_restore_at_start(Connection& live, const fs::path& data_folder,
                                                    const fs::path& images_folder) {
    // Their rows and images are not needed to settle a swap: the pre-restore copy is.
    remove_own_temporary_folders(data_folder, kRestoreFolderPrefix);
    SettledRestore settled = settle_interrupted_restore(live, data_folder, images_folder);
    if (settled.outcome == SettledRestore::Outcome::none) {
        return std::nullopt;
    }
    return std::move(settled.notice);
}

}  // namespace tekamo
