/*
 * Deletes the database and image copies that a key change or a set-up leaves behind, and counts
 * leftovers for the warnings. Each pruning asks once whether an unfinished restore may need its
 * copies, then goes through the registry rows of one salt fingerprint, then through the folders
 * themselves, which also finds copies the registry does not list. In the folders a name prefix
 * selects the candidates, and a database copy is opened read-only to see which salt it holds, if
 * any. An entry that cannot be examined or removed stays, without an error to the caller.
 */
#include "vault/old_copies.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "common/base64.h"
#include "crypto/sealed_field.h"
#include "store/db.h"
#include "store/restore_journal.h"

namespace tekamo {

namespace fs = std::filesystem;

namespace {

// Also matches the "data.db.pre-restore-" copies, so the loops below test for a restore's copy
// before they test for this prefix.
constexpr std::string_view kDatabaseCopyPrefix = "data.db.pre-";
constexpr std::string_view kImagesCopyPrefix = "images.pre-restore-";
constexpr std::array<std::string_view, 2> kWorkFolderPrefixes{".work-", ".restore-"};
// What a restore finishes or rolls back from.
constexpr std::array<std::string_view, 3> kRestorePrefixes{"data.db.pre-restore-",
                                                           "images.pre-restore-", ".restore-"};

// Null means that no check is installed and the built-in test of
// unfinished_restore_may_need_copies applies. Atomic, so installing a check cannot race with a
// pruning on another thread.
std::atomic<UnfinishedRestoreCheck> installed_restore_check{nullptr};

bool has_prefix(const fs::path& path, std::string_view prefix) {
    return path.filename().string().starts_with(prefix);
}

bool is_restore_copy(const fs::path& path) {
    return std::ranges::any_of(
        kRestorePrefixes, [&path](std::string_view prefix) { return has_prefix(path, prefix); });
}

// The snapshots folder as a real folder; a link there leads somewhere that is not ours.
bool is_real_folder(const fs::path& folder) {
    // symlink_status describes the link and not its target, so a link to a folder answers false,
    // as does a missing path.
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(folder, ec));
}

// Only our own copies: directly in the data folder or its snapshots folder, with a known prefix,
// and never the pre-restore copy an unfinished restore needs to undo its swap.
bool is_own_copy(const fs::path& path, const fs::path& data_dir) {
    // Registry paths are text from the database, so ".." is resolved before the parent is
    // compared: "D/snapshots/../../data.db.pre-1" has the parent of D as its folder and is
    // refused.
    const fs::path normal = path.lexically_normal();
    const fs::path parent = normal.parent_path();
    const fs::path root = data_dir.lexically_normal();
    if (parent != root && (parent != root / "snapshots" || !is_real_folder(parent))) {
        return false;
    }
    // The hold speaks of names directly in the data folder, so it is not asked about entries of
    // the snapshots folder.
    if (parent == root && unfinished_restore_hold(data_dir).holds(normal.filename().string())) {
        return false;
    }
    for (std::string_view prefix :
         {kDatabaseCopyPrefix, kImagesCopyPrefix, kWorkFolderPrefixes[0], kWorkFolderPrefixes[1]}) {
        if (has_prefix(normal, prefix)) {
            return true;
        }
    }
    return false;
}

// A link goes as a link; a real folder with its contents (remove_all never follows links).
void remove_entry(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec) {
        return;
    }
    if (fs::is_directory(status)) {
        fs::remove_all(path, ec);
    } else {
        fs::remove(path, ec);
    }
}

// Two separate facts: a file that could not be queried must not pass for a database without a
// vault, although neither has a salt.
struct CopySalt {
    bool readable = false;            // opened as a database and queried
    std::optional<std::string> salt;  // the `enc_salt` row as stored
};

CopySalt read_copy_salt(const fs::path& path) {
    CopySalt result;
    std::error_code ec;
    // Links and folders are turned away before SQLite sees the path, so a link's target is never
    // opened.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) {
        return result;
    }
    auto connection = Connection::open(path.string(), SQLITE_OPEN_READONLY);
    if (!connection) {
        return result;
    }
    auto statement = connection->prepare("SELECT v FROM settings WHERE k = 'enc_salt'");
    if (!statement) {
        return result;
    }
    auto has_row = statement->step();
    if (!has_row) {
        return result;
    }
    // Set only after the query has run. A damaged file, or one without a settings table, returns
    // earlier and so is taken neither for plain nor for a copy of the old key.
    result.readable = true;
    if (*has_row) {
        // A NULL value becomes an empty string, so the salt still counts as present and the copy
        // is not taken for plain.
        result.salt = std::string(statement->column_text(0).value_or(""));
    }
    return result;
}

