#include "store/db.h"

#include "common/base64.h"
#include "common/file_io.h"
#include "common/text.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

namespace tekamo {

namespace {

constexpr int kWalRetryMs = 5;
constexpr std::int64_t kSnapshotTtlSeconds = 604800;

constexpr std::string_view kCreateTables = R"sql(
CREATE TABLE IF NOT EXISTS items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    type TEXT NOT NULL DEFAULT 'text',
    title TEXT NOT NULL DEFAULT '',
    content TEXT NOT NULL DEFAULT '',
    meta TEXT NOT NULL DEFAULT '{}',
    tags TEXT NOT NULL DEFAULT '',
    pinned INTEGER NOT NULL DEFAULT 0,
    secret INTEGER NOT NULL DEFAULT 0,
    use_count INTEGER NOT NULL DEFAULT 0,
    last_used_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    deleted_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_items_list ON items(deleted_at, pinned DESC, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_items_type ON items(type);
-- Live items in list order, so a page is read off the index without sorting every live row;
-- type, secret and deleted_at ride along so counting search results needs no table row.
CREATE INDEX IF NOT EXISTS idx_items_live_order ON items(
    pinned DESC, COALESCE(last_used_at, created_at) DESC, id DESC, type, secret, deleted_at)
    WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_items_live_type_order ON items(
    type, pinned DESC, COALESCE(last_used_at, created_at) DESC, id DESC, secret, deleted_at)
    WHERE deleted_at IS NULL;
CREATE TABLE IF NOT EXISTS settings (
    k TEXT PRIMARY KEY,
    v TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS snapshot_registry (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT NOT NULL UNIQUE,
    kind TEXT NOT NULL,
    created_at TEXT NOT NULL,
    created_by TEXT NOT NULL,
    key_epoch INTEGER NOT NULL DEFAULT 0,
    salt_fingerprint TEXT NOT NULL DEFAULT '',
    cleanup_owner TEXT NOT NULL DEFAULT 'system',
    ttl_seconds INTEGER,
    pinned INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_snapshot_kind ON snapshot_registry(kind, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_snapshot_salt ON snapshot_registry(salt_fingerprint);
)sql";

constexpr std::string_view kEmptySearchIndex =
    "DELETE FROM items_fts;\nINSERT INTO items_fts(items_fts) VALUES('rebuild');";

// When an item may be in the full-text index. `prefix` is "NEW." inside the triggers; the
// triggers alone also test for a vault verifier, so sealing can begin before the rows are.
std::string searchable_condition(std::string_view prefix, bool with_verifier_test) {
    const std::string p(prefix);
    std::string sql = p + "deleted_at IS NULL AND " + p + "secret = 0 AND " + p +
                      "type NOT IN ('api','wallet','card','account')";
    if (with_verifier_test) {
        sql += " AND NOT EXISTS (SELECT 1 FROM settings WHERE k = 'enc_verifier')";
    }
    for (const char* column : {"title", "content", "tags", "note"}) {
        sql += " AND " + p + column + " NOT GLOB 'enc:v[12]:*'";
    }
    return sql;
}

// The update trigger fires only for the columns the index holds or is decided by: a pin or a
// use re-deriving the row would rewrite its index entries (and a new index segment) each time.
std::string search_index_schema_text() {
    const std::string when_new = searchable_condition("NEW.", true);
    return R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS items_fts USING fts5(
    title, content, tags, note,
    tokenize='unicode61 remove_diacritics 2',
    prefix='2 3'
);
DROP TRIGGER IF EXISTS main.items_fts_ai;
DROP TRIGGER IF EXISTS main.items_fts_au;
DROP TRIGGER IF EXISTS main.items_fts_ad;
CREATE TRIGGER items_fts_ai AFTER INSERT ON items WHEN )sql" +
           when_new + R"sql( BEGIN
    DELETE FROM items_fts WHERE rowid = NEW.id;
    INSERT INTO items_fts(rowid, title, content, tags, note)
        VALUES (NEW.id, NEW.title, NEW.content, NEW.tags, NEW.note);
END;
CREATE TRIGGER items_fts_au
    AFTER UPDATE OF id, type, title, content, tags, note, secret, deleted_at ON items BEGIN
    DELETE FROM items_fts WHERE rowid = OLD.id;
    INSERT INTO items_fts(rowid, title, content, tags, note)
        SELECT NEW.id, NEW.title, NEW.content, NEW.tags, NEW.note WHERE )sql" +
           when_new + R"sql(;
END;
CREATE TRIGGER items_fts_ad AFTER DELETE ON items BEGIN
    DELETE FROM items_fts WHERE rowid = OLD.id;
END;
)sql";
}

// The number of live items per type, kept in the same transactions that change it, so a page
// total never counts every live row.
constexpr std::string_view kLiveCountTriggers = R"sql(
DROP TRIGGER IF EXISTS main.items_live_count_ai;
DROP TRIGGER IF EXISTS main.items_live_count_au;
DROP TRIGGER IF EXISTS main.items_live_count_ad;
CREATE TRIGGER items_live_count_ai AFTER INSERT ON items WHEN NEW.deleted_at IS NULL BEGIN
    INSERT INTO item_live_counts(type, live) VALUES (NEW.type, 1)
        ON CONFLICT(type) DO UPDATE SET live = live + 1;
END;
CREATE TRIGGER items_live_count_au AFTER UPDATE OF type, deleted_at ON items
    WHEN OLD.type IS NOT NEW.type OR (OLD.deleted_at IS NULL) != (NEW.deleted_at IS NULL) BEGIN
    UPDATE item_live_counts SET live = live - 1 WHERE type = OLD.type AND OLD.deleted_at IS NULL;
    INSERT INTO item_live_counts(type, live) SELECT NEW.type, 1 WHERE NEW.deleted_at IS NULL
        ON CONFLICT(type) DO UPDATE SET live = live + 1;
END;
CREATE TRIGGER items_live_count_ad AFTER DELETE ON items WHEN OLD.deleted_at IS NULL BEGIN
    UPDATE item_live_counts SET live = live - 1 WHERE type = OLD.type;
END;
)sql";

// The change log of the items: every insert, update and delete records the item's id with a number
// above every earlier one (one row per id), so a copy of the items kept in memory (the search
// corpus) reads again only the rows written since it last looked. A replacement of every row
// moves the generation on instead.
constexpr std::string_view kItemChangeLog = R"sql(
CREATE TABLE IF NOT EXISTS item_search_versions (name TEXT PRIMARY KEY, version INTEGER NOT NULL)
    WITHOUT ROWID;
INSERT OR IGNORE INTO item_search_versions(name, version) VALUES ('generation', 0);
DELETE FROM item_search_versions WHERE name = 'unindexed';
CREATE TABLE IF NOT EXISTS item_changes (id INTEGER PRIMARY KEY, seq INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS idx_item_changes_seq ON item_changes(seq);
DROP TRIGGER IF EXISTS main.items_unindexed_ai;
DROP TRIGGER IF EXISTS main.items_unindexed_au;
DROP TRIGGER IF EXISTS main.items_unindexed_ad;
DROP TRIGGER IF EXISTS main.items_changes_ai;
DROP TRIGGER IF EXISTS main.items_changes_au;
DROP TRIGGER IF EXISTS main.items_changes_ad;
CREATE TRIGGER items_changes_ai AFTER INSERT ON items BEGIN
    INSERT INTO item_changes(id, seq)
        VALUES (NEW.id, (SELECT COALESCE(MAX(seq), 0) + 1 FROM item_changes))
        ON CONFLICT(id) DO UPDATE SET seq = excluded.seq;
END;
CREATE TRIGGER items_changes_au AFTER UPDATE ON items BEGIN
    INSERT INTO item_changes(id, seq)
        VALUES (OLD.id, (SELECT COALESCE(MAX(seq), 0) + 1 FROM item_changes))
        ON CONFLICT(id) DO UPDATE SET seq = excluded.seq;
    INSERT INTO item_changes(id, seq)
        SELECT NEW.id, (SELECT COALESCE(MAX(seq), 0) + 1 FROM item_changes) WHERE NEW.id != OLD.id
        ON CONFLICT(id) DO UPDATE SET seq = excluded.seq;
END;
CREATE TRIGGER items_changes_ad AFTER DELETE ON items BEGIN
    INSERT INTO item_changes(id, seq)
        VALUES (OLD.id, (SELECT COALESCE(MAX(seq), 0) + 1 FROM item_changes))
        ON CONFLICT(id) DO UPDATE SET seq = excluded.seq;
END;
)sql";

// Every trigger on `items`: the three texts above create them all.
constexpr std::array<const char*, 9> kItemTriggers = {
    "items_fts_ai",        "items_fts_au",        "items_fts_ad",
    "items_live_count_ai", "items_live_count_au", "items_live_count_ad",
    "items_changes_ai",    "items_changes_au",    "items_changes_ad"};

// The live count and the change log, with their triggers. A file from before
// the count gets it computed once, in the transaction that creates it (the caller's, when the
// schema is checked inside one).
DbResult<> create_item_counters(Connection& connection) {
    std::optional<Transaction> transaction;
    if (sqlite3_get_autocommit(connection.handle()) != 0) {
        auto begun = Transaction::begin(connection);
        if (!begun) {
            return std::unexpected(std::move(begun.error()));
        }
        transaction.emplace(std::move(*begun));
    }
    auto exists = connection.query_int64(
        "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND "
        "name='item_live_counts')");
    if (!exists) {
        return std::unexpected(std::move(exists.error()));
    }
    if (*exists == 0) {
        auto created = connection.exec(
            "CREATE TABLE item_live_counts (type TEXT PRIMARY KEY, live INTEGER NOT NULL) "
            "WITHOUT ROWID;"
            "INSERT INTO item_live_counts(type, live) "
            "SELECT type, COUNT(*) FROM items WHERE deleted_at IS NULL GROUP BY type;");
        if (!created) {
            return created;
        }
    }
    if (auto triggers = connection.exec(kLiveCountTriggers); !triggers) {
        return triggers;
    }
    if (auto logged = connection.exec(kItemChangeLog); !logged) {
        return logged;
    }
    return transaction ? transaction->commit() : DbResult<>{};
}

bool query_is_one(Connection& connection, std::string_view sql) {
    auto value = connection.query_int64(sql);
    return value && *value == 1;
}

bool is_identifier(std::string_view text) {
    if (text.empty() || (text[0] >= '0' && text[0] <= '9')) {
        return false;
    }
    for (char c : text) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool is_pragma_value(std::string_view text) {
    std::string_view rest = text;
    if (!rest.empty() && rest[0] == '-') {
        rest.remove_prefix(1);
    }
    return is_identifier(rest) ||
           (!rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos);
}

// The database's files are never opened outside SQLite: under POSIX, closing any descriptor of
// a file drops every lock the process holds on it, and a process without its lock on the
// shared-memory index lets the next one rebuild that index under it. Modes are set by path.

// For a file just seen to be a regular file. Without /proc the C library cannot change a mode
// without following links; then the plain call does.
void set_mode_by_path(const std::filesystem::path& file, mode_t mode) {
    if (::fchmodat(AT_FDCWD, file.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0 && errno == EOPNOTSUPP) {
        (void)::chmod(file.c_str(), mode);
    }
}

// Creates the database file owner-only when it does not exist yet (SQLite gives its -wal and
// -shm files the database's mode).
void create_private_file(const std::filesystem::path& path) {
    if (::mknod(path.c_str(), S_IFREG | 0600, 0) == 0) {
        set_mode_by_path(path, 0600);  // whatever the umask took away
    }
    // Otherwise it exists already, or SQLite reports why it cannot be opened.
}

// Narrows the database and its companions to owner-only when they are wider. Best effort: a
// folder on a file system without modes (a move to removable media) must still open.
void narrow_file_modes(const std::filesystem::path& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::path file = path;
        file += suffix;
        struct stat info {};
        if (::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            (info.st_mode & 0077) != 0) {
            set_mode_by_path(file, info.st_mode & 0700);
        }
    }
}

DbResult<> add_note_column_if_missing(Connection& connection) {
    auto info = connection.prepare("PRAGMA table_info(items)");
    if (!info) {
        return std::unexpected(std::move(info.error()));
    }
    for (;;) {
        auto has_row = info->step();
        if (!has_row) {
            return std::unexpected(std::move(has_row.error()));
        }
        if (!*has_row) {
            break;
        }
        if (info->column_text(1) == "note") {
            return {};
        }
    }
    return connection.exec("ALTER TABLE items ADD COLUMN note TEXT NOT NULL DEFAULT ''");
}

// True when the full-text index holds as many rows as there are searchable items (none while a
// vault exists).
DbResult<bool> search_index_agrees(Connection& connection) {
    auto indexed = connection.query_int64("SELECT COUNT(*) FROM items_fts");
    if (!indexed) {
        return std::unexpected(std::move(indexed.error()));
    }
    if (encryption_enabled(connection)) {
        return *indexed == 0;
    }
    auto searchable = connection.query_int64("SELECT COUNT(*) FROM items WHERE " +
                                             searchable_condition("", false));
    if (!searchable) {
        return std::unexpected(std::move(searchable.error()));
    }
    return *searchable == *indexed;
}

// Empties the index under a vault and rebuilds it when it holds another number of rows than
// there are searchable items; both counts read every row.
DbResult<> align_search_index_counts(Connection& connection) {
    if (!search_index_exists(connection)) {
        return {};
    }
    auto agrees = search_index_agrees(connection);
    if (!agrees) {
        return std::unexpected(std::move(agrees.error()));
    }
    if (*agrees) {
        return {};
    }
    if (encryption_enabled(connection)) {
        return connection.exec(kEmptySearchIndex);
    }
    return rebuild_search_index(connection);
}

// ---- Whether the file already holds the schema ----

// The schema as `init_schema` builds it, in a database of its own in memory.
DbResult<Connection> schema_model() {
    auto model = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!model) {
        return model;
    }
    if (auto built = init_schema(*model); !built) {
        return std::unexpected(std::move(built.error()));
    }
    return model;
}

DbResult<std::set<std::string>> column_names(Connection& connection, std::string_view table) {
    auto columns = connection.prepare("SELECT name FROM pragma_table_info(?1)");
    if (!columns) {
        return std::unexpected(std::move(columns.error()));
    }
    if (auto bound = columns->bind_text(1, table); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    std::set<std::string> names;
    for (;;) {
        auto has_row = columns->step();
        if (!has_row) {
            return std::unexpected(std::move(has_row.error()));
        }
        if (!*has_row) {
            return names;
        }
        names.emplace(columns->column_text(0).value_or(""));
    }
}

// Whether `file` holds an object like the model's current row: present under its name, a
// trigger with the same text (triggers are made again whenever the schema is brought up to
// date), a table with at least the model's columns.
DbResult<bool> holds_model_object(Connection& file, Statement& stored, Connection& model,
                                  const Statement& object) {
    const std::string type(object.column_text(0).value_or(""));
    const std::string name(object.column_text(1).value_or(""));
    stored.reset();
    if (auto bound = stored.bind_all({type, name}); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    auto found = stored.step();
    if (!found || !*found) {
        return found;
    }
    if (type == "trigger") {
        return stored.column_text(0) == object.column_text(2);
    }
    if (type != "table") {
        return true;
    }
    auto wanted = column_names(model, name);
    auto present = column_names(file, name);
    if (!wanted || !present) {
        return std::unexpected(wanted ? present.error() : wanted.error());
    }
    return std::ranges::includes(*present, *wanted);
}

// True when `init_schema` would find nothing to do: every table, index and trigger it makes is
// there as it would make it, and so is the counters' row (whether the index agrees with the
// items is checked in the background after start-up). Reads only, so a database on a full disk
// still opens.
DbResult<bool> schema_is_current(Connection& file) {
    auto model = schema_model();
    if (!model) {
        return std::unexpected(std::move(model.error()));
    }
    auto objects =
        model->prepare("SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite%'");
    auto stored = file.prepare("SELECT sql FROM sqlite_master WHERE type = ?1 AND name = ?2");
    if (!objects || !stored) {
        return std::unexpected(objects ? stored.error() : objects.error());
    }
    for (;;) {
        auto has_row = objects->step();
        if (!has_row) {
            return std::unexpected(std::move(has_row.error()));
        }
        if (!*has_row) {
            break;
        }
        auto held = holds_model_object(file, *stored, *model, *objects);
        if (!held || !*held) {
            return held;
        }
    }
    if (!query_is_one(file,
                      "SELECT EXISTS(SELECT 1 FROM item_search_versions "
                      "WHERE name = 'generation')")) {
        return false;
    }
    return true;
}

DbError column_type_error(const Statement& statement, int index) {
    return {SQLITE_MISMATCH, "invalid column type " +
                                 sqlite_type_name(statement.column_type(index)) +
                                 " at index: " + std::to_string(index) +
                                 ", name: " + std::string(statement.column_name(index))};
}

// The checkpoint reports a reader that kept it from finishing as a busy flag, not as an error.
std::optional<std::string> truncate_wal(Connection& connection) {
    auto checkpoint = connection.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!checkpoint) {
        return "WAL 未能截断：" + checkpoint.error().message;
    }
    auto has_row = checkpoint->step();
    if (!has_row) {
        return "WAL 未能截断：" + has_row.error().message;
    }
    if (*has_row && checkpoint->column_int64(0) != 0) {
        return "WAL 未能完全截断，旧内容可能还留在磁盘上";
    }
    return std::nullopt;
}

// ---- Why a database cannot be opened ----

bool accessible(const std::filesystem::path& path, int mode) {
    return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

// Every folder on the way must exist, be a folder and let us through.
std::optional<std::string> obstacle_on_the_way(const std::filesystem::path& folder) {
    std::filesystem::path prefix;
    for (const std::filesystem::path& part : folder) {
        prefix /= part;
        struct stat info {};
        if (::stat(prefix.c_str(), &info) != 0) {
            switch (errno) {
                case ENOENT:
                    return "the folder " + prefix.string() + " does not exist";
                case EACCES:
                    return "no permission to enter the folder " + prefix.parent_path().string();
                case ELOOP:
                    return prefix.string() + " is a link that leads in a circle";
                default:
                    return prefix.string() + ": " + system_text(errno);
            }
        }
        if (!S_ISDIR(info.st_mode)) {
            return prefix.string() + " is a file, not a folder";
        }
    }
    return std::nullopt;
}

std::optional<std::string> no_write_permission(const std::filesystem::path& folder) {
    if (accessible(folder, W_OK | X_OK)) {
        return std::nullopt;
    }
    if (errno == EROFS) {
        return "the folder " + folder.string() + " is on a read-only file system";
    }
    return "no permission to create files in the folder " + folder.string();
}

// What in the file system keeps the database at `file` from opening, when anything does.
std::optional<std::string> obstacle_for_database(const std::filesystem::path& file) {
    if (file.native().find('\0') != std::string::npos) {
        return "the path holds U+0000";
    }
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    if (auto obstacle = obstacle_on_the_way(folder)) {
        return obstacle;
    }
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        if (errno == ELOOP) {
            return std::string("it is a link that leads in a circle");
        }
        return no_write_permission(folder);
    }
    if (S_ISDIR(info.st_mode)) {
        return std::string("it is a folder, not a file");
    }
    if (!accessible(file, R_OK | W_OK)) {
        return std::string("no permission to read and write it");
    }
    for (const char* suffix : {"-wal", "-shm"}) {
        std::filesystem::path companion = file;
        companion += suffix;
        if (::stat(companion.c_str(), &info) == 0 && !accessible(companion, R_OK | W_OK)) {
            return "no permission to read and write " + companion.string();
        }
    }
    // SQLite creates the -wal and -shm files beside the database.
    return no_write_permission(folder);
}

std::optional<std::string> cause_from_code(int code) {
    switch (code) {
        case SQLITE_CANTOPEN_ISDIR:
            return std::string("it is a folder, not a file");
        case SQLITE_CANTOPEN_SYMLINK:
            return std::string("it is a link, and links are refused");
        case SQLITE_CANTOPEN_FULLPATH:
            return std::string("its full path cannot be worked out");
        default:
            return std::nullopt;
    }
}

}  // namespace

std::string begin_items_replacement() {
    std::string sql;
    for (const char* name : kItemTriggers) {
        sql += "DROP TRIGGER IF EXISTS main." + std::string(name) + ";";
    }
    return sql + "DROP TABLE IF EXISTS main.items_fts;";
}

std::string end_items_replacement() {
    return std::string(kLiveCountTriggers) +
           "DELETE FROM main.item_live_counts;"
           "INSERT INTO main.item_live_counts(type, live) "
           "SELECT type, COUNT(*) FROM main.items WHERE deleted_at IS NULL GROUP BY type;" +
           std::string(kItemChangeLog) +
           "DELETE FROM main.item_changes;"
           "UPDATE main.item_search_versions SET version = version + 1 WHERE name = 'generation';" +
           search_index_schema_text();
}

std::string search_index_schema() {
    return search_index_schema_text();
}

DbResult<bool> drop_search_index(Connection& connection) {
    if (!search_index_exists(connection)) {
        return false;
    }
    auto dropped = connection.exec(
        "DROP TRIGGER IF EXISTS main.items_fts_ai;"
        "DROP TRIGGER IF EXISTS main.items_fts_au;"
        "DROP TRIGGER IF EXISTS main.items_fts_ad;"
        "DROP TABLE main.items_fts;");
    if (!dropped) {
        return std::unexpected(std::move(dropped.error()));
    }
    return true;
}

std::string_view snapshot_kind_text(SnapshotKind kind) {
    switch (kind) {
        case SnapshotKind::PreRestore:
            return "pre-restore";
        case SnapshotKind::PreAadMigration:
            return "pre-aad-migration";
        case SnapshotKind::PrePurge:
            return "pre-purge";
    }
    return "pre-purge";
}

namespace {

// A second process switching the same new file to WAL gets "busy" at once, without the busy
// handler, so the switch is retried for as long as a statement would wait.
DbResult<> switch_to_wal(Connection& connection) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        auto switched = set_pragma(connection, "journal_mode", "WAL");
        if (switched || (switched.error().code & 0xFF) != SQLITE_BUSY ||
            std::chrono::steady_clock::now() >= deadline) {
            return switched;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kWalRetryMs));
    }
}

