#include "store/purge.h"

#include <filesystem>
#include <system_error>

#include "common/base64.h"
#include "common/text.h"
#include "ipc/events.h"
#include "platform/platform.h"
#include "store/app_error.h"
#include "store/crypto.h"
#include "store/data_dir.h"
#include "store/db.h"
#include "store/image_files.h"
#include "store/items.h"
#include "store/recycle_bin.h"

namespace tekamo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeptPrePurgeCopies = 5;

struct ImageFiles {
    std::string file;
    std::string thumb;
};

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

nlohmann::ordered_json purge_result(std::size_t purged, std::string snapshot_path) {
    nlohmann::ordered_json out;
    out["purged"] = purged;
    out["snapshot_path"] = std::move(snapshot_path);
    return out;
}

// The compacted copy in snapshots/, registered; its path or the page's text.
std::expected<std::string, std::string> write_pre_purge_copy(Connection& connection) {
    const std::string stamp = unique_stamp();
    const fs::path folder = ensure_data_dir() / "snapshots";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        return std::unexpected("创建快照目录失败: " + ec.message());
    }
    const std::string path = to_valid_utf8((folder / ("data.db.pre-purge-" + stamp)).string());
    auto statement = connection.prepare("VACUUM INTO ?1");
    if (!statement) {
        return std::unexpected("创建清空前 VACUUM 快照失败: " + statement.error().message);
    }
    if (auto written = execute_with_text_param(*statement, path); !written) {
        return std::unexpected("创建清空前 VACUUM 快照失败: " + written.error().message);
    }
    (void)register_snapshot(connection, path, SnapshotKind::PrePurge, "system:purge_deleted",
                            current_salt_fingerprint(connection));
    (void)prune_pre_purge_snapshots(connection);
    return path;
}

}  // namespace

std::string current_salt_fingerprint(Connection& connection) {
    if (auto salt = read_setting(connection, "enc_salt")) {
        if (auto bytes = base64_decode(*salt)) {
            return salt_fingerprint(*bytes);
        }
    }
    return salt_fingerprint({});
}

std::expected<std::size_t, std::string> prune_pre_purge_snapshots(Connection& connection) {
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
        if (copy.parent_path() == own_folder && copy.filename() != "..") {
            if (fs::is_directory(fs::symlink_status(copy, ec))) {
                fs::remove_all(copy, ec);
            } else {
                fs::remove(copy, ec);
            }
        }
        if (auto forget = connection.prepare("DELETE FROM snapshot_registry WHERE id = ?1")) {
            if (forget->bind_int64(1, row.id)) {
                (void)forget->run();
            }
        }
        ++handled;
    }
    return handled;
}

DbResult<std::int64_t> count_image_references(Connection& connection, std::string_view pattern) {
    auto statement = connection.prepare(
        "SELECT COUNT(*) FROM items WHERE type = 'image' AND (meta LIKE ?1 OR content LIKE ?1)");
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    if (auto bound = statement->bind_text(1, pattern); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    auto row = statement->step();
    if (!row) {
        return std::unexpected(std::move(row.error()));
    }
    return *row ? statement->column_int64(0) : 0;
}

std::expected<nlohmann::ordered_json, std::string> purge_deleted(
    AppState& state, const std::optional<std::vector<std::int64_t>>& ids, std::string_view token,
    std::chrono::steady_clock::time_point now) {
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
    if (trashed->empty()) {
        return purge_result(0, "");
    }
    auto confirmed = validate_purge_confirmation(state, token, ids, *trashed, now);
    if (!confirmed) {
        return std::unexpected(std::move(confirmed.error()));
    }
    if (confirmed->empty()) {
        return purge_result(0, "");
    }
    auto copy = write_pre_purge_copy(*connection);
    if (!copy) {
        return std::unexpected(std::move(copy.error()));
    }
    const std::vector<ImageFiles> files = image_files_of(*connection, *confirmed);
    if (auto deleted = delete_rows(*connection, *confirmed); !deleted) {
        return std::unexpected(std::move(deleted.error().message));
    }
    for (const ImageFiles& image : files) {
        // A failed count keeps the files: removing one still named would lose a picture.
        auto references = count_image_references(*connection, "%" + image.file + "%");
        if (references && *references == 0) {
            remove_image_files(image.file, image.thumb);
        }
    }
    clear_purge_confirmation(state);
    emit_event(kItemsChanged);
    connection.release();
    return purge_result(confirmed->size(), std::move(*copy));
}

Reply purge_deleted_command(const CommandContext& context) {
    const std::optional<std::vector<std::int64_t>> ids = context.args.optional_id_list("ids");
    const std::string token = context.args.text("confirmToken");
    auto purged = purge_deleted(managed_state(), ids, token, std::chrono::steady_clock::now());
    if (!purged) {
        return Reply::error_text(purged.error());
    }
    return Reply::success(std::move(*purged));
}

}  // namespace tekamo
