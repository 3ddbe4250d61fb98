/*
 * Replaces the live database rows and image files with those unpacked from a backup, and goes back
 * to the earlier state when the images cannot be replaced. swap_in_backup first keeps a copy of
 * both and writes a journal naming it, then copies the rows in one transaction, then moves the
 * images in. That order matters: the journal must stand before live data changes and may go only
 * when both halves agree again. The row copier and the image helpers serve both directions,
 * forward from the backup and back from the copy. The two clean-up functions at the end spare
 * whatever an unfinished restore still holds.
 */
#include "backup/swap_in.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "backup/stream_io.h"
#include "common/base64.h"
#include "common/file_io.h"
#include "common/kill_point.h"
#include "common/text.h"
#include "crypto/sealed_field.h"
#include "store/db.h"
#include "store/items.h"
#include "vault/vault_rows.h"

namespace tekamo {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& path) {
    return to_valid_utf8(path.native());
}

// An empty observer is the normal case and makes this a no-op; a set one is called on the
// restoring thread, between the steps.
void notify(std::string_view step) {
    if (const auto& observer = swap_in_observer()) {
        observer(step);
    }
}

// stat looks through a link, so a link to a regular file passes, while a dangling link or a folder
// does not.
bool is_regular_following_links(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A link is not ours to copy, keep or delete: only real files count.
bool is_regular_not_link(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// fsync of a file written by someone else (SQLite's VACUUM INTO); the system's text.
std::expected<void, std::string> force_file_to_disk(const fs::path& path) {
    // A read-only descriptor is enough for fsync, which flushes the file's data whichever
    // descriptor wrote it. O_NOFOLLOW makes a link at this name an error.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
        return std::unexpected(os_error_text(errno));
    }
    return {};
}

bool exists_following_links(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The vault salt in force, for the fingerprint of the copy; the vault's own reader takes its
// place once it exists.
std::vector<std::uint8_t> live_salt(Connection& live) {
    return read_enc_salt(live).value_or(std::vector<std::uint8_t>{});
}

// The images are hard-linked where possible, so the copy costs little space but shares its content
// with the live files. Live images must therefore be replaced by unlink or rename, never written
// in place, or the copy would change with them.
std::expected<void, std::string> copy_images_aside(const fs::path& images_folder,
                                                   const fs::path& copy) {
    std::error_code ec;
    fs::create_directories(copy, ec);
    if (ec) {
        return std::unexpected(with_cause("暂存旧图片失败", ec.message()));
    }
    fs::directory_iterator it(images_folder, ec);
    if (ec) {
        return std::unexpected(with_cause("读取图片目录失败", ec.message()));
    }
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (!is_regular_not_link(it->path())) {
            continue;
        }
        if (auto copied =
                copy_into_place(it->path(), copy / it->path().filename(), Placement::link);
            !copied) {
            return std::unexpected(with_cause("暂存旧图片失败", copied.error()));
        }
    }
    // A failed increment ends the loop just as the last entry does; without this check a half-read
    // folder would pass for a full copy.
    if (ec) {
        return std::unexpected(with_cause("读取图片目录失败", ec.message()));
    }
    flush_folder(copy);
    return {};
}

// What a roll-back needs: one stamp, held in the journal, names both the database copy and the
// images folder copy.
struct PreRestoreCopy {
    RestoreJournal journal;
    fs::path database;
    fs::path images;  // empty when the images folder did not exist
};

// The pre-restore copy of both, forced to the disk, and the journal that names it.
std::expected<PreRestoreCopy, std::string> keep_pre_restore_copy(Connection& live,
                                                                 const fs::path& data_folder,
                                                                 const fs::path& images_folder) {
    PreRestoreCopy copy;
    RestoreJournal& journal = copy.journal;
    journal.stamp = unique_stamp();
    copy.database = data_folder / (std::string(kPreRestoreDatabasePrefix) + journal.stamp);
    const std::string database_text = path_text(copy.database);
    // VACUUM INTO writes a consistent copy through the open connection and refuses a target that
    // already has content, hence the fresh stamp. It also fails inside a transaction, so the
    // caller must have none open.
    auto vacuum = live.prepare("VACUUM INTO ?1");
    auto copied = vacuum ? execute_with_text_param(*vacuum, database_text)
                         : DbResult<>(std::unexpected(vacuum.error()));
    if (!copied) {
        return std::unexpected("暂存恢复前的数据库失败：" + copied.error().message);
    }
    if (auto forced = force_file_to_disk(copy.database); !forced) {
        return std::unexpected("暂存恢复前的数据库失败：" + forced.error());
    }
    (void)register_snapshot(live, database_text, SnapshotKind::PreRestore, "system:restore",
                            salt_fingerprint(live_salt(live)));
    // Without an images folder copy.images stays empty, which put_back_images takes to mean that
    // there is nothing to bring back.
    if (exists_following_links(images_folder)) {
        copy.images = data_folder / (std::string(kPreRestoreImagesPrefix) + journal.stamp);
        if (auto aside = copy_images_aside(images_folder, copy.images); !aside) {
            return std::unexpected(std::move(aside.error()));
        }
        // Set after the whole folder was copied, so the journal does not promise images that are
        // not there.
        journal.images_copied = true;
    }
    // The new names are flushed before the journal is written, so that after a power cut the
    // journal does not name copies the folder has lost.
    flush_folder(data_folder);
    if (auto written = write_restore_journal(data_folder, journal); !written) {
        return std::unexpected("记录恢复进度失败：" + written.error());
    }
    return copy;
}

// The swap is whole: the journal says so before it goes, so a kill in between only tidies up.
void settle_journal(const fs::path& data_folder, const RestoreJournal& journal) {
    RestoreJournal swapped = journal;
    swapped.stage = RestoreStage::swapped;
    (void)write_restore_journal(data_folder, swapped);
    kill_point("restore-before-journal-removal");
    (void)remove_restore_journal(data_folder);
}

}  // namespace