// A file that came with plain index rows keeps none while its vault is locked. Only a row found
// makes it write, so a full disk still opens; a failure is left to the background check.
void empty_search_index_under_vault(Connection& connection) {
    if (encryption_enabled(connection) && search_index_exists(connection) &&
        query_is_one(connection, "SELECT EXISTS(SELECT 1 FROM items_fts)")) {
        (void)connection.exec(kEmptySearchIndex);
    }
}

// One write transaction, so two processes opening the same file at once cannot interleave the
// migration or the dropping and re-creating of the triggers.
DbResult<> init_schema_exclusively(Connection& connection) {
    auto transaction = Transaction::begin(connection);
    if (!transaction) {
        return std::unexpected(std::move(transaction.error()));
    }
    if (auto initialised = init_schema(connection); !initialised) {
        return initialised;
    }
    return transaction->commit();
}

// Writes only when the schema needs it: a database whose disk is full still opens for reading.
DbResult<> prepare_connection(Connection& connection) {
    if (auto wal = switch_to_wal(connection); !wal) {
        return wal;
    }
    if (auto sync = set_pragma(connection, "synchronous", "NORMAL"); !sync) {
        return sync;
    }
    DbResult<bool> current;
    if (auto snapshot = Transaction::begin_read(connection)) {
        current = schema_is_current(connection);
    }
    if (!current || !*current) {
        // Also after a failed check: the write transaction repairs it or reports the real cause.
        if (auto initialised = init_schema_exclusively(connection); !initialised) {
            return initialised;
        }
    }
    empty_search_index_under_vault(connection);
    return {};
}

}  // namespace

