/*
 * Moves the five text columns of every item, and the stored AI key, between plain and sealed, or
 * from an old key to a new one. Both whole-table entry points, rewrite_item_fields and
 * reencrypt_items, hand a function for a single value to rewrite_all_rows. That reads the whole
 * table into memory, computes the new values in parallel, and then writes them back row by row
 * over one connection. Errors are returned without undoing earlier writes, so the caller's
 * transaction is what makes a pass all or nothing.
 */
#include "vault/item_passes.h"

#include <array>
#include <atomic>
#include <vector>

#include <sqlite3.h>

#include "common/base64.h"
#include "common/parallel.h"
#include "common/text.h"
#include "crypto/sealed_field.h"
#include "store/db.h"
#include "vault/checkpoints.h"
#include "vault/vault_rows.h"

namespace tekamo {

namespace {

// The values stand in the order title, content, meta, tags, note. The SELECT below, kUpdateRow and
// kSealedItemColumns must agree on it: the rewrite gets its column name by the same index, so a
// change in one place alone would process a value under another column's name.
struct ItemRow {
    std::int64_t id = 0;
    std::array<std::string, 5> values;
};

// A step's own message travels as a database error carrying exactly that text.
DbError step_error(std::string message) {
    return DbError{SQLITE_ERROR, std::move(message)};
}

// Copies every row out before anything is written, so no SELECT is still being stepped while the
// index is dropped and the table updated. The whole table is held in memory for the length of the
// pass.
DbResult<std::vector<ItemRow>> read_all_rows(Connection& connection) {
    auto statement = connection.prepare("SELECT id, title, content, meta, tags, note FROM items");
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    std::vector<ItemRow> rows;
    while (true) {
        auto has_row = statement->step();
        if (!has_row) {
            return std::unexpected(std::move(has_row.error()));
        }
        if (!*has_row) {
            break;
        }
        ItemRow row;
        row.id = statement->column_int64(0);
        for (std::size_t i = 0; i < kSealedItemColumns.size(); ++i) {
            // Result column 0 is the id, so values[i] comes from column i + 1: values[1], the
            // content, is column 2.
            const int index = static_cast<int>(i) + 1;
            const auto text = statement->column_text(index);
            // No text is accepted only for NULL, which becomes an empty string here; from this
            // point on NULL and empty text are the same to the pass. Any other column without text
            // stops it before a write.
            if (!text && statement->column_type(index) != SQLITE_NULL) {
                return std::unexpected(step_error("invalid column type " +
                                                  sqlite_type_name(statement->column_type(index)) +
                                                  " at index: " + std::to_string(index)));
            }
            row.values[i] = text ? std::string(*text) : std::string();
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

DbResult<> update_row(Statement& update, const ItemRow& row) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, and this one
    // is reused for row after row.
    update.reset();
    if (auto bound = update.bind_all(
            {row.values[0], row.values[1], row.values[2], row.values[3], row.values[4], row.id});
        !bound) {
        return bound;
    }
    return update.run();
}

constexpr std::string_view kUpdateRow =
    "UPDATE items SET title = ?1, content = ?2, meta = ?3, tags = ?4, note = ?5 WHERE id = ?6";

// Each row's five new values from `rewrite(id, column, stored)`, on a few threads: sealing is
// the costly part and the rows are independent. On failure, the text of the first failing row in
// table order, as a one-by-one pass would meet it; rows after a known failure are skipped.
template <typename Rewrite>
std::expected<void, std::string> rewrite_values(std::vector<ItemRow>& rows, Rewrite rewrite) {
    std::vector<std::string> failures(rows.size());
    // The lowest failing row index so far; rows.size() stands for "none", since no row has that
    // index.
    std::atomic<std::size_t> first_failed{rows.size()};
    // Each task touches only rows[r] and failures[r], so first_failed is the only state the tasks
    // share for writing.
    run_in_parallel(rows.size(), 8, [&](std::size_t r) {
        // Only rows after the known failure are skipped. If row 7 fails first, row 3 still runs;
        // should it fail too, first_failed drops from 7 to 3 and row 3's text is the one returned.
        if (r > first_failed) {
            return;
        }
        ItemRow& row = rows[r];
        for (std::size_t i = 0; i < kSealedItemColumns.size(); ++i) {
            std::expected<std::string, std::string> value =
                rewrite(row.id, kSealedItemColumns[i], row.values[i]);
            if (!value) {
                failures[r] = std::move(value.error());
                std::size_t seen = first_failed;
                // Lowers first_failed to r unless a smaller index is already there. A lost
                // exchange reloads seen, so the loop ends either with r stored or with an earlier
                // failure found.
                while (r < seen && !first_failed.compare_exchange_weak(seen, r)) {
                }
                return;
            }
            row.values[i] = std::move(*value);
        }
    });
    if (first_failed < rows.size()) {
        return std::unexpected(std::move(failures[first_failed]));
    }
    return {};
}

// Inside the caller's transaction: every item row rewritten column by column. The full-text
// index is dropped for the writes and comes back empty; the caller refills it as its mode asks.
template <typename Rewrite>
DbResult<std::int64_t> rewrite_all_rows(Connection& connection, Rewrite rewrite) {
    auto rows = read_all_rows(connection);
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }
    // All opening and sealing is done before the first statement that changes the database. That
    // order is what makes the "数据库未修改" text of rewrite_item_field true for a row that will not
    // open.
    if (auto rewritten = rewrite_values(*rows, rewrite); !rewritten) {
        return std::unexpected(step_error(std::move(rewritten.error())));
    }
    auto had_index = drop_search_index(connection);
    if (!had_index) {
        return std::unexpected(std::move(had_index.error()));
    }
    auto update = connection.prepare(kUpdateRow);
    if (!update) {
        return std::unexpected(std::move(update.error()));
    }
    for (const ItemRow& row : *rows) {
        if (auto written = update_row(*update, row); !written) {
            return std::unexpected(std::move(written.error()));
        }
        vault_checkpoint("row-written");
    }
    // Put back only where it existed before, so a database without the index does not gain one.
    if (*had_index) {
        if (auto restored = connection.exec(search_index_schema()); !restored) {
            return std::unexpected(std::move(restored.error()));
        }
    }
    return static_cast<std::int64_t>(rows->size());
}

// The stored AI key when there is one worth touching (not blank).
std::optional<std::string> read_ai_key(Connection& connection) {
    std::optional<std::string> stored = read_setting(connection, "ai_byok_api_key");
    // Trimming serves the blank test only; the value is returned exactly as stored, since a sealed
    // value must reach the opening step unchanged.
    if (!stored || trim(*stored).empty()) {
        return std::nullopt;
    }
    return stored;
}

// An UPDATE alone never creates the settings row; callers get here only after read_ai_key has
// found one.
void write_ai_key(Connection& connection, std::string_view value) {
    if (auto statement =
            connection.prepare("UPDATE settings SET v = ?1 WHERE k = 'ai_byok_api_key'")) {
        if (statement->bind_text(1, value)) {
            (void)statement->run();
        }
    }
}

void rewrite_ai_key(Connection& connection, bool encrypt) {
    const std::optional<std::string> stored = read_ai_key(connection);
    // Works with the key held at this moment, so a caller that seals or opens the vault must have
    // it in place before the pass and drop it only afterwards. Without a key the stored value
    // stays as it is.
    const std::optional<VaultKey> key = current_vault_key();
    if (!stored || !key) {
        return;
    }
    if (encrypt) {
        std::string plain = *stored;
        if (is_sealed_value(*stored)) {
            if (auto opened = unseal_field(*key, kAiKeyAad, *stored)) {
                plain = std::move(*opened);
            }
        }
        write_ai_key(connection, seal_field(*key, kAiKeyAad, plain));
        return;
    }
    // A plain value is already in the state that opening aims for, so only a sealed one is
    // rewritten.
    if (is_sealed_value(*stored)) {
        if (auto opened = unseal_field(*key, kAiKeyAad, *stored)) {
            write_ai_key(connection, *opened);
        }
    }
}

}  // namespace

std::string_view seal_error_name(SealError error) {
    switch (error) {
        case SealError::NotSealed:
            return "NotSealed";
        case SealError::InvalidBase64:
            return "InvalidBase64";
        case SealError::AuthFailed:
            return "AuthFailed";
        case SealError::InvalidUtf8:
            return "InvalidUtf8";
    }
    return "AuthFailed";
}

// Looks at the prefix alone; whether the rest is well formed and belongs to the key shows only
// when it is opened.
bool is_sealed_value(std::string_view stored) {
    return stored.size() >= 7 &&
           (stored.starts_with(kSealPrefixV2) || stored.starts_with(kSealPrefixV1));
}

DbResult<> rebuild_fts_if_present(Connection& connection) {
    // A missing index counts as success, so the passes can end with this call whether or not the
    // database has one.
    if (!search_index_exists(connection)) {
        return {};
    }
    return connection.exec(
        "DELETE FROM items_fts;\nINSERT INTO items_fts(items_fts) VALUES('rebuild');");
}

std::expected<std::string, std::string> rewrite_item_field(std::int64_t item_id,
                                                           std::string_view column,
                                                           std::string_view stored, bool encrypt) {
    // Opened first in both modes, so a value already sealed under the held key ends up sealed
    // once, not twice.
    auto opened = unseal_item_field(item_id, column, stored);
    if (!opened) {
        return std::unexpected("条目 #" + std::to_string(item_id) + " 列 " + std::string(column) +
                               " 解密失败 (" + std::string(seal_error_name(opened.error())) +
                               ")，已中止，数据库未修改");
    }
    if (!encrypt) {
        return std::move(*opened);
    }
    return seal_item_field(item_id, column, *opened);
}

DbResult<std::int64_t> rewrite_item_fields(Connection& connection, bool encrypt) {
    // Checked before any row is read or the index dropped, so the answer 0 means that nothing was
    // touched.
    if (encrypt && !vault_key_held()) {
        return 0;
    }
    auto updated = rewrite_all_rows(
        connection, [encrypt](std::int64_t id, std::string_view column, std::string_view stored) {
            return rewrite_item_field(id, column, stored, encrypt);
        });
    if (!updated) {
        return updated;
    }
    rewrite_ai_key(connection, encrypt);
    // After opening, the index that rewrite_all_rows recreated is left for the caller to fill.
    if (encrypt) {
        if (auto rebuilt = rebuild_fts_if_present(connection); !rebuilt) {
            return std::unexpected(std::move(rebuilt.error()));
        }
    }
    return updated;
}

std::expected<std::string, std::string> rekey_field(std::int64_t item_id, std::string_view column,
                                                    std::string_view stored,
                                                    const VaultKey& old_key,
                                                    const VaultKey& new_key) {
    // Empty text stays empty instead of becoming a sealed empty string, so it needs no key in
    // either direction.
    if (stored.empty()) {
        return std::string();
    }
    // The associated data binds a value to its item id and column. Opening and sealing use the
    // same string, because only the key changes, not the place the value belongs to.
    const std::string aad = item_field_aad(item_id, column);
    if (!is_sealed_value(stored)) {
        return seal_field(new_key, aad, stored);
    }
    auto opened = unseal_value(old_key, aad, stored);
    if (!opened) {
        return std::unexpected("条目 #" + std::to_string(item_id) + " 列 " + std::string(column) +
                               " 用旧密钥解密失败 (" +
                               std::string(seal_error_name(opened.error())) + ")，换口令中止");
    }
    return seal_field(new_key, aad, *opened);
}

DbResult<> reencrypt_items(Connection& connection, const VaultKey& old_key, const VaultKey& new_key,
                           std::span<const std::uint8_t> new_salt) {
    // The keys are captured by reference and used from several threads at once, so both must stay
    // unchanged until the pass returns.
    auto updated = rewrite_all_rows(
        connection, [&](std::int64_t id, std::string_view column, std::string_view stored) {
            return rekey_field(id, column, stored, old_key, new_key);
        });
    if (!updated) {
        return std::unexpected(std::move(updated.error()));
    }
    if (const auto stored = read_ai_key(connection); stored && is_sealed_value(*stored)) {
        if (auto opened = unseal_value(old_key, kAiKeyAad, *stored)) {
            write_ai_key(connection, seal_field(new_key, kAiKeyAad, *opened));
        }
    }
    if (auto rebuilt = rebuild_fts_if_present(connection); !rebuilt) {
        return rebuilt;
    }
    // The salt and verifier must commit together with the rows: with new rows beside the old salt,
    // the passphrase would derive a key that opens none of them. new_salt has to be the salt
    // new_key was derived from; nothing here checks that.
    if (auto written = write_setting(connection, "enc_salt", base64_encode(new_salt)); !written) {
        return written;
    }
    if (auto written = write_setting(connection, "enc_verifier", seal_verifier(new_key));
        !written) {
        return written;
    }
    return write_setting(connection, "aad_version", kSupportedAadVersion);
}

}  // namespace tekamo
