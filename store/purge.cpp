/*
 * Removes recycled items for good, in an order where each step relies on the one before. The
 * confirmation is checked against the bin as it is now, a compacted copy of the database is
 * written, the image names are noted, the rows go in one transaction, and image files follow only
 * after the commit. From the first read of the bin to the last file removal one hold of the
 * database lock is kept. A refusal or failure before the commit comes back as a text and leaves
 * the pending confirmation uncleared. Pruning of older copies happens while the new one is being
 * written, and its outcome does not affect the purge.
 */
#include "store/purge.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/base64.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "crypto/sealed_field.h"
#include "ipc/events.h"
#include "platform/platform.h"
#include "store/app_error.h"
#include "store/data_dir.h"
#include "store/db.h"
#include "store/images.h"
#include "store/items.h"
#include "store/recycle_bin.h"

namespace tekamo {

namespace fs = std::filesystem;

namespace {

// Serves as the first index to remove in a list sorted newest first: of seven unpinned copies,
// indexes 0 to 4 stay while 5 and 6 go.
constexpr std::size_t kKeptPrePurgeCopies = 5;

// The names as the item's meta gives them; `thumb` is empty when the meta holds no text for it.
struct ImageFiles {
    std::string file;
    std::string thumb;
};

// Has to run before the rows are deleted, since the names are read from them. An id that cannot be
// fetched, is no image or has no text as its file name is skipped without an error, so the purge
// goes on and no file is removed on its account.
std::vector<ImageFiles> image_files_of(Connection& connection,
                                       const std::vector<std::int64_t>& ids) {
    std::vector<ImageFiles> noted;
    for (const std::int64_t id : ids) {
        auto item = fetch_item(connection, id);
        if (!item || item->type != "image") {
            continue;
        }
        const auto file = item->meta.find("file");
        if (file == item->meta.end() || !file->is_string()) {
            continue;
        }
        const auto thumb = item->meta.find("thumb");
        noted.push_back({file->get<std::string>(), thumb != item->meta.end() && thumb->is_string()
                                                       ? thumb->get<std::string>()
                                                       : std::string()});
    }
    return noted;
}

// One transaction covers all ids: any error returns before the commit, so a purge is not committed
// in part. An id without a row deletes nothing and is no error.
DbResult<> delete_rows(Connection& connection, const std::vector<std::int64_t>& ids) {
    auto transaction = Transaction::begin(connection);
    if (!transaction) {
        return std::unexpected(std::move(transaction.error()));
    }
    auto statement = connection.prepare("DELETE FROM items WHERE id = ?1");
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    for (const std::int64_t id : ids) {
        // SQLite refuses to bind a statement that has been stepped and not reset, so this comes
        // before the bind in each round.
        statement->reset();
        if (auto bound = statement->bind_int64(1, id); !bound) {
            return std::unexpected(std::move(bound.error()));
        }
        if (auto ran = statement->run(); !ran) {
            return std::unexpected(std::move(ran.error()));
        }
    }
    return transaction->commit();
}

// An empty path tells that no copy was written because there was nothing to purge.
nlohmann::ordered_json purge_result(std::size_t purged, std::string snapshot_path) {
    nlohmann::ordered_json out;
    out["purged"] = purged;
    out["snapshot_path"] = std::move(snapshot_path);
    return out;
}

// The snapshots folder, made when missing. A link there (to a folder or not) is refused: the
// copy and the pruning after it would write and delete wherever it points.
std::expected<fs::path, std::string> own_snapshots_folder() {
    const fs::path folder = ensure_data_dir() / "snapshots";
    std::error_code ec;
    // symlink_status looks at the entry itself, where status would report on its target. A missing
    // folder is not a link, so it passes on to be created, and create_directories accepts one that
    // is already there.
    if (fs::is_symlink(fs::symlink_status(folder, ec))) {
        return std::unexpected("创建快照目录失败: " + to_valid_utf8(folder.string()) +
                               " 是一个链接，不会写到它指向的地方");
    }
    fs::create_directories(folder, ec);
    if (ec) {
        return std::unexpected("创建快照目录失败: " + ec.message());
    }
    return folder;
}

// Creates the copy's file empty, as a new regular file (never through a link), for VACUUM INTO
// to fill: SQLite itself would follow a link planted at the name.
std::expected<void, std::string> reserve_new_file(const fs::path& path) {
    // O_EXCL fails on any existing name, even a dangling link, so no earlier file is reused or
    // overwritten. Mode 0600 leaves the copy readable by its owner alone. VACUUM INTO accepts an
    // existing file as long as it is empty.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        return std::unexpected(std::string(std::strerror(errno)));
    }
    return {};
}

// The compacted copy in snapshots/, registered; its path or the page's text.
std::expected<std::string, std::string> write_pre_purge_copy(Connection& connection) {
    const std::string stamp = unique_stamp();
    auto folder = own_snapshots_folder();
    if (!folder) {
        return std::unexpected(std::move(folder.error()));
    }
    const fs::path copy = *folder / ("data.db.pre-purge-" + stamp);
    const std::string path = to_valid_utf8(copy.string());
    if (auto reserved = reserve_new_file(copy); !reserved) {
        return std::unexpected("创建清空前 VACUUM 快照失败: " + reserved.error());
    }
    // SQLite cannot VACUUM inside a transaction, so the copy has to be finished before delete_rows
    // begins its own.
    auto statement = connection.prepare("VACUUM INTO ?1");
    // A failed prepare is folded into the same result as a failed run, so that both reach the
    // cleanup below.
    DbResult<> written = statement ? execute_with_text_param(*statement, path)
                                   : DbResult<>(std::unexpected(statement.error()));
    if (!written) {
        // The reserved file would otherwise stay behind, empty or half written. A failed removal
        // is ignored, so the text still tells why the VACUUM failed.
        std::error_code ignored;
        fs::remove(copy, ignored);
        return std::unexpected("创建清空前 VACUUM 快照失败: " + written.error().message);
    }
    (void)register_snapshot(connection, path, SnapshotKind::PrePurge, "system:purge_deleted",
                            current_salt_fingerprint(connection));
    (void)prune_pre_purge_snapshots(connection);
    // The results of registering and pruning are dropped: with the copy on disk, neither holds up
    // the purge.
    return path;
}

}  // namespace