DbResult<Connection> open_database(const std::filesystem::path& path) {
    // The library may read a name beginning "file:" as a URI even without the URI flag; an
    // absolute path never begins so.
    std::error_code ec;
    std::filesystem::path file = std::filesystem::absolute(path, ec);
    if (ec) {
        file = path;
    }
    if (file.native().find('\0') != std::string::npos) {
        // The system would cut the path there and open some other file.
        return std::unexpected(DbError{SQLITE_CANTOPEN, "unable to open database file"});
    }
    create_private_file(file);
    narrow_file_modes(file);
    auto connection = Connection::open(
        file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!connection) {
        return connection;
    }
    // SQLite falls back to reading a file it may not write, and an open that writes nothing
    // (a whole schema) would not notice: every later save would fail instead.
    if (sqlite3_db_readonly(connection->handle(), "main") == 1) {
        connection->close();
        return std::unexpected(DbError{SQLITE_READONLY, "attempt to write a readonly database"});
    }
    if (auto prepared = prepare_connection(*connection); !prepared) {
        connection->close();
        return std::unexpected(std::move(prepared.error()));
    }
    return connection;
}

std::string describe_open_failure(const std::filesystem::path& path, const DbError& error) {
    std::optional<std::string> cause;
    switch (error.code & 0xFF) {
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_READONLY:
        case SQLITE_IOERR:
        case SQLITE_AUTH:
            cause = obstacle_for_database(path);
            if (!cause) {
                cause = cause_from_code(error.code);
            }
            break;
        default:
            break;
    }
    return "cannot open the database " + to_valid_utf8(path.string()) + ": " +
           cause.value_or(error.message);
}