// Clears the live PNG files, then links the kept ones back in. It carries on past a failure so
// that as many images as possible return, and false means the folder may differ from what it was.
// The copy itself stays, so the call can be repeated.
bool put_back_images(const fs::path& images_folder, const fs::path& copy) {
    bool complete = static_cast<bool>(clear_images_dir(images_folder));
    if (copy.empty()) {
        return complete;
    }
    std::error_code ec;
    fs::directory_iterator it(copy, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (is_regular_not_link(it->path()) &&
            !copy_into_place(it->path(), images_folder / it->path().filename(), Placement::link)) {
            complete = false;
        }
    }
    // ec is set when the copy could not be opened or its listing broke off; both mean images may
    // be missing.
    return complete && !ec;
}

// The static lives inside the function, so it exists before its first use from any other file; the
// reference lets a caller set or clear the observer.
std::function<void(std::string_view step)>& swap_in_observer() {
    static std::function<void(std::string_view)> observer;
    return observer;
}

// Puts one file at the target by the cheapest way that works: a rename for move, a hard link for
// link, and otherwise a byte copy. After a fallback from move the source is still there, so
// callers must not count on it being gone.
std::expected<void, std::string> copy_into_place(const fs::path& source, const fs::path& target,
                                                 Placement placement) {
    // rename replaces an existing target in one step; it fails across file systems, for instance,
    // and the copy below then takes over.
    if (placement == Placement::move && ::rename(source.c_str(), target.c_str()) == 0) {
        return {};
    }
    if (placement == Placement::link) {
        // linkat does not overwrite, so an old target has to go first; a target that is already
        // absent is fine.
        if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(os_error_text(errno));
        }
        // AT_SYMLINK_FOLLOW links the file a symbolic link points to, not the link itself. Where
        // hard links are not possible, the code falls through to copying.
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return {};
        }
    }
    const UniqueFd in = open_for_reading(source);
    if (in.get() < 0) {
        return std::unexpected(os_error_text(errno));
    }
    // For a move the source is opened before this point, so an unreadable source leaves the old
    // target standing.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(os_error_text(errno));
    }
    // After the unlink, O_EXCL guarantees a new file, so the bytes cannot land in an old one that
    // shares its content with another name.
    const UniqueFd out(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        return std::unexpected(os_error_text(errno));
    }
    // A full 64 KiB piece is larger than the writer's 8 KiB buffer and goes straight through;
    // short pieces are gathered there.
    std::vector<std::uint8_t> piece(64 * 1024);
    BufferedWriter writer(out.get());
    for (;;) {
        const ssize_t got = ::read(in.get(), piece.data(), piece.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::unexpected(os_error_text(errno));
        }
        // End of file is the moment to flush: success is returned only once the buffered tail has
        // been written too.
        const int error =
            got == 0 ? writer.flush()
                     : writer.write(std::span(piece.data(), static_cast<std::size_t>(got)));
        if (error != 0) {
            return std::unexpected(os_error_text(error));
        }
        if (got == 0) {
            return {};
        }
    }
}