// A stored salt that does not decode as base64 is treated like a missing one and ends in the
// fingerprint of no bytes, not in an error.
std::string current_salt_fingerprint(Connection& connection) {
    if (auto salt = read_setting(connection, "enc_salt")) {
        if (auto bytes = base64_decode(*salt)) {
            return salt_fingerprint(*bytes);
        }
    }
    return salt_fingerprint({});
}

std::expected<std::size_t, std::string> prune_pre_purge_snapshots(Connection& connection) {
    // Newest first, the higher id leading among equal times, is what lets the loop below choose by
    // index. Pinned rows are filtered out here, so they take up none of the kept places.
    auto statement = connection.prepare(
        "SELECT id, path FROM snapshot_registry WHERE kind = ?1 AND pinned = 0 "
        "ORDER BY created_at DESC, id DESC");
    if (!statement) {
        return std::unexpected(statement.error().message);
    }
    if (auto bound = statement->bind_text(1, snapshot_kind_text(SnapshotKind::PrePurge)); !bound) {
        return std::unexpected(bound.error().message);
    }
    auto rows = read_snapshot_rows(*statement);
    if (!rows) {
        return std::unexpected(rows.error().message);
    }
    // Only copies in our own snapshots folder are removed: a row carried over from another
    // folder (a moved or restored database) names files this folder does not own.
    const fs::path own_folder = (resolve_data_dir().path / "snapshots").lexically_normal();
    std::size_t handled = 0;
    for (std::size_t i = kKeptPrePurgeCopies; i < rows->size(); ++i) {
        const SnapshotRow& row = (*rows)[i];
        std::error_code ec;
        const fs::path copy = fs::path(row.path).lexically_normal();
        // Normalizing resolves ".." by text alone: /d/snapshots/../x becomes /d/x, whose parent is
        // /d, and is left alone. Only direct children of the folder match.
        if (copy.parent_path() == own_folder && copy.filename() != "..") {
            // symlink_status keeps a link to a folder from counting as a folder: the link itself
            // is removed and what it points to stays.
            if (fs::is_directory(fs::symlink_status(copy, ec))) {
                fs::remove_all(copy, ec);
            } else {
                fs::remove(copy, ec);
            }
        }
        // The row goes whatever became of the file, so a path outside the folder loses only its
        // registration.
        if (auto forget = connection.prepare("DELETE FROM snapshot_registry WHERE id = ?1")) {
            if (forget->bind_int64(1, row.id)) {
                (void)forget->run();
            }
        }
        // Counts the rows walked past the kept ones, not the files removed.
        ++handled;
    }
    return handled;
}