DbResult<> set_pragma(Connection& connection, std::string_view name, std::string_view value) {
    if (!is_identifier(name) || !is_pragma_value(value)) {
        return std::unexpected(DbError{SQLITE_MISUSE, "invalid pragma assignment"});
    }
    auto statement = connection.prepare("PRAGMA " + std::string(name) + " = " + std::string(value));
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    return statement->run();
}

DbResult<> init_schema(Connection& connection) {
    if (auto created = connection.exec(kCreateTables); !created) {
        return created;
    }
    if (auto migrated = add_note_column_if_missing(connection); !migrated) {
        return migrated;
    }
    if (auto counted = create_item_counters(connection); !counted) {
        return counted;
    }
    // A new index table (a file from before it) is filled at once; an existing one is checked
    // against the rows in the background after start-up (check_search_index), as the counts
    // read every row.
    const bool had_index = search_index_exists(connection);
    if (auto indexed = connection.exec(search_index_schema_text()); !indexed) {
        return indexed;
    }
    return had_index ? DbResult<>{} : rebuild_search_index(connection);
}

DbResult<> check_search_index(Connection& connection) {
    return align_search_index_counts(connection);
}

DbResult<> check_search_index_at(const std::filesystem::path& database) {
    auto connection =
        Connection::open(database.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!connection) {
        return std::unexpected(std::move(connection.error()));
    }
    if (auto timed = connection->set_busy_timeout(kBusyTimeoutMs); !timed) {
        return timed;
    }
    return check_search_index(*connection);
}