// Lists a table's columns in their declared order. SQLite answers for a table that does not exist
// with no rows, so the result is then an empty list and not an error; common_columns relies on
// that.
std::expected<std::vector<std::string>, std::string> table_columns(Connection& connection,
                                                                   std::string_view schema,
                                                                   std::string_view table) {
    // Schema and table are the program's own fixed names, never text from outside.
    const std::string sql =
        "PRAGMA " + std::string(schema) + ".table_info(" + std::string(table) + ")";
    const auto failed = [&](const DbError& error) {
        return std::unexpected("读取 " + std::string(schema) + "." + std::string(table) +
                               " 结构失败：" + error.message);
    };
    auto statement = connection.prepare(sql);
    if (!statement) {
        return failed(statement.error());
    }
    std::vector<std::string> columns;
    for (;;) {
        auto row = statement->step();
        if (!row) {
            return failed(row.error());
        }
        if (!*row) {
            return columns;
        }
        // Column 1 of a table_info row is the column's name.
        columns.emplace_back(statement->column_text(1).value_or(""));
    }
}

// Gives the column list for copying src into main, so the other database must already be attached
// as src. If live has a, b, c and the backup a, b, the result is "a, b" and c gets its default in
// the copied rows. If the backup also has d, the copy is refused, since d's content would be lost
// silently.
std::expected<std::string, std::string> common_columns(Connection& live, std::string_view table) {
    auto live_columns = table_columns(live, "main", table);
    if (!live_columns) {
        return std::unexpected(std::move(live_columns.error()));
    }
    auto backup_columns = table_columns(live, "src", table);
    if (!backup_columns) {
        return std::unexpected(std::move(backup_columns.error()));
    }
    const std::string mismatch = std::string(table) + " 表结构完全对不上，没法恢复";
    // No columns at all means that the attached database lacks this table.
    if (backup_columns->empty()) {
        return std::unexpected(mismatch);
    }
    std::string unknown;
    for (const std::string& column : *backup_columns) {
        if (std::find(live_columns->begin(), live_columns->end(), column) == live_columns->end()) {
            unknown += (unknown.empty() ? "" : "、") + column;
        }
    }
    if (!unknown.empty()) {
        return std::unexpected("这个备份里有当前版本不认识的列（" + unknown +
                               "），可能来自更新版本的塔卡墨，请先升级再恢复");
    }
    std::string joined;
    // Going through the live list fixes the order; the same text names the columns in INSERT and
    // SELECT, so values meet their own columns even if the backup orders them differently.
    for (const std::string& column : *live_columns) {
        if (std::find(backup_columns->begin(), backup_columns->end(), column) !=
            backup_columns->end()) {
            // Every name here is a live column name, so the SQL built from them is ours.
            joined += (joined.empty() ? "" : ", ") + column;
        }
    }
    if (joined.empty()) {
        return std::unexpected(mismatch);
    }
    return joined;
}