std::expected<nlohmann::ordered_json, std::string> purge_deleted(
    AppState& state, Platform* platform, const std::optional<std::vector<std::int64_t>>& ids,
    std::string_view token, std::chrono::steady_clock::time_point now) {
    if (auto passed = check_app_state(state); !passed) {
        return std::unexpected(app_error_text(passed.error()));
    }
    DbGuard connection = state.db_conn.lock();
    if (connection.poisoned()) {
        return std::unexpected(std::string(kPoisonedLockMessage));
    }
    if (auto unlocked = require_unlocked(state, *connection); !unlocked) {
        return std::unexpected(app_error_text(unlocked.error()));
    }
    auto trashed = read_trashed_ids(*connection);
    if (!trashed) {
        return std::unexpected(std::move(trashed.error().message));
    }
    // An empty bin is a success, decided before the token is looked at, so it needs no
    // confirmation and writes no copy.
    if (trashed->empty()) {
        return purge_result(0, "");
    }
    // Answers the ids to delete: the selection when the page sent one, otherwise the whole
    // confirmed bin.
    auto confirmed = validate_purge_confirmation(state, token, ids, *trashed, now);
    if (!confirmed) {
        return std::unexpected(std::move(confirmed.error()));
    }
    if (confirmed->empty()) {
        return purge_result(0, "");
    }
    // Nothing is deleted yet, so a failed copy stops the purge with every row in place.
    auto copy = write_pre_purge_copy(*connection);
    if (!copy) {
        return std::unexpected(std::move(copy.error()));
    }
    const std::vector<ImageFiles> files = image_files_of(*connection, *confirmed);
    if (auto deleted = delete_rows(*connection, *confirmed); !deleted) {
        return std::unexpected(std::move(deleted.error().message));
    }
    // Decided on the opened values, as sealed ones cannot be searched. When a row does not open
    // nothing is known to be free, and every file stays: removing one still named loses a picture.
    if (auto in_use = image_names_in_use(*connection)) {
        // The names in use were read after the delete, so the purged rows no longer count among
        // them.
        for (const ImageFiles& image : files) {
            remove_image_files_not_in(*in_use, image.file, image.thumb);
        }
    }
    // A confirmation serves one successful purge; the ids it holds no longer describe the bin.
    clear_purge_confirmation(state);
    emit_event(platform, kItemsChanged);
    connection.release();
    return purge_result(confirmed->size(), std::move(*copy));
}

// The time is read from the steady clock because list_deleted_command stamps the confirmation with
// that clock, and readings of different clocks cannot be compared.
Reply purge_deleted_command(const CommandContext& context) {
    const std::optional<std::vector<std::int64_t>> ids = context.args.optional_id_list("ids");
    const std::string token = context.args.text("confirmToken");
    auto purged = purge_deleted(state_of(context), context.platform, ids, token,
                                std::chrono::steady_clock::now());
    if (!purged) {
        return Reply::error_text(purged.error());
    }
    return Reply::success(std::move(*purged));
}

}  // namespace tekamo