bool search_index_exists(Connection& connection) {
    return query_is_one(connection,
                        "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND "
                        "name='items_fts')");
}

bool encryption_enabled(Connection& connection) {
    return query_is_one(connection, "SELECT EXISTS(SELECT 1 FROM settings WHERE k = 'enc_salt')") &&
           query_is_one(connection,
                        "SELECT EXISTS(SELECT 1 FROM settings WHERE k = 'enc_verifier')");
}

bool vault_is_configured(Connection& connection) {
    const std::optional<std::string> salt = read_setting(connection, "enc_salt");
    return salt && base64_decode(*salt).has_value() &&
           query_is_one(connection,
                        "SELECT EXISTS(SELECT 1 FROM settings WHERE k = 'enc_verifier')");
}

std::optional<std::string> read_setting(Connection& connection, std::string_view key) {
    auto statement = connection.prepare("SELECT v FROM settings WHERE k = ?1");
    if (!statement || !statement->bind_text(1, key)) {
        return std::nullopt;
    }
    auto has_row = statement->step();
    if (!has_row || !*has_row) {
        return std::nullopt;
    }
    return statement->column_text(0).transform([](std::string_view v) { return std::string(v); });
}

DbResult<> rebuild_search_index(Connection& connection) {
    if (!search_index_exists(connection)) {
        return {};
    }
    // A new table instead of emptying the old one: deleting from the index tokenizes every old
    // row again, and a table emptied that way also fills markedly slower than a new one. The
    // savepoint keeps the old index should any step fail.
    std::string sql =
        "SAVEPOINT rebuild_search_index;"
        "DROP TABLE main.items_fts;" +
        search_index_schema_text();
    if (!encryption_enabled(connection)) {
        sql +=
            "INSERT INTO items_fts(rowid, title, content, tags, note) "
            "SELECT id, title, content, tags, note FROM items WHERE " +
            searchable_condition("", false) + ";";
    }
    sql += "RELEASE rebuild_search_index;";
    auto rebuilt = connection.exec(sql);
    if (!rebuilt) {
        (void)connection.exec("ROLLBACK TO rebuild_search_index; RELEASE rebuild_search_index;");
    }
    return rebuilt;
}

