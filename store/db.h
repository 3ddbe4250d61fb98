#pragma once
// The database file "data.db": opening, schema, full-text index upkeep and the small shared
// helpers (setting reads, vault presence tests, compaction, the register of database copies).
// Every function takes a connection whose lock the caller holds.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"

namespace tekamo {

enum class SnapshotKind { PreRestore = 0, PreAadMigration = 1, PrePurge = 2 };

// "pre-restore", "pre-aad-migration" or "pre-purge".
std::string_view snapshot_kind_text(SnapshotKind kind);

struct SnapshotRecord {
    std::int64_t id = 0;
    std::string path;
    SnapshotKind kind = SnapshotKind::PrePurge;
    std::string created_at;
    std::string created_by;
    std::int64_t key_epoch = 0;
    std::string salt_fingerprint;
    std::string cleanup_owner = "system";
    std::optional<std::int64_t> ttl_seconds = 604800;
    bool pinned = false;
};

struct SnapshotRow {
    std::int64_t id = 0;
    std::string path;
};

// Opens (creating when missing, with mode 0600) and prepares the database; on any failure the
// connection is closed again and SQLite's error is returned. The path is always a file name,
// never a URI, and the database's files are only ever opened by SQLite.
DbResult<Connection> open_database(const std::filesystem::path& path);

// The text of a failed `open_database` for a person: "cannot open the database <path>: "
// and the cause. The cause names what in the file system is in the way (a file where a folder
// should be, a missing permission, a link loop) when it can tell, else it is SQLite's text.
std::string describe_open_failure(const std::filesystem::path& path, const DbError& error);

// Assigns a pragma. Pragmas take no bound parameters, so the name must be an identifier and the
// value a bare word or number; anything else is refused without running.
DbResult<> set_pragma(Connection& connection, std::string_view name, std::string_view value);

DbResult<> init_schema(Connection& connection);

// Brings the full-text index into line with the rows: emptied while a vault exists, else rebuilt
// when the number of searchable rows and of index rows differ. Reads every row, so the start-up
// runs it in the background, through a connection of its own (`check_search_index_at`).
DbResult<> check_search_index(Connection& connection);
DbResult<> check_search_index_at(const std::filesystem::path& database);

// Presence tests: an error reads as absence.
bool search_index_exists(Connection& connection);
bool encryption_enabled(Connection& connection);
bool vault_is_configured(Connection& connection);
std::optional<std::string> read_setting(Connection& connection, std::string_view key);

// The encryption format this program writes and reads, in the settings row `aad_version`: the
// associated data every sealed value is bound to. A database whose row names a newer one is
// refused at start.
inline constexpr std::string_view kSupportedAadVersion = "2";
// True when a stored `aad_version` text is newer than this program understands.
bool aad_version_is_newer(std::string_view stored);
// The barrier text for a database that is too new, or nothing.
std::optional<std::string> format_barrier_violation(Connection& connection);

// Empties the full-text index and refills it from the searchable rows (left empty while a
// vault exists).
DbResult<> rebuild_search_index(Connection& connection);
// SQL around a replacement of every row of `items` inside the caller's transaction (other
// databases may be attached; only `main` is touched). The first takes away the triggers on
// `items` and the full-text table, so rows are removed and copied without per-row work; the
// second puts the triggers back, recounts the live items from the new rows, empties the change log
// and moves its generation on, and leaves an empty full-text table for `rebuild_search_index` to
// fill.
std::string begin_items_replacement();
std::string end_items_replacement();
// The full-text table and the triggers that keep it in step with `items`, as SQL that can run
// again at any time (it drops the triggers before creating them).
std::string search_index_schema();
// Inside the caller's transaction, before a pass that rewrites every item: drops the full-text
// table and its triggers, which would otherwise take each row out of the index one by one
// (tokenizing its old text). True when there was an index; `search_index_schema()` brings it back
// empty, in the same transaction.
DbResult<bool> drop_search_index(Connection& connection);

// Truncates the write-ahead log and rewrites the file so no old text stays on disk.
// Never fails; answers a warning when something was left behind.
std::optional<std::string> compact_database(Connection& connection);

// Error text: "登记快照失败: " and SQLite's text.
std::expected<SnapshotRecord, std::string> register_snapshot(Connection& connection,
                                                             std::string_view path,
                                                             SnapshotKind kind,
                                                             std::string_view created_by,
                                                             std::string_view salt_fingerprint);

// Reads the current row of a registry query selecting (id, path).
DbResult<SnapshotRow> read_snapshot_row(const Statement& statement);
// Steps through a registry query; the first read error ends the reading and is returned.
DbResult<std::vector<SnapshotRow>> read_snapshot_rows(Statement& statement);

// Runs a prepared statement once with `text` bound as ?1 (e.g. "VACUUM INTO ?1").
DbResult<> execute_with_text_param(Statement& statement, std::string_view text);

// Local time as RFC 3339 with a numeric offset ("+08:00", never "Z") and 0, 3, 6 or 9
// fraction digits, as many as the time needs.
std::string local_rfc3339(std::chrono::system_clock::time_point time);

}  // namespace tekamo
