/*
 * Turns picture bytes into an image item and finds out which image files the items still name. An
 * intake checks the header, takes the database lock, inserts a placeholder row to learn its id,
 * writes the files under that id, then fills the row and commits; files already written are
 * removed if the row cannot be completed. For cleaning up, the set from image_names_in_use is
 * passed to remove_image_files_not_in, which spares the names in it.
 */
#include "store/images.h"

#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <ctime>

#include "crypto/sealed_field.h"
#include "store/app_error.h"
#include "store/image_files.h"
#include "store/vault_key.h"

namespace tekamo {

namespace {

using namespace std::chrono;

// The row goes in empty because its id is needed first: the file names carry it and each seal
// takes it. kFillRow then puts the real values in within the same transaction.
constexpr std::string_view kPlaceholderRow =
    "INSERT INTO items (type, title, content, meta, tags, pinned, secret, use_count, created_at, "
    "updated_at)\n"
    "         VALUES ('image', '', '', '{}', '', 0, 0, 0, ?1, ?1)";
constexpr std::string_view kFillRow =
    "UPDATE items SET title = ?1, content = ?2, meta = ?3 WHERE id = ?4";

std::string image_title(std::uint32_t width, std::uint32_t height) {
    return "图片 " + std::to_string(width) + "×" + std::to_string(height);
}

// Steps 4 to 10 of an intake, inside the database lock: the row exists only in the transaction
// until both files are written.
std::expected<Item, std::string> record_image(Connection& connection, ByteView bytes,
                                              const std::string& title) {
    auto transaction = begin_sealing_write(connection);
    if (!transaction) {
        return std::unexpected(std::move(transaction.error().message));
    }
    const std::string now = image_intake_time(system_clock::now());
    if (auto placed = connection.run(kPlaceholderRow, {now}); !placed) {
        return std::unexpected(std::move(placed.error().message));
    }
    const std::int64_t id = connection.last_insert_rowid();
    auto files = save_image_files(id, bytes);
    // save_image_files has already removed its own files on failure, so only the placeholder row
    // has to be undone.
    if (!files) {
        (void)transaction->rollback();
        return std::unexpected(std::move(files.error()));
    }
    // The values follow the member order of ImageMeta, where the height comes before the thumbnail
    // and the width is last. A swap of height and width would still compile.
    const ImageMeta meta{files->bytes, files->file, files->height, files->thumb, files->width};
    auto filled = connection.run(
        kFillRow, {seal_item_field(id, "title", title), seal_item_field(id, "content", files->file),
                   seal_item_field(id, "meta", image_meta_json(meta).dump()), id});
    if (filled) {
        filled = transaction->commit();
    }
    // A failed update and a failed commit both end here. The files lie outside the transaction, so
    // no rollback takes them away.
    if (!filled) {
        remove_image_files(files->file, files->thumb);
        return std::unexpected(std::move(filled.error().message));
    }
    auto item = fetch_item(connection, id);
    if (!item) {
        return std::unexpected(std::move(item.error().message));
    }
    return std::move(*item);
}

}  // namespace

nlohmann::json image_meta_json(const ImageMeta& meta) {
    return {{"bytes", meta.bytes},
            {"file", meta.file},
            {"h", meta.h},
            {"thumb", meta.thumb},
            {"w", meta.w}};
}

std::string image_intake_time(system_clock::time_point now) {
    // floor rounds towards the past, so the remainder stays between 0 and 999999999 even for a
    // time before 1970, where a plain cast would make it negative.
    const auto whole = floor<seconds>(now);
    const auto nanos = duration_cast<nanoseconds>(now - whole).count();
    const std::time_t stamp = system_clock::to_time_t(whole);
    std::tm utc{};
    gmtime_r(&stamp, &utc);
    std::array<char, 48> text{};
    std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &utc);
    std::string out = text.data();
    // The shortest form that loses nothing is tried first: 250000000 ns give ".250", 250400000
    // give ".250400", 250400001 give all nine digits, and a whole second gives none.
    if (nanos % 1'000'000 == 0 && nanos != 0) {
        std::snprintf(text.data(), text.size(), ".%03lld",
                      static_cast<long long>(nanos / 1'000'000));
        out += text.data();
    } else if (nanos % 1'000 == 0 && nanos != 0) {
        std::snprintf(text.data(), text.size(), ".%06lld", static_cast<long long>(nanos / 1'000));
        out += text.data();
    } else if (nanos != 0) {
        std::snprintf(text.data(), text.size(), ".%09lld", static_cast<long long>(nanos));
        out += text.data();
    }
    return out + "+00:00";
}

DbResult<std::set<std::string>> image_names_in_use(Connection& connection) {
    auto statement = connection.prepare("SELECT id, content, meta FROM items WHERE type = 'image'");
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    std::set<std::string> names;
    const auto note = [&names](std::string_view name) {
        if (auto component = stored_file_component(name)) {
            names.insert(std::move(*component));
        }
    };
    for (;;) {
        auto has_row = statement->step();
        if (!has_row) {
            return std::unexpected(std::move(has_row.error()));
        }
        if (!*has_row) {
            // The set is handed out only after the last row. An error on the way returns no
            // partial set, which would make files still in use look free.
            return names;
        }
        const std::int64_t id = statement->column_int64(0);
        auto content = unseal_item_field(id, "content", statement->column_text(1).value_or(""));
        auto meta = unseal_item_field(id, "meta", statement->column_text(2).value_or(""));
        if (!content || !meta) {
            return std::unexpected(
                DbError{SQLITE_ERROR, "条目 #" + std::to_string(id) + " 的图片信息解不开"});
        }
        note(*content);
        // Malformed text does not throw here but yields a value that is no object. Such a row adds
        // no names from its metadata, while its content was noted already.
        const nlohmann::json parsed = nlohmann::json::parse(*meta, nullptr, false);
        for (const char* key : {"file", "thumb"}) {
            if (parsed.is_object() && parsed.contains(key) && parsed[key].is_string()) {
                note(parsed[key].get<std::string>());
            }
        }
    }
}

void remove_image_files_not_in(const std::set<std::string>& in_use, std::string_view file,
                               std::string_view thumb) {
    const auto free_name = [&in_use](std::string_view name) {
        // The set holds bare components, so the name is reduced before the lookup: "x/12_ab.png"
        // is found as "12_ab.png". A name in use becomes "", which remove_image_files skips.
        const std::optional<std::string> component = stored_file_component(name);
        return component && !in_use.contains(*component) ? name : std::string_view();
    };
    remove_image_files(free_name(file), free_name(thumb));
}

std::expected<Item, std::string> add_image_item(AppState& state, ByteView bytes) {
    // The header check and the title need no database, so a refused picture never waits for the
    // lock. From the lock on, decoding and file writing run while it is held.
    auto size = check_image_dimensions(bytes);
    if (!size) {
        return std::unexpected(std::move(size.error()));
    }
    const std::string title = image_title(size->width, size->height);
    auto connection = state.db_conn.lock();
    if (connection.poisoned()) {
        return std::unexpected(std::string(kPoisonedLockMessage));
    }
    // Asked before record_image, so a locked vault is refused before a transaction starts.
    // begin_sealing_write checks the key again inside it.
    if (auto unlocked = require_unlocked(state, *connection); !unlocked) {
        return std::unexpected(app_error_text(unlocked.error()));
    }
    return record_image(*connection, bytes, title);
}

}  // namespace tekamo