std::optional<std::string> compact_database(Connection& connection) {
    std::optional<std::string> warning = truncate_wal(connection);
    if (auto vacuumed = connection.exec("VACUUM;"); !vacuumed) {
        warning = "整理数据库失败，旧内容可能还留在文件里：" + vacuumed.error().message;
    }
    (void)connection.exec("PRAGMA wal_checkpoint(TRUNCATE);");
    return warning;
}

std::expected<SnapshotRecord, std::string> register_snapshot(Connection& connection,
                                                             std::string_view path,
                                                             SnapshotKind kind,
                                                             std::string_view created_by,
                                                             std::string_view salt_fingerprint) {
    const auto failed = [](const DbError& error) {
        return std::unexpected("登记快照失败: " + error.message);
    };
    SnapshotRecord record;
    record.path = std::string(path);
    record.kind = kind;
    record.created_at = local_rfc3339(std::chrono::system_clock::now());
    record.created_by = std::string(created_by);
    record.salt_fingerprint = std::string(salt_fingerprint);

    auto upsert = connection.prepare(R"sql(
INSERT INTO snapshot_registry(path, kind, created_at, created_by, key_epoch, salt_fingerprint,
                              cleanup_owner, ttl_seconds, pinned)
VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)
ON CONFLICT(path) DO UPDATE SET
    kind = excluded.kind,
    key_epoch = excluded.key_epoch,
    salt_fingerprint = excluded.salt_fingerprint,
    ttl_seconds = excluded.ttl_seconds,
    pinned = excluded.pinned)sql");
    if (!upsert) {
        return failed(upsert.error());
    }
    auto written = upsert->bind_all({record.path, snapshot_kind_text(kind), record.created_at,
                                     record.created_by, record.key_epoch, record.salt_fingerprint,
                                     record.cleanup_owner, kSnapshotTtlSeconds, 0});
    if (written) {
        written = upsert->run();
    }
    if (!written) {
        return failed(written.error());
    }

    // The last inserted row id is stale when the upsert updated an existing row, so the
    // record is read back by its path; it also shows what the update kept.
    auto stored = connection.prepare(
        "SELECT id, created_at, created_by, cleanup_owner FROM snapshot_registry WHERE path = ?1");
    if (!stored) {
        return failed(stored.error());
    }
    if (auto bound = stored->bind_text(1, record.path); !bound) {
        return failed(bound.error());
    }
    auto has_row = stored->step();
    if (!has_row) {
        return failed(has_row.error());
    }
    if (!*has_row) {
        return failed(DbError{SQLITE_NOTFOUND, "snapshot row missing after insert"});
    }
    record.id = stored->column_int64(0);
    record.created_at = std::string(stored->column_text(1).value_or(record.created_at));
    record.created_by = std::string(stored->column_text(2).value_or(record.created_by));
    record.cleanup_owner = std::string(stored->column_text(3).value_or(record.cleanup_owner));
    return record;
}