// A database copy that opens and holds no vault: every secret in it is plain.
bool is_plain_database(const CopySalt& copy) {
    return copy.readable && !copy.salt;
}

// Collects the paths first because callers delete entries as they go, and whether a running
// directory iterator notices that is unspecified. A folder that cannot be opened gives an empty
// list; an error midway ends it with what was found so far.
std::vector<fs::path> list_entries(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path());
    }
    return entries;
}

// Removes the registered copies the query selects (bound to `fingerprint`) and their rows; a
// restore's copy that `keep_restore_copies` spares keeps its row too.
void remove_registered(Connection& connection, const fs::path& data_dir,
                       std::string_view fingerprint, bool keep_restore_copies) {
    auto statement =
        connection.prepare("SELECT id, path FROM snapshot_registry WHERE salt_fingerprint = ?1");
    if (!statement || !statement->bind_text(1, fingerprint)) {
        return;
    }
    // The rows are read out before the loop, which deletes from the same table.
    auto rows = read_snapshot_rows(*statement);
    if (!rows) {
        return;
    }
    for (const SnapshotRow& row : *rows) {
        if (keep_restore_copies && is_restore_copy(row.path)) {
            continue;
        }
        // A path that is not one of our copies loses its row, but the file itself is left alone.
        if (is_own_copy(row.path, data_dir)) {
            remove_entry(row.path);
        }
        if (auto forget = connection.prepare("DELETE FROM snapshot_registry WHERE id = ?1")) {
            if (forget->bind_int64(1, row.id)) {
                (void)forget->run();
            }
        }
    }
}

// Database copies for which `doomed` holds, and every images copy, in both folders; a restore's
// copies stay when `keep_restore_copies`.
template <typename Doomed>
void remove_copies(const fs::path& data_dir, bool keep_restore_copies, Doomed doomed) {
    // Read once for both folders, so every entry of this pass is judged by the same answer.
    const RestoreHold hold = unfinished_restore_hold(data_dir);
    for (const fs::path& folder : {data_dir, data_dir / "snapshots"}) {
        if (folder != data_dir && !is_real_folder(folder)) {
            continue;
        }
        for (const fs::path& entry : list_entries(folder)) {
            if ((keep_restore_copies && is_restore_copy(entry)) ||
                (folder == data_dir && hold.holds(entry.filename().string()))) {
                continue;
            }
            if (has_prefix(entry, kDatabaseCopyPrefix)) {
                // Only database copies are put to the test; an images copy carries no salt to read
                // and goes by its name alone.
                if (doomed(read_copy_salt(entry))) {
                    remove_entry(entry);
                }
            } else if (has_prefix(entry, kImagesCopyPrefix)) {
                remove_entry(entry);
            }
        }
    }
}

// The plain "data.db.pre-" copies in both folders; the ones an unfinished restore needs too
// unless `skip_restore_copies`.
std::vector<fs::path> list_plain_database_copies(const fs::path& data_dir,
                                                 bool skip_restore_copies) {
    const RestoreHold hold = unfinished_restore_hold(data_dir);
    std::vector<fs::path> plain;
    for (const fs::path& folder : {data_dir, data_dir / "snapshots"}) {
        if (folder != data_dir && !is_real_folder(folder)) {
            continue;
        }
        for (const fs::path& entry : list_entries(folder)) {
            // What the hold names in the data folder is left out whatever the flag says; the flag
            // adds the other restore copies to that.
            const bool held = (skip_restore_copies && is_restore_copy(entry)) ||
                              (folder == data_dir && hold.holds(entry.filename().string()));
            if (!held && has_prefix(entry, kDatabaseCopyPrefix) &&
                is_plain_database(read_copy_salt(entry))) {
                plain.push_back(entry);
            }
        }
    }
    return plain;
}

void remove_stale_work_folders(const fs::path& data_dir, bool keep_restore_copies) {
    // Taken before the listing, so a folder written to after this pass began has a later time and
    // stays.
    const auto now = fs::file_time_type::clock::now();
    for (const fs::path& entry : list_entries(data_dir)) {
        std::error_code ec;
        const bool work =
            has_prefix(entry, kWorkFolderPrefixes[0]) || has_prefix(entry, kWorkFolderPrefixes[1]);
        if (!work || !fs::is_directory(fs::symlink_status(entry, ec)) ||
            (keep_restore_copies && is_restore_copy(entry))) {
            continue;
        }
        const auto written = fs::last_write_time(entry, ec);
        if (!ec && written <= now) {
            remove_entry(entry);
        }
    }
}

}  // namespace