// Replaces all rows of items and settings with those of another database file, in one transaction
// on the live connection. It serves the restore and the roll-back alike; label only tells the
// messages which. On an error from here the live rows are as they were before the call.
std::expected<void, std::string> copy_backup_rows(Connection& live, const fs::path& source,
                                                  std::string_view label) {
    // ATTACH would make an empty database of a missing file, which then passes for a copy.
    struct stat info {};
    // lstat does not follow a link, so a link to a database is refused as well.
    const bool found = ::lstat(source.c_str(), &info) == 0;
    if (!found || !S_ISREG(info.st_mode)) {
        return std::unexpected("挂载" + std::string(label) + "数据库失败：" +
                               (found ? std::string(kNotRegularFile) : os_error_text(errno)));
    }
    auto attach = live.prepare("ATTACH DATABASE ?1 AS src");
    if (!attach) {
        return std::unexpected("挂载" + std::string(label) + "数据库失败：" +
                               attach.error().message);
    }
    if (auto attached = execute_with_text_param(*attach, path_text(source)); !attached) {
        return std::unexpected("挂载" + std::string(label) + "数据库失败：" +
                               attached.error().message);
    }
    // From here on src is attached, so failures are gathered in outcome instead of returned, and
    // the DETACH below is reached on every path.
    std::expected<void, std::string> outcome;
    auto item_columns = common_columns(live, "items");
    // When the first lookup failed its error is carried over and the second is not run.
    auto settings_columns = item_columns ? common_columns(live, "settings") : item_columns;
    if (!item_columns || !settings_columns) {
        outcome = std::unexpected(!item_columns ? item_columns.error() : settings_columns.error());
    } else {
        // The triggers on `items` would otherwise work for every row removed and copied; what
        // they keep is recounted once, and the index rebuilt once afterwards. The old index goes
        // with the old rows, so a crash before the rebuild leaves an empty index that start-up
        // refills, never a stale one.
        const std::string batch = "BEGIN IMMEDIATE;" + begin_items_replacement() +
                                  "DELETE FROM main.items;"
                                  "INSERT INTO main.items(" +
                                  *item_columns + ") SELECT " + *item_columns +
                                  " FROM src.items;"
                                  "DELETE FROM main.settings;"
                                  "INSERT OR REPLACE INTO main.settings(" +
                                  *settings_columns + ") SELECT " + *settings_columns +
                                  " FROM src.settings;" + end_items_replacement() + "COMMIT;";
        // exec stops at the first failing statement and can leave the transaction open. The
        // ROLLBACK has to come before the DETACH, because SQLite will not detach a database that a
        // transaction is using; if none was begun, its error is ignored.
        if (auto ran = live.exec(batch); !ran) {
            outcome =
                std::unexpected("写入" + std::string(label) + "数据库失败：" + ran.error().message);
        }
    }
    if (!outcome) {
        (void)live.exec("ROLLBACK");
    }
    (void)live.exec("DETACH DATABASE src");
    if (!outcome) {
        return outcome;
    }
    (void)rebuild_search_index(live);
    // Asked after the swap, so the answer concerns the data now in place. The rows are already
    // committed, so a failed index rebuild or compaction does not turn the result into an error.
    if (encryption_enabled(live)) {
        (void)compact_database(live);
    }
    return {};
}