DbResult<SnapshotRow> read_snapshot_row(const Statement& statement) {
    if (statement.column_type(0) != SQLITE_INTEGER) {
        return std::unexpected(column_type_error(statement, 0));
    }
    const std::optional<std::string_view> path = statement.column_text(1);
    if (!path) {
        return std::unexpected(column_type_error(statement, 1));
    }
    return SnapshotRow{statement.column_int64(0), std::string(*path)};
}

DbResult<std::vector<SnapshotRow>> read_snapshot_rows(Statement& statement) {
    std::vector<SnapshotRow> rows;
    for (;;) {
        auto has_row = statement.step();
        if (!has_row) {
            return std::unexpected(std::move(has_row.error()));
        }
        if (!*has_row) {
            return rows;
        }
        auto row = read_snapshot_row(statement);
        if (!row) {
            return std::unexpected(std::move(row.error()));
        }
        rows.push_back(std::move(*row));
    }
}

DbResult<> execute_with_text_param(Statement& statement, std::string_view text) {
    statement.reset();
    auto done = statement.bind_text(1, text);
    if (done) {
        done = statement.run();
    }
    statement.reset();
    return done;
}

std::string local_rfc3339(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
    const auto whole_seconds = floor<seconds>(since_epoch);
    const auto nanos = (since_epoch - whole_seconds).count();
    const std::time_t seconds_value = static_cast<std::time_t>(whole_seconds.count());
    std::tm local{};
    localtime_r(&seconds_value, &local);

    std::array<char, 32> date{};
    std::strftime(date.data(), date.size(), "%Y-%m-%dT%H:%M:%S", &local);
    std::string text(date.data());
    std::array<char, 48> part{};
    if (nanos != 0) {
        if (nanos % 1000000 == 0) {
            std::snprintf(part.data(), part.size(), ".%03lld",
                          static_cast<long long>(nanos / 1000000));
        } else if (nanos % 1000 == 0) {
            std::snprintf(part.data(), part.size(), ".%06lld",
                          static_cast<long long>(nanos / 1000));
        } else {
            std::snprintf(part.data(), part.size(), ".%09lld", static_cast<long long>(nanos));
        }
        text += part.data();
    }
    const long offset_minutes = local.tm_gmtoff / 60;
    const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    std::snprintf(part.data(), part.size(), "%c%02ld:%02ld", offset_minutes < 0 ? '-' : '+',
                  magnitude / 60, magnitude % 60);
    text += part.data();
    return text;
}

namespace {

// Digits only, with an optional leading "+", within the unsigned 32-bit range.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

bool aad_version_is_newer(std::string_view stored) {
    if (const auto number = parse_u32(stored)) {
        return *number > *parse_u32(kSupportedAadVersion);
    }
    return stored > kSupportedAadVersion;
}

std::optional<std::string> format_barrier_violation(Connection& connection) {
    auto statement = connection.prepare("SELECT v FROM settings WHERE k = 'aad_version'");
    if (!statement) {
        return std::nullopt;
    }
    auto has_row = statement->step();
    if (!has_row || !*has_row) {
        return std::nullopt;
    }
    const auto stored = statement->column_text(0);
    if (!stored || !aad_version_is_newer(*stored)) {
        return std::nullopt;
    }
    return "BARRIER_VIOLATION: Database has unsupported forward AAD version '" +
           std::string(*stored) + "' (current supported binary max version is '" +
           std::string(kSupportedAadVersion) +
           "'). Running an older binary against a newer database format is prohibited to "
           "prevent data corruption.";
}

}  // namespace tekamo