bool unfinished_restore_may_need_copies(const fs::path& data_dir) {
    // An installed check replaces the test below entirely; the two answers are not combined.
    if (const UnfinishedRestoreCheck check = installed_restore_check.load()) {
        return check(data_dir);
    }
    const RestoreHold hold = unfinished_restore_hold(data_dir);
    if (hold.every_copy || hold.stamp) {
        return true;
    }
    return std::ranges::any_of(list_entries(data_dir), [](const fs::path& entry) {
        return has_prefix(entry, kWorkFolderPrefixes[1]) && is_real_folder(entry);
    });
}

// Passing a null pointer brings the built-in test back.
void set_unfinished_restore_check(UnfinishedRestoreCheck check) {
    installed_restore_check.store(check);
}

void purge_old_key_snapshots(Connection& connection, const fs::path& data_dir,
                             std::span<const std::uint8_t> old_salt) {
    // Asked once, before anything is deleted: the built-in test looks for ".restore-" folders,
    // which the last step here may remove, and all three steps must act on the same answer.
    const bool keep_restore_copies = unfinished_restore_may_need_copies(data_dir);
    remove_registered(connection, data_dir, salt_fingerprint(old_salt), keep_restore_copies);
    // Copied into a vector because std::span has no equality operator.
    const std::vector<std::uint8_t> old(old_salt.begin(), old_salt.end());
    remove_copies(data_dir, keep_restore_copies, [&old](const CopySalt& copy) {
        if (!copy.readable || !copy.salt) {
            return false;
        }
        // Compared as bytes, not as base64 text. A salt that does not decode matches nothing, so
        // that copy stays, as do plain copies, which belong to remove_plain_copies.
        auto decoded = base64_decode(*copy.salt);
        return decoded && *decoded == old;
    });
    remove_stale_work_folders(data_dir, keep_restore_copies);
}

void remove_plain_copies(Connection& connection, const fs::path& data_dir) {
    const bool keep_restore_copies = unfinished_restore_may_need_copies(data_dir);
    // The fingerprint of an empty salt is how the registry marks a copy taken while there was no
    // vault.
    remove_registered(connection, data_dir, salt_fingerprint({}), keep_restore_copies);
    remove_copies(data_dir, keep_restore_copies, is_plain_database);
}

// Does not go through remove_copies, since that would delete every images copy, including sealed
// ones made under the vault. Here an images copy goes only when its database copy was found plain.
void remove_plain_copies_under_vault(Connection& connection, const fs::path& data_dir) {
    const bool keep_restore_copies = unfinished_restore_may_need_copies(data_dir);
    remove_registered(connection, data_dir, salt_fingerprint({}), keep_restore_copies);
    for (const fs::path& copy : list_plain_database_copies(data_dir, keep_restore_copies)) {
        remove_entry(copy);
        // The images copy a restore took with it holds the same plain notebook's images.
        const std::string name = copy.filename().string();
        // The two copies of one restore share the part after the prefix: "data.db.pre-restore-17"
        // leads to "images.pre-restore-17". Pairs are looked for only directly in the data folder.
        if (copy.parent_path() == data_dir && name.starts_with(kPreRestoreDatabasePrefix)) {
            const fs::path images = data_dir / (std::string(kPreRestoreImagesPrefix) +
                                                name.substr(kPreRestoreDatabasePrefix.size()));
            if (is_real_folder(images)) {
                remove_entry(images);
            }
        }
    }
}

std::optional<std::string> plain_copies_warning(const fs::path& data_dir) {
    // With false, a restore's copies are counted too, even when the prunings have spared them;
    // only those the hold names are left out.
    const std::size_t plain = list_plain_database_copies(data_dir, false).size();
    if (plain == 0) {
        return std::nullopt;
    }
    return "数据文件夹里还有 " + std::to_string(plain) +
           " 份没有加密的数据库副本，下次启动时会再试着删除";
}

std::optional<std::string> old_backups_warning(const fs::path& backup_dir) {
    std::error_code ec;
    if (!fs::is_directory(backup_dir, ec)) {
        return std::nullopt;
    }
    std::size_t count = 0;
    for (const fs::path& entry : list_entries(backup_dir)) {
        const std::string name = entry.filename().string();
        const std::size_t dot = name.rfind('.');
        // Only what follows the last dot counts, case included: "a.b.tkmbak" is counted,
        // "a.tkmbak.tmp" is not, and neither is a file named just ".tkmbak", whose only dot is at
        // position 0.
        if (dot != std::string::npos && dot != 0 &&
            name.compare(dot + 1, std::string::npos, "tkmbak") == 0) {
            ++count;
        }
    }
    if (count == 0) {
        return std::nullopt;
    }
    return "已清理旧口令快照。注意：检测到备份目录中有 " + std::to_string(count) +
           " 份历史备份（.tkmbak），它们仍然使用原口令加密；如需更新请重新创建备份。";
}

}  // namespace tekamo