// Creates the folder when it is missing, so callers can place files in it afterwards, then removes
// its PNG files.
std::expected<void, std::string> clear_images_dir(const fs::path& images_folder) {
    std::error_code ec;
    fs::create_directories(images_folder, ec);
    if (ec) {
        return std::unexpected(with_cause("创建图片目录失败", ec.message()));
    }
    fs::directory_iterator it(images_folder, ec);
    if (ec) {
        return std::unexpected(with_cause("读取图片目录失败", ec.message()));
    }
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        // Other file types, links and subfolders are left alone, so the folder need not be empty
        // afterwards.
        if (extension_of(path.filename().native()) != "png" || !is_regular_not_link(path)) {
            continue;
        }
        if (::unlink(path.c_str()) != 0) {
            return std::unexpected(with_cause("清理旧图片失败", os_error_text(errno)));
        }
    }
    return {};
}

// Empties the images folder and moves the unpacked images in. From the first deletion on, any
// failure runs roll_back, and the failure's flag says whether everything came back from fallback.
// The moves use up the source folder, so a second attempt needs a newly unpacked one.
std::expected<void, ImagesFailure> replace_images(const fs::path& images_folder,
                                                  const fs::path& source,
                                                  const fs::path& fallback) {
    const auto roll_back = [&]() {
        const bool complete = put_back_images(images_folder, fallback);
        // A roll-back that left images out says so instead of claiming nothing changed.
        return std::unexpected(ImagesFailure{
            complete ? "图片替换中途出错，已尝试还原" : "图片替换中途出错，还原时也有图片没能放回",
            complete});
    };
    // Clearing can fail after some files are already gone, so this too needs the roll-back.
    if (!clear_images_dir(images_folder)) {
        return roll_back();
    }
    // A backup without images has no such folder; the restored state is then one without PNG
    // files, which is a success.
    if (!exists_following_links(source)) {
        return {};
    }
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    if (ec) {
        return roll_back();
    }
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            return roll_back();
        }
        if (!is_regular_following_links(it->path())) {
            continue;
        }
        if (!copy_into_place(it->path(), images_folder / it->path().filename(), Placement::move)) {
            return roll_back();
        }
        kill_point("restore-moving-images");
    }
    // An error while advancing can end the loop early, so success is claimed only after this
    // check.
    if (ec) {
        return roll_back();
    }
    return {};
}

// On success returns the path of the pre-restore database copy, which is kept. If the process dies
// between the rows and the images, the journal still names both copies, so the next start can find
// them.
std::expected<std::string, std::string> swap_in_backup(Connection& live,
                                                       const fs::path& data_folder,
                                                       const fs::path& images_folder,
                                                       const fs::path& unpacked_db,
                                                       const fs::path& unpacked_images) {
    auto copy = keep_pre_restore_copy(live, data_folder, images_folder);
    if (!copy) {
        return std::unexpected(std::move(copy.error()));
    }
    const std::string db_copy_text = path_text(copy->database);
    notify("copied");
    kill_point("restore-before-database-swap");

    if (auto rows = copy_backup_rows(live, unpacked_db, "备份"); !rows) {
        // The transaction was rolled back: nothing changed.
        (void)remove_restore_journal(data_folder);
        return std::unexpected("把备份写回数据库失败：" + rows.error() + "（原数据库快照在 " +
                               db_copy_text + "）");
    }
    notify("rows");
    kill_point("restore-between-database-and-images");

    auto replaced = replace_images(images_folder, unpacked_images, copy->images);
    notify("images");
    // Both halves now come from the backup, so the journal can be closed.
    if (replaced) {
        settle_journal(data_folder, copy->journal);
        return db_copy_text;
    }
    const std::string& images_error = replaced.error().text;
    const std::string retried = "\n下次启动时会再试着退回恢复前的数据";
    // The rows from the backup are already committed, so going back means copying again, this time
    // from the pre-restore database.
    auto back = copy_backup_rows(live, copy->database, "原");
    // The journal stays in place here, because the retry at the next start that the message
    // promises depends on it.
    if (!back) {
        return std::unexpected("替换图片失败：" + images_error + "\n而且数据库回退也失败了：" +
                               back.error() + "\n请手工用 " + db_copy_text + " 覆盖 data.db" +
                               retried);
    }
    // The rows are back but some images are not, so the journal is kept here too. It is removed
    // further down, once both halves are back.
    if (!replaced.error().rolled_back) {
        return std::unexpected("替换图片失败：" + images_error +
                               "\n数据库已退回恢复前的状态，但图片没能全部还原（恢复前的图片留在 " +
                               path_text(copy->images) + "，快照留在 " + db_copy_text + "）" +
                               retried);
    }
    (void)remove_restore_journal(data_folder);
    return std::unexpected("替换图片失败：" + images_error +
                           "\n数据库已退回恢复前的状态，什么都没变（快照留在 " + db_copy_text +
                           "）");
}

