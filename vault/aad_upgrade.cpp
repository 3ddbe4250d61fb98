/*
 * Re-seals item values so that each is bound to its row and column. migrate_to_aad_v2 first lets
 * holds_older_values decide whether there is work, then leaves a copy of the database on disk, and
 * only then opens the transaction in which rows, verifier, version and AI key change together. The
 * copy has to come first because SQLite refuses VACUUM inside a transaction. Within the
 * transaction read_rows loads the whole table, upgrade_field_to_v2 converts one value at a time
 * and rewrite_rows stores the result.
 */
#include "vault/aad_upgrade.h"

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "crypto/sealed_field.h"
#include "store/data_dir.h"
#include "store/db.h"
#include "store/items.h"
#include "store/purge.h"
#include "vault/item_passes.h"
#include "vault/vault_rows.h"

namespace tekamo {

namespace {

// Looks only for the older seal prefix. Plain values alone do not start the upgrade, though once
// it runs they are sealed along with the rest.
bool holds_older_values(Connection& connection) {
    const auto items = connection.query_int64(
        "SELECT EXISTS(SELECT 1 FROM items WHERE title LIKE 'enc:v1:%' OR content LIKE "
        "'enc:v1:%' OR meta LIKE 'enc:v1:%' OR tags LIKE 'enc:v1:%' OR note LIKE 'enc:v1:%')");
    // A vault without items has no row to match, so its verifier alone can show that it is of the
    // older kind.
    const std::optional<std::string> verifier = read_setting(connection, "enc_verifier");
    return (items && *items == 1) || (verifier && verifier->starts_with(kSealPrefixV1));
}

std::expected<void, std::string> write_pre_upgrade_copy(Connection& connection) {
    const std::filesystem::path folder = resolve_data_dir().path;
    std::error_code ignored;
    // The error can be dropped here: if the folder is missing, VACUUM INTO cannot create its file
    // and that failure is returned below.
    std::filesystem::create_directories(folder, ignored);
    // VACUUM INTO refuses a target file that already has content, so each copy needs a name of its
    // own.
    const std::string path =
        to_valid_utf8((folder / ("data.db.pre-aad-migration-" + unique_stamp())).string());
    // The path is bound as a parameter, so a quote character in a folder name cannot break the
    // statement.
    auto statement = connection.prepare("VACUUM INTO ?1");
    if (!statement) {
        return std::unexpected("迁移前备份快照失败：" + statement.error().message);
    }
    if (auto written = execute_with_text_param(*statement, path); !written) {
        return std::unexpected("迁移前备份快照失败：" + written.error().message);
    }
    (void)register_snapshot(connection, path, SnapshotKind::PreAadMigration,
                            "system:migrate_to_aad_v2", current_salt_fingerprint(connection));
    return {};
}

// Plain and older values sealed bound to their place; current values kept.
std::expected<std::string, std::string> upgrade_field_to_v2(const VaultKey& key, std::int64_t id,
                                                            std::string_view column,
                                                            std::string_view stored) {
    // Empty values stay empty instead of turning into ciphertext, and version-2 values pass
    // through, so a row may hold a mixture of all kinds.
    if (stored.empty() || stored.starts_with(kSealPrefixV2)) {
        return std::string(stored);
    }
    // With the row id and column name as associated data, a ciphertext copied to another row or
    // column no longer opens.
    const std::string aad = item_field_aad(id, column);
    if (!stored.starts_with(kSealPrefixV1)) {
        return seal_field(key, aad, stored);
    }
    auto opened = unseal_value(key, {}, stored);
    if (!opened) {
        return std::unexpected("条目 #" + std::to_string(id) + " 列 " + std::string(column) +
                               " 解密失败，口令错误或密文损坏");
    }
    return seal_field(key, aad, *opened);
}

// `values` follows the SELECT order title, content, meta, tags, note. rewrite_rows pairs values[i]
// with kSealedItemColumns[i], so both orders must change together or values get bound to the wrong
// column.
struct Row {
    std::int64_t id = 0;
    std::array<std::string, 5> values;
};

// Collects the whole table before anything is updated, so the SELECT has been stepped to its end
// and no UPDATE changes a table still being read.
std::expected<std::vector<Row>, std::string> read_rows(Connection& connection) {
    auto statement = connection.prepare("SELECT id, title, content, meta, tags, note FROM items");
    if (!statement) {
        return std::unexpected(statement.error().message);
    }
    std::vector<Row> rows;
    while (true) {
        auto has_row = statement->step();
        if (!has_row) {
            return std::unexpected(has_row.error().message);
        }
        if (!*has_row) {
            return rows;
        }
        Row row;
        row.id = statement->column_int64(0);
        for (int i = 0; i < 5; ++i) {
            // Column 0 is the id, so values[0] comes from column 1, the title. A column without
            // text becomes an empty string and is written back as one.
            row.values[static_cast<std::size_t>(i)] =
                std::string(statement->column_text(i + 1).value_or(""));
        }
        rows.push_back(std::move(row));
    }
}

// The first value that does not open ends the pass. The caller then returns without committing, so
// rows updated before it are not kept either.
std::expected<void, std::string> rewrite_rows(Connection& connection, const VaultKey& key) {
    auto rows = read_rows(connection);
    if (!rows) {
        return std::unexpected(rows.error());
    }
    auto update = connection.prepare(
        "UPDATE items SET title = ?1, content = ?2, meta = ?3, tags = ?4, note = ?5 WHERE id = ?6");
    if (!update) {
        return std::unexpected(update.error().message);
    }
    for (Row& row : *rows) {
        for (std::size_t i = 0; i < kSealedItemColumns.size(); ++i) {
            auto value = upgrade_field_to_v2(key, row.id, kSealedItemColumns[i], row.values[i]);
            if (!value) {
                return std::unexpected(value.error());
            }
            row.values[i] = std::move(*value);
        }
        // One prepared statement serves all rows; SQLite rejects new bindings on a statement that
        // has been stepped and not reset.
        update->reset();
        auto written = update->bind_all(
            {row.values[0], row.values[1], row.values[2], row.values[3], row.values[4], row.id});
        if (written) {
            written = update->run();
        }
        if (!written) {
            return std::unexpected("更新条目 #" + std::to_string(row.id) +
                                   " 失败: " + written.error().message);
        }
    }
    return {};
}

// Returns no error: a key that does not open stays as stored and the item upgrade goes on without
// it.
void upgrade_ai_key(Connection& connection, const VaultKey& key) {
    const std::optional<std::string> stored = read_setting(connection, "ai_byok_api_key");
    if (!stored || trim(*stored).empty() || stored->starts_with(kSealPrefixV2)) {
        return;
    }
    // A value without a seal is taken as the plain key itself and sealed as it stands.
    std::string plain = *stored;
    if (is_sealed_value(*stored)) {
        auto opened = unseal_value(key, {}, *stored);
        if (!opened) {
            return;
        }
        plain = std::move(*opened);
    }
    if (auto update =
            connection.prepare("UPDATE settings SET v = ?1 WHERE k = 'ai_byok_api_key'")) {
        if (update->bind_text(1, seal_field(key, kAiKeyAad, plain))) {
            (void)update->run();
        }
    }
}

}  // namespace

std::expected<void, std::string> migrate_to_aad_v2(Connection& connection, const VaultKey& key) {
    if (!holds_older_values(connection)) {
        (void)write_setting(connection, "aad_version", kSupportedAadVersion);
        return {};
    }
    if (auto copied = write_pre_upgrade_copy(connection); !copied) {
        return copied;
    }
    auto transaction = Transaction::begin(connection);
    if (!transaction) {
        return std::unexpected(transaction.error().message);
    }
    if (auto rewritten = rewrite_rows(connection, key); !rewritten) {
        return rewritten;
    }
    // Replaced in the same transaction as the rows, so the stored verifier and the items cannot
    // end up in different formats.
    if (auto written = write_setting(connection, "enc_verifier", seal_verifier(key)); !written) {
        return std::unexpected(written.error().message);
    }
    if (auto written = write_setting(connection, "aad_version", kSupportedAadVersion); !written) {
        return std::unexpected(written.error().message);
    }
    upgrade_ai_key(connection, key);
    (void)rebuild_fts_if_present(connection);
    if (auto committed = transaction->commit(); !committed) {
        return std::unexpected("提交迁移事务失败: " + committed.error().message);
    }
    (void)compact_database(connection);
    return {};
}

}  // namespace tekamo