// Removes what an interrupted restore can leave in the data folder: temporaries of the restore
// journal's atomic writes, and SQLite's own journal files beside pre-restore database copies.
void remove_restore_leftovers(const fs::path& data_folder) {
    remove_atomic_temporaries(data_folder / kRestoreJournalName);
    constexpr std::string_view kSqliteJournalSuffix = "-journal";
    const RestoreHold hold = unfinished_restore_hold(data_folder);
    std::error_code ec;
    for (fs::directory_iterator it(data_folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(kPreRestoreDatabasePrefix) || !name.ends_with(kSqliteJournalSuffix)) {
            continue;
        }
        // Cutting the 8 characters of "-journal" gives the name of the database copy the file
        // belongs to.
        const std::string copy = name.substr(0, name.size() - kSqliteJournalSuffix.size());
        // The rest after the prefix must be a real stamp, so similarly named files survive, and a
        // copy still held by an unfinished restore keeps its journal.
        if (is_unique_stamp(std::string_view(copy).substr(kPreRestoreDatabasePrefix.size())) &&
            !hold.holds(copy)) {
            (void)::unlink(it->path().c_str());
        }
    }
}

// Keeps the pre-restore copy with the greatest stamp in text order and removes the others, except
// those an unfinished restore holds.
void prune_pre_restore_snapshots(const fs::path& data_folder) {
    const RestoreHold hold = unfinished_restore_hold(data_folder);
    std::error_code ec;
    std::set<std::string> stamps;
    for (fs::directory_iterator it(data_folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // A database and an images folder from the same restore share a stamp and count once in
        // the set. Three databases and two matching folders give three stamps, of which two are
        // removed.
        for (const std::string_view prefix : {kPreRestoreDatabasePrefix, kPreRestoreImagesPrefix}) {
            if (name.starts_with(prefix)) {
                stamps.insert(name.substr(prefix.size()));
                break;
            }
        }
    }
    // With one stamp there is nothing to prune, and with none std::prev below would step before
    // the start of the set.
    if (stamps.size() < 2) {
        return;
    }
    stamps.erase(std::prev(stamps.end()));
    for (const std::string& stamp : stamps) {
        std::error_code ignored;
        const std::string database_name = std::string(kPreRestoreDatabasePrefix) + stamp;
        const fs::path database = data_folder / database_name;
        // The hold is asked by full name, so database and images are judged separately.
        // symlink_status does not follow links, and a folder that happens to bear a database name
        // is left alone.
        if (!hold.holds(database_name) &&
            fs::symlink_status(database, ignored).type() != fs::file_type::directory) {
            fs::remove(database, ignored);
        }
        const std::string images_name = std::string(kPreRestoreImagesPrefix) + stamp;
        const fs::path images = data_folder / images_name;
        // remove_all deletes a whole tree, so it runs only on a real folder; a link with this name
        // stays. Errors are dropped, and what could not be removed is found again by the next
        // call.
        if (!hold.holds(images_name) &&
            fs::symlink_status(images, ignored).type() == fs::file_type::directory) {
            fs::remove_all(images, ignored);
        }
    }
}

}  // namespace tekamo
