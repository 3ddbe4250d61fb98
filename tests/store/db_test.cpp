/*
 * Exercises the database layer against real SQLite files: opening and repairing the schema, the
 * triggers that feed the search index, the live counts and the change log, vault settings,
 * compaction, the snapshot registry and local timestamps. Tests that need a file make a temporary
 * folder and go through open_or_fail, while raw_open gives a connection without the schema work.
 * Small SQL helpers then damage, write or count rows directly, so a result is checked in the
 * tables and not just through the functions under test. Inner blocks close a connection before the
 * next open, because much of the repair happens during opening and needs the earlier state on
 * disk. Process-wide state such as the umask, the working folder and TZ is put back afterwards,
 * since later tests in the process share it.
 */
#include "store/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/store/full_disk.h"
#include "tests/store/temp_dir.h"
#include "tests/support/ordinary_user.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;

// Moves the connection out of the result, so the caller owns it and closes it by scope. EXPECT is
// used because the bare return inside ASSERT compiles only in a void function.
Connection open_or_fail(const fs::path& path) {
    auto connection = open_database(path);
    EXPECT_TRUE(connection.has_value()) << (connection ? "" : connection.error().message);
    return std::move(*connection);
}

// A plain connection, as another process or an older version would have.
Connection raw_open(const fs::path& path) {
    // Goes past open_database, so no tables are made and nothing is migrated. The CREATE flag lets
    // the older-file test start from a path that does not exist yet.
    auto connection = Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(connection.has_value());
    return std::move(*connection);
}

// Being void, this can use ASSERT, but a failed ASSERT leaves only this helper: the calling test
// goes on with its next line.
void exec(Connection& db, const std::string& sql) {
    auto done = db.exec(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
}

std::int64_t count(Connection& db, const std::string& sql) {
    auto value = db.query_int64(sql);
    EXPECT_TRUE(value.has_value()) << sql;
    return value.value_or(-1);
}

// Collects one column of the result in row order. An error while stepping ends the loop just as
// the last row does, so it shows up as a list that is too short.
std::vector<std::string> texts(Connection& db, const std::string& sql, int column = 0) {
    std::vector<std::string> out;
    auto statement = db.prepare(sql);
    EXPECT_TRUE(statement.has_value()) << sql;
    while (statement && statement->step().value_or(false)) {
        // A value that cannot be read as text stays in the list as a marker, so a NULL makes the
        // comparison fail visibly and is not dropped.
        out.emplace_back(statement->column_text(column).value_or("<not text>"));
    }
    return out;
}

// The defaults describe a row that the triggers do index: plain text, not secret, not deleted. A
// test names just the fields it wants to differ, as in {.type = "card"}.
struct NewItem {
    std::string type = "text";
    std::string title = "title";
    std::string content = "content";
    std::string tags{};
    std::string note{};
    int secret = 0;
    bool deleted = false;
};

// Writes the row with plain SQL, so the triggers are the only thing that can index, count or log
// it. The deleted flag becomes a deleted_at of 't' or NULL.
std::int64_t insert_item(Connection& db, const NewItem& item) {
    auto insert = db.prepare(
        "INSERT INTO items(type, title, content, tags, note, secret, created_at, updated_at, "
        "deleted_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, 't', 't', ?7)");
    EXPECT_TRUE(insert.has_value());
    EXPECT_TRUE(insert
                    ->bind_all({item.type, item.title, item.content, item.tags, item.note,
                                item.secret, item.deleted ? SqlParam("t") : SqlParam(nullptr)})
                    .has_value());
    EXPECT_TRUE(insert->run().has_value());
    // SQLite puts this value back when a trigger ends, so the triggers' own inserts do not hide
    // the id of the item.
    return db.last_insert_rowid();
}

// An index row carries the id of its item as rowid, so this asks for the row itself and needs no
// knowledge of the text.
bool indexed(Connection& db, std::int64_t id) {
    return count(db, "SELECT COUNT(*) FROM items_fts WHERE rowid = " + std::to_string(id)) == 1;
}

// Writes both settings rows that make a vault count as enabled. The verifier is a fixed text, as
// these tests never check it against a password.
void add_vault_rows(Connection& db, const std::string& salt) {
    auto insert = db.prepare(
        "INSERT INTO settings(k, v) VALUES('enc_salt', ?1), ('enc_verifier', 'enc:v2:x')");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind_text(1, salt).has_value());
    ASSERT_TRUE(insert->run().has_value());
}

TEST(Database, CreatesTheSchema) {
    testing::TempDir dir;
    Connection db = open_or_fail(dir / "data.db");

    // AND binds tighter than OR here. The first part drops SQLite's own objects and the shadow
    // tables of the index, such as items_fts_data, but its pattern also drops the triggers
    // items_fts_ad, items_fts_ai and items_fts_au. The last LIKE brings those back, since an
    // underscore stands for exactly one character.
    EXPECT_EQ(texts(db,
                    "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND "
                    "name NOT LIKE 'items_fts_%' OR name LIKE 'items_fts_a_' ORDER BY name"),
              (std::vector<std::string>{"idx_item_changes_seq",
                                        "idx_items_list",
                                        "idx_items_live_order",
                                        "idx_items_live_type_order",
                                        "idx_items_type",
                                        "idx_snapshot_kind",
                                        "idx_snapshot_salt",
                                        "item_changes",
                                        "item_live_counts",
                                        "item_search_versions",
                                        "items",
                                        "items_changes_ad",
                                        "items_changes_ai",
                                        "items_changes_au",
                                        "items_fts",
                                        "items_fts_ad",
                                        "items_fts_ai",
                                        "items_fts_au",
                                        "items_live_count_ad",
                                        "items_live_count_ai",
                                        "items_live_count_au",
                                        "settings",
                                        "snapshot_registry"}));
    // The note column comes last in a new file too, which is where the migration test expects it
    // in an upgraded one. Both kinds of file thus share one column order.
    EXPECT_EQ(texts(db, "SELECT name FROM pragma_table_info('items') ORDER BY cid"),
              (std::vector<std::string>{"id", "type", "title", "content", "meta", "tags", "pinned",
                                        "secret", "use_count", "last_used_at", "created_at",
                                        "updated_at", "deleted_at", "note"}));
    EXPECT_EQ(
        texts(db, "SELECT name FROM pragma_table_info('snapshot_registry') ORDER BY cid"),
        (std::vector<std::string>{"id", "path", "kind", "created_at", "created_by", "key_epoch",
                                  "salt_fingerprint", "cleanup_owner", "ttl_seconds", "pinned"}));
    // These options can only be seen in the stored CREATE text. The first folds accents, so cafe
    // finds Café; the second keeps extra indexes for prefixes of two and three characters, such as
    // the br that finds brûlée below.
    const std::string fts_sql =
        texts(db, "SELECT sql FROM sqlite_master WHERE name='items_fts'")[0];
    EXPECT_NE(fts_sql.find("tokenize='unicode61 remove_diacritics 2'"), std::string::npos);
    EXPECT_NE(fts_sql.find("prefix='2 3'"), std::string::npos);

    // WAL mode is stored in the file, but synchronous and busy_timeout belong to a connection, so
    // each open has to set them again.
    EXPECT_EQ(texts(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(count(db, "PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(count(db, "PRAGMA busy_timeout"), 5000);
    EXPECT_TRUE(search_index_exists(db));

    // Prefix and diacritic-free matching work on what the triggers index.
    insert_item(db, {.content = "Café crème brûlée"});
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items_fts WHERE items_fts MATCH '\"cafe\"'"), 1);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items_fts WHERE items_fts MATCH '\"br\"*'"), 1);
}

// The second open meets a finished schema. It must neither fail on objects that exist nor index
// the stored row twice.
TEST(Database, OpeningAgainKeepsDataAndObjects) {
    testing::TempDir dir;
    {
        Connection db = open_or_fail(dir / "data.db");
        insert_item(db, {});
    }
    Connection db = open_or_fail(dir / "data.db");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items"), 1);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items_fts"), 1);
    // Three groups of triggers, for the change log, the index and the live counts, with one each
    // for insert, update and delete: 3 x 3 = 9.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger'"), 9);
}

// What the open finds missing or out of date it makes again; everything else is left alone.
TEST(Database, OpenMakesGoodWhatTheSchemaLacks) {
    struct Case {
        const char* what;
        const char* damage;
        const char* check;  // 1 once made good
    };
    // The second case keeps the trigger's name but swaps its body for SELECT 1. Looking for the
    // name alone would miss it, so the open has to notice the different text as well.
    const Case cases[] = {
        {"a dropped trigger", "DROP TRIGGER items_live_count_ai",
         "SELECT COUNT(*) = 9 FROM sqlite_master WHERE type = 'trigger'"},
        {"a trigger of an older text",
         "DROP TRIGGER items_fts_ad; "
         "CREATE TRIGGER items_fts_ad AFTER DELETE ON items BEGIN SELECT 1; END",
         "SELECT COUNT(*) FROM sqlite_master WHERE name = 'items_fts_ad' AND "
         "sql LIKE '%DELETE FROM items_fts%'"},
        {"a dropped index", "DROP INDEX idx_items_live_type_order",
         "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_items_live_type_order'"},
        {"a dropped table", "DROP TABLE snapshot_registry",
         "SELECT COUNT(*) FROM sqlite_master WHERE name = 'snapshot_registry'"},
        {"the version row", "DELETE FROM item_search_versions",
         "SELECT COUNT(*) FROM item_search_versions WHERE name = 'generation'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        {
            Connection db = open_or_fail(dir / "data.db");
            exec(db, c.damage);
            // The check must first answer 0, which proves that the damage took hold. Without this,
            // a check that is true either way would pass and show nothing.
            ASSERT_EQ(count(db, c.check), 0);
        }
        Connection db = open_or_fail(dir / "data.db");
        EXPECT_EQ(count(db, c.check), 1);
    }
}

// The stored items stay readable when the disk is full; what cannot be written says why.
TEST(Database, OpensOnAFullDiskAndAFailedWriteNamesTheCause) {
    testing::TempDir dir;
    {
        Connection db = open_or_fail(dir / "data.db");
        insert_item(db, {.content = "kept"});
    }
    // Made after the first connection has closed, so the setup can still write, and before the
    // second open, which therefore has to cope with the full disk itself.
    const testing::FullDisk full;
    auto db = open_database(dir / "data.db");
    ASSERT_TRUE(db.has_value()) << db.error().message;
    EXPECT_EQ(texts(*db, "SELECT content FROM items"), std::vector<std::string>{"kept"});
    auto written = db->exec("INSERT INTO settings(k, v) VALUES('theme', 'dark')");
    ASSERT_FALSE(written.has_value());
    // The first half is SQLite's own text for a full database; the part in brackets is the
    // system's text for the error behind it.
    EXPECT_EQ(written.error().message, "database or disk is full (No space left on device)");
}

TEST(Database, OpenFailureIsSqliteText) {
    testing::TempDir dir;
    // The open does not create missing folders. Its error is SQLite's bare text, without path or
    // reason; describe_open_failure adds those in the tests further down.
    auto in_missing_folder = open_database(dir / "missing" / "data.db");
    ASSERT_FALSE(in_missing_folder.has_value());
    EXPECT_EQ(in_missing_folder.error().message, "unable to open database file");

    {
        // The file needs some content, because SQLite accepts an empty file as a new, empty
        // database.
        std::FILE* garbage = std::fopen((dir / "garbage.db").c_str(), "wb");
        ASSERT_NE(garbage, nullptr);
        std::fputs("this is not a database file, just some text long enough to matter\n", garbage);
        std::fclose(garbage);
    }
    auto not_a_database = open_database(dir / "garbage.db");
    ASSERT_FALSE(not_a_database.has_value());
    EXPECT_EQ(not_a_database.error().message, "file is not a database");
}

// A folder name that reads as an SQLite URI must still be a folder: "mode=memory&" would keep
// the data in memory only, "file:other.db?" would write the schema into another file.
TEST(Database, PathsThatLookLikeUrisAreOpenedAsPaths) {
    testing::TempDir dir;
    const fs::path before = fs::current_path();
    // SQLite takes a name for a URI only when it begins with "file:". An absolute path begins with
    // a slash and would never show the problem, so the test has to work with relative ones.
    fs::current_path(dir.path());
    for (const char* folder : {"file:x?mode=memory&", "file:other.db?"}) {
        fs::create_directories(folder);
        const fs::path relative = fs::path(folder) / "data.db";
        {
            Connection db = open_or_fail(relative);
            insert_item(db, {});
        }
        // The first connection is closed by now. Had the data been in memory only, this open would
        // find no item.
        Connection again = open_or_fail(relative);
        EXPECT_EQ(count(again, "SELECT COUNT(*) FROM items"), 1) << folder;
        EXPECT_TRUE(fs::is_regular_file(dir.path() / folder / "data.db")) << folder;
    }
    // These are the files the two folder names would mean if they were read as URIs.
    EXPECT_FALSE(fs::exists(dir / "x"));
    EXPECT_FALSE(fs::exists(dir / "other.db"));
    // The working folder belongs to the whole process, so later tests would otherwise run in a
    // folder that may be gone.
    fs::current_path(before);
}

// Checks both stages of a failure: open_database returns the raw error, and describe_open_failure
// turns path and error into the sentence with the cause. A failed ASSERT ends only this call, so
// the remaining cases still run.
void expect_open_failure(const fs::path& path, const std::string& cause) {
    auto opened = open_database(path);
    ASSERT_FALSE(opened.has_value()) << path;
    EXPECT_EQ(describe_open_failure(path, opened.error()),
              "cannot open the database " + path.string() + ": " + cause);
}

TEST(Database, OpenFailureNamesThePathAndWhatIsInTheWay) {
    testing::TempDir dir;
    // The stream is a temporary, so the file is written and closed at the end of this statement.
    std::ofstream(dir / "a-file") << "x";
    fs::create_directories(dir / "a-folder" / "data.db");
    // A link to itself can never be resolved, neither as a folder on the way nor as the database
    // file.
    fs::create_symlink(dir / "loop", dir / "loop");
    std::ofstream(dir / "garbage.db") << "this is not a database file, just some text long enough";
    // An obstacle on the way is named by its own path, while one at the end of the path is just
    // "it": compare loop/data.db with loop. The garbage file has nothing in its way, so SQLite's
    // text is kept as the cause. The U+0000 is added through std::string(1, '\0'), because a plain
    // C string would end there.
    const std::pair<fs::path, std::string> cases[] = {
        {dir / "a-file" / "data.db", (dir / "a-file").string() + " is a file, not a folder"},
        {dir / "missing" / "data.db",
         "the folder " + (dir / "missing").string() + " does not exist"},
        {dir / "loop" / "data.db", (dir / "loop").string() + " is a link that leads in a circle"},
        {dir / "loop", "it is a link that leads in a circle"},
        {dir / "a-folder" / "data.db", "it is a folder, not a file"},
        {dir.path().string() + std::string(1, '\0') + "/data.db", "the path holds U+0000"},
        {dir / "garbage.db", "file is not a database"},
    };
    for (const auto& [path, cause] : cases) {
        expect_open_failure(path, cause);
    }
    EXPECT_FALSE(fs::exists(dir / "data.db"));  // never the folder the U+0000 cut leaves
}

TEST(Database, OpenFailureNamesAMissingPermission) {
    // Permission bits do not hold back root, so these cases would open without an error there. A
    // true answer ends this run of the test.
    if (testing::rerun_as_ordinary_user()) {
        return;
    }
    testing::TempDir dir;
    fs::create_directories(dir / "read-only");
    fs::create_directories(dir / "closed" / "inner");
    fs::create_directories(dir / "writable");
    { Connection made = open_or_fail(dir / "writable" / "data.db"); }
    // The modes change only after the folders and the database exist, since 0500 forbids new files
    // in the folder and 0400 forbids writing the file.
    ASSERT_EQ(::chmod((dir / "read-only").c_str(), 0500), 0);
    // Mode 0 blocks even the lookup of names inside the folder. It goes back to 0700 at the end,
    // because an ordinary user could not delete the contents otherwise.
    ASSERT_EQ(::chmod((dir / "closed").c_str(), 0), 0);
    ASSERT_EQ(::chmod((dir / "writable" / "data.db").c_str(), 0400), 0);
    // In the second case the message names closed and not inner, the direct parent: the folder
    // that actually stops the path is the one to report.
    const std::pair<fs::path, std::string> cases[] = {
        {dir / "read-only" / "data.db",
         "no permission to create files in the folder " + (dir / "read-only").string()},
        {dir / "closed" / "inner" / "data.db",
         "no permission to enter the folder " + (dir / "closed").string()},
        {dir / "writable" / "data.db", "no permission to read and write it"},
    };
    for (const auto& [path, cause] : cases) {
        expect_open_failure(path, cause);
    }
    ::chmod((dir / "closed").c_str(), 0700);
}

// Keeps only the permission bits, without the file type. The struct starts zeroed, so a failed
// stat gives mode 0 and not a random value.
mode_t file_mode(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

TEST(Database, FilesAreOwnerOnlyEvenUnderAWideUmask) {
    testing::TempDir dir;
    // Under 022 a file created with the usual 0644 would stay readable by others, so a mode of
    // 0600 can only come from the code that opens the database. The umask holds for the whole
    // process and is restored at the end.
    const mode_t saved = ::umask(022);
    {
        Connection db = open_or_fail(dir / "data.db");
        insert_item(db, {});
        // The log and shared memory files have to be checked while the connection is open, since
        // SQLite normally removes them when the last one closes.
        for (const char* name : {"data.db", "data.db-wal", "data.db-shm"}) {
            EXPECT_EQ(file_mode(dir / name), 0600u) << name;
        }
        // A log left readable by someone else is narrowed on the next open.
        ASSERT_EQ(::chmod((dir / "data.db-wal").c_str(), 0644), 0);
        // The first connection is still open here. Closing it would delete the log, and the open
        // would have nothing to narrow.
        Connection second = open_or_fail(dir / "data.db");
        EXPECT_EQ(file_mode(dir / "data.db-wal"), 0600u);
    }
    ::umask(saved);
}

TEST(Database, AddsNoteColumnToAnOlderFileOnce) {
    testing::TempDir dir;
    {
        Connection old = raw_open(dir / "data.db");
        // The items table as it was before the note column: 13 columns, no triggers, no index and
        // no other tables. One of the two rows is of a type that must not be indexed.
        exec(old, R"sql(
CREATE TABLE items (
    id INTEGER PRIMARY KEY AUTOINCREMENT, type TEXT NOT NULL DEFAULT 'text',
    title TEXT NOT NULL DEFAULT '', content TEXT NOT NULL DEFAULT '',
    meta TEXT NOT NULL DEFAULT '{}', tags TEXT NOT NULL DEFAULT '',
    pinned INTEGER NOT NULL DEFAULT 0, secret INTEGER NOT NULL DEFAULT 0,
    use_count INTEGER NOT NULL DEFAULT 0, last_used_at TEXT,
    created_at TEXT NOT NULL, updated_at TEXT NOT NULL, deleted_at TEXT);
INSERT INTO items(title, content, created_at, updated_at) VALUES('a', 'alpha', 't', 't');
INSERT INTO items(type, title, content, created_at, updated_at) VALUES('api', 'b', 'k', 't', 't');
)sql");
    }
    // The first round upgrades the file and the second opens the upgraded one. Adding the column
    // again would fail, because SQLite refuses a duplicate column name.
    for (int round = 0; round < 2; ++round) {
        Connection db = open_or_fail(dir / "data.db");
        EXPECT_EQ(
            texts(db, "SELECT name FROM pragma_table_info('items') ORDER BY cid DESC LIMIT 1"),
            std::vector<std::string>{"note"});
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pragma_table_info('items')"), 14);
        // Rows from before the upgrade get an empty note and not NULL, which would appear here as
        // "<not text>".
        EXPECT_EQ(texts(db, "SELECT note FROM items"), (std::vector<std::string>{"", ""}));
        // The older file had no index: the open fills it with the one searchable row.
        EXPECT_EQ(texts(db, "SELECT content FROM items_fts"), std::vector<std::string>{"alpha"});
    }
}

TEST(Database, TriggersIndexOnlySearchableItems) {
    testing::TempDir dir;
    Connection db = open_or_fail(dir / "data.db");
    struct Case {
        const char* label;
        NewItem item;
        bool searchable;
    };
    // A row is left out when its type is api, wallet, card or account, when it is secret or
    // deleted, or when one of its texts is sealed. Sealed means that the text starts with exactly
    // enc:v1: or enc:v2:, in lower case, even with nothing after it. The last three cases fix that
    // border: ENC:v2:, enc:v3: and a prefix further inside the text are ordinary words.
    const Case cases[] = {
        {"plain text", {}, true},
        {"prompt", {.type = "prompt"}, true},
        {"url", {.type = "url"}, true},
        {"api", {.type = "api"}, false},
        {"wallet", {.type = "wallet"}, false},
        {"card", {.type = "card"}, false},
        {"account", {.type = "account"}, false},
        {"secret", {.secret = 1}, false},
        {"deleted", {.deleted = true}, false},
        {"sealed title", {.title = "enc:v2:AAAA"}, false},
        {"sealed content", {.content = "enc:v1:AAAA"}, false},
        {"sealed tags", {.tags = "enc:v2:"}, false},
        {"sealed note", {.note = "enc:v1:x"}, false},
        {"prefix in other case", {.title = "ENC:v2:AAAA"}, true},
        {"other version digit", {.content = "enc:v3:AAAA"}, true},
        {"prefix not at start", {.content = "see enc:v2:AAAA"}, true},
    };
    // The rows pile up in one database, so each case is judged by its own id and not by the size
    // of the index.
    for (const Case& c : cases) {
        const std::int64_t id = insert_item(db, c.item);
        EXPECT_EQ(indexed(db, id), c.searchable) << c.label;
    }
}

TEST(Database, UpdatesMoveItemsInAndOutOfTheIndex) {
    testing::TempDir dir;
    Connection db = open_or_fail(dir / "data.db");
    const std::int64_t id = insert_item(db, {.type = "api"});
    ASSERT_FALSE(indexed(db, id));

    struct Step {
        const char* update;
        bool searchable;
    };
    // The steps build on each other: each starts from the row the previous one left. The second
    // changes text while the row stays indexed, and the others move it in or out for one reason at
    // a time.
    const Step steps[] = {
        {"UPDATE items SET type = 'text'", true},
        {"UPDATE items SET content = 'changed'", true},
        {"UPDATE items SET secret = 1", false},
        {"UPDATE items SET secret = 0", true},
        {"UPDATE items SET deleted_at = 't'", false},
        {"UPDATE items SET deleted_at = NULL", true},
        {"UPDATE items SET note = 'enc:v2:AAAA'", false},
        {"UPDATE items SET note = ''", true},
    };
    for (const Step& step : steps) {
        exec(db, step.update);
        EXPECT_EQ(indexed(db, id), step.searchable) << step.update;
    }
    // After all the moves there is one index row with the latest text, so no update left an old
    // copy behind.
    EXPECT_EQ(texts(db, "SELECT content FROM items_fts"), std::vector<std::string>{"changed"});
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items_fts"), 1);

    // The triggers stop indexing as soon as a vault verifier exists.
    exec(db, "INSERT INTO settings(k, v) VALUES('enc_verifier', 'enc:v2:x')");
    // The row was indexed before the verifier came. Its next update has to take it out, not merely
    // skip adding it again.
    exec(db, "UPDATE items SET title = 'still plain'");
    EXPECT_FALSE(indexed(db, id));
    EXPECT_FALSE(indexed(db, insert_item(db, {})));

    exec(db, "DELETE FROM settings");
    // With the verifier gone, an ordinary update is enough to bring the row back.
    exec(db, "UPDATE items SET title = 'plain again'");
    EXPECT_TRUE(indexed(db, id));
    exec(db, "DELETE FROM items WHERE id = " + std::to_string(id));
    EXPECT_FALSE(indexed(db, id));
}

// A pin or a use changes no indexed text, so the index is not written at all: its structure
// record, which every index write changes, stays as it was, and the row stays found.
TEST(Database, ListOrderUpdatesLeaveTheIndexUnwritten) {
    testing::TempDir dir;
    Connection db = open_or_fail(dir / "data.db");
    const std::int64_t id = insert_item(db, {.content = "quokka"});
    // FTS5 keeps its structure record in row 10 of this shadow table. It is a blob, so hex() turns
    // it into text that can be compared.
    const auto structure = [&] {
        return texts(db, "SELECT hex(block) FROM items_fts_data WHERE id = 10");
    };
    const char* const list_order_updates[] = {
        "UPDATE items SET pinned = 1, updated_at = 'u'",
        "UPDATE items SET use_count = use_count + 1, last_used_at = 'u'",
    };
    for (const char* update : list_order_updates) {
        const auto before = structure();
        exec(db, update);
        EXPECT_EQ(structure(), before) << update;
        EXPECT_EQ(count(db, "SELECT rowid FROM items_fts WHERE items_fts MATCH 'quokka'"), id);
    }
    // The counter-check: note is an indexed column, so this update must change the record. It
    // shows that the equality above is able to fail.
    const auto before = structure();
    exec(db, "UPDATE items SET note = 'noted'");
    EXPECT_NE(structure(), before);
}

// The check reads every row, so opening leaves it to the start-up's background work.
TEST(Database, CheckRebuildsTheIndexOnlyWhenCountsDiffer) {
    testing::TempDir dir;
    {
        Connection db = open_or_fail(dir / "data.db");
        for (const char* content : {"one", "two", "three"}) {
            insert_item(db, {.content = content});
        }
        // A card never belongs in the index, so the right number later is 3 for the four items.
        insert_item(db, {.type = "card", .content = "4111"});
        // An interrupted write: one searchable item lost its index row.
        exec(db, "DELETE FROM items_fts WHERE rowid = 2");
    }
    {
        Connection db = open_or_fail(dir / "data.db");
        // Opening alone leaves the gap: two index rows for three searchable items. The check then
        // finds 2 against 3 and rebuilds.
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items_fts"), 2);
        // This variant is given the path and not the connection, and db sees the repaired index
        // afterwards.
        ASSERT_TRUE(check_search_index_at(dir / "data.db").has_value());
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items_fts"), 3);
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items_fts WHERE items_fts MATCH 'two'"), 1);
        EXPECT_FALSE(indexed(db, 4));
        // Equal counts are trusted: a stale text stays until the next mismatch.
        exec(db, "UPDATE items_fts SET content = 'stale' WHERE rowid = 1");
    }
    Connection db = open_or_fail(dir / "data.db");
    // Three index rows now stand against three searchable items, so the check sees no reason to
    // rebuild and the wrong text survives.
    ASSERT_TRUE(check_search_index(db).has_value());
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items_fts WHERE items_fts MATCH 'stale'"), 1);
}

TEST(Database, IndexStaysEmptyWhileAVaultExists) {
    testing::TempDir dir;
    {
        Connection db = open_or_fail(dir / "data.db");
        // The item is stored before the vault rows, so its index entry is a leftover of plain
        // text. The assertion below shows that adding a vault does not clear it by itself.
        insert_item(db, {});
        add_vault_rows(db, "AAAA");
        ASSERT_EQ(count(db, "SELECT COUNT(*) FROM items_fts"), 1);
    }
    Connection db = open_or_fail(dir / "data.db");
    // Emptied by the open itself, before any background check.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items_fts"), 0);
    ASSERT_TRUE(check_search_index(db).has_value());
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items_fts"), 0);
    // After the check, the two other ways to fill the index are tried as well: a trigger on
    // insert, and a full rebuild.
    insert_item(db, {});
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items_fts"), 0);
    ASSERT_TRUE(rebuild_search_index(db).has_value());
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items_fts"), 0);
}

TEST(Database, RebuildRefillsFromSearchableRows) {
    testing::TempDir dir;
    Connection db = open_or_fail(dir / "data.db");
    insert_item(db, {.content = "keep"});
    insert_item(db, {.secret = 1});
    // No item has id 99, so a rebuild that only added missing rows would leave this one behind.
    // The index must shrink from two rows to one.
    exec(db, "INSERT INTO items_fts(rowid, content) VALUES(99, 'orphan')");
    ASSERT_TRUE(rebuild_search_index(db).has_value());
    EXPECT_EQ(texts(db, "SELECT content FROM items_fts"), std::vector<std::string>{"keep"});

    exec(db, "DROP TABLE items_fts");
    EXPECT_FALSE(search_index_exists(db));
    // A missing index counts as success and not as an error, so callers need not test for the
    // table first.
    EXPECT_TRUE(rebuild_search_index(db).has_value());
}

// A replacement of every row with the triggers away, as a restore does it: afterwards the counts
// follow the new rows, the change log starts a new generation, the triggers work again, and a
// database attached beside it keeps its own triggers.
TEST(Database, ItemsReplacementRecountsAndTouchesOnlyMain) {
    testing::TempDir dir;
    {
        Connection other = open_or_fail(dir / "other.db");
        insert_item(other, {.type = "url"});
    }
    Connection db = open_or_fail(dir / "data.db");
    insert_item(db, {});
    insert_item(db, {.type = "api"});
    // The schema name is a parameter so that the same query can look at main and at the attached
    // src.
    const auto triggers = [&](const std::string& schema) {
        return texts(db, "SELECT name FROM " + schema +
                             ".sqlite_master WHERE type = 'trigger' ORDER BY name");
    };
    const std::vector<std::string> all_triggers = triggers("main");
    const std::int64_t generation =
        count(db, "SELECT version FROM item_search_versions WHERE name = 'generation'");
    // The log must hold something now, or finding it empty after the replacement would prove
    // nothing.
    ASSERT_GT(count(db, "SELECT COUNT(*) FROM item_changes"), 0);
    exec(db, "ATTACH DATABASE '" + (dir / "other.db").string() + "' AS src");

    // The two helper functions return SQL text. It is joined with the transaction's own
    // statements, so dropping the triggers, swapping the rows and restoring the triggers are
    // committed together.
    exec(db, "BEGIN IMMEDIATE;" + begin_items_replacement());
    EXPECT_EQ(triggers("main"), std::vector<std::string>{});
    exec(db,
         "DELETE FROM main.items;"
         "INSERT INTO main.items(type, title, content, created_at, updated_at, deleted_at) VALUES"
         "('text', 'a', 'kept', 't', 't', NULL), ('text', 'b', 'c', 't', 't', 't'),"
         "('card', 'c', 'c', 't', 't', NULL), ('url', 'd', 'd', 't', 't', NULL);" +
             end_items_replacement() + "COMMIT;");

    EXPECT_EQ(triggers("main"), all_triggers);
    EXPECT_EQ(triggers("src"), all_triggers);
    // Of the two new text rows one is deleted, so text counts 1; card and url have one live row
    // each. The api item is gone and leaves no row with a zero.
    EXPECT_EQ(texts(db, "SELECT type || '=' || live FROM item_live_counts ORDER BY type"),
              (std::vector<std::string>{"card=1", "text=1", "url=1"}));
    EXPECT_GT(count(db, "SELECT version FROM item_search_versions WHERE name = 'generation'"),
              generation);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM item_changes"), 0);
    // The new rows were written without triggers, so the index is empty and nothing can be found
    // until rebuild_search_index runs. The caller has to make that call after the commit.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items_fts"), 0);
    exec(db, "DETACH DATABASE src");
    ASSERT_TRUE(rebuild_search_index(db).has_value());
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items_fts WHERE items_fts MATCH 'kept'"), 1);
    // The insert takes card from 1 to 2, which shows that the count trigger works on top of the
    // recounted numbers.
    const std::int64_t added = insert_item(db, {.type = "card"});
    EXPECT_EQ(count(db, "SELECT live FROM item_live_counts WHERE type = 'card'"), 2);
    EXPECT_FALSE(indexed(db, added));
}

// Every write of an item records its id with a number above every earlier one, once per id.
TEST(Database, TheChangeLogKeepsTheLastWriteOfEachItem) {
    testing::TempDir dir;
    Connection db = open_or_fail(dir / "data.db");
    const std::int64_t first = insert_item(db, {});
    const std::int64_t second = insert_item(db, {.type = "card"});
    // Lists the logged ids from the oldest write to the newest, cast to text because texts reads
    // text columns.
    const auto order = [&] {
        return texts(db, "SELECT CAST(id AS TEXT) FROM item_changes ORDER BY seq");
    };
    EXPECT_EQ(order(), (std::vector<std::string>{std::to_string(first), std::to_string(second)}));
    exec(db, "UPDATE items SET pinned = 1 WHERE id = " + std::to_string(first));
    // With ids 1 and 2, the pin turns the order 1, 2 into 2, 1: the entry of the first item moves
    // to the end, and no second one appears.
    EXPECT_EQ(order(), (std::vector<std::string>{std::to_string(second), std::to_string(first)}));
    exec(db, "DELETE FROM items WHERE id = " + std::to_string(second));
    // A deletion is logged like any other write, and the id stays in the log after its row is
    // gone. Readers can learn of the removal that way.
    EXPECT_EQ(order(), (std::vector<std::string>{std::to_string(first), std::to_string(second)}));
    // Changing an id concerns two ids, the old one that vanished and the new one. The log then
    // holds 1, 2 and 50, with 50 numbered last.
    exec(db, "UPDATE items SET id = 50 WHERE id = " + std::to_string(first));
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM item_changes"), 3);
    EXPECT_EQ(count(db, "SELECT COUNT(DISTINCT seq) FROM item_changes"), 3);
    EXPECT_EQ(count(db, "SELECT id FROM item_changes ORDER BY seq DESC LIMIT 1"), 50);
}

TEST(Database, VaultPresenceTests) {
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> rows;
        bool enabled;
        bool configured;
    };
    // The two questions differ. Encryption is enabled as soon as both rows exist, whatever the
    // salt looks like; the vault is configured only if the salt is also strict Base64. Missing
    // padding, a blank, or leftover bits that are not zero, as in QR==, are all refused.
    const Case cases[] = {
        {"no rows", {}, false, false},
        {"salt only", {{"enc_salt", "AAAA"}}, false, false},
        {"verifier only", {{"enc_verifier", "v"}}, false, false},
        {"both", {{"enc_salt", "AAAAAAAAAAAAAAAAAAAAAA=="}, {"enc_verifier", "v"}}, true, true},
        {"salt not Base64", {{"enc_salt", "not base64!"}, {"enc_verifier", "v"}}, true, false},
        {"salt unpadded", {{"enc_salt", "AAAAAA"}, {"enc_verifier", "v"}}, true, false},
        {"salt with stray bits", {{"enc_salt", "QR=="}, {"enc_verifier", "v"}}, true, false},
        {"salt with blank", {{"enc_salt", "AAAA AAA"}, {"enc_verifier", "v"}}, true, false},
    };
    for (const Case& c : cases) {
        testing::TempDir dir;
        Connection db = open_or_fail(dir / "data.db");
        for (const auto& [key, value] : c.rows) {
            auto insert = db.prepare("INSERT INTO settings(k, v) VALUES(?1, ?2)");
            ASSERT_TRUE(insert->bind_all({key, value}).has_value());
            ASSERT_TRUE(insert->run().has_value());
        }
        EXPECT_EQ(encryption_enabled(db), c.enabled) << c.label;
        EXPECT_EQ(vault_is_configured(db), c.configured) << c.label;
    }
}

TEST(Database, PresenceTestsReadErrorsAsAbsence) {
    // This database has no tables, so the queries behind these functions fail. They answer false
    // or no value, and a caller cannot tell an error from a missing row.
    Connection db = raw_open(":memory:");
    EXPECT_FALSE(search_index_exists(db));
    EXPECT_FALSE(encryption_enabled(db));
    EXPECT_FALSE(vault_is_configured(db));
    EXPECT_EQ(read_setting(db, "theme"), std::nullopt);
}

TEST(Database, ReadSetting) {
    testing::TempDir dir;
    Connection db = open_or_fail(dir / "data.db");
    // The blob holds the byte of the character 1. A value that is not stored as text reads as
    // missing and is not converted.
    exec(db, "INSERT INTO settings(k, v) VALUES('theme', 'light'), ('blob', x'31')");
    EXPECT_EQ(read_setting(db, "theme"), "light");
    EXPECT_EQ(read_setting(db, "missing"), std::nullopt);
    EXPECT_EQ(read_setting(db, "blob"), std::nullopt);
    // Pasted into the SQL this key would match all rows. It finds nothing, as it is compared as a
    // plain value.
    EXPECT_EQ(read_setting(db, "' OR '1'='1"), std::nullopt);
}

TEST(Database, CompactWithoutReadersGivesNoWarning) {
    testing::TempDir dir;
    Connection db = open_or_fail(dir / "data.db");
    // A text of this size fills many pages, so deleting it leaves old content both in free pages
    // and in the log.
    insert_item(db, {.content = std::string(100000, 'x')});
    exec(db, "DELETE FROM items");
    EXPECT_EQ(compact_database(db), std::nullopt);
    // The connection is still open, so the log file exists, but it has been cut to zero bytes.
    // Merely copying its pages into the database would leave the old content in it.
    EXPECT_EQ(fs::file_size(dir / "data.db-wal"), 0u);
}

TEST(Database, CompactReportsBusyWhileAnotherConnectionReads) {
    testing::TempDir dir;
    Connection db = open_or_fail(dir / "data.db");
    ASSERT_TRUE(db.set_busy_timeout(50).has_value());  // keep the test quick
    insert_item(db, {.content = std::string(100000, 'o')});

    Connection reader = raw_open(dir / "data.db");
    auto read = Transaction::begin_read(reader);
    ASSERT_TRUE(read.has_value());
    // The SELECT makes the reader hold a snapshot that still contains the item. As long as it
    // does, the log cannot be truncated.
    EXPECT_EQ(count(reader, "SELECT COUNT(*) FROM items"), 1);

    exec(db, "DELETE FROM items");
    // There must be free pages before compaction, or the zero at the end would not show that
    // VACUUM did anything.
    ASSERT_GT(count(db, "PRAGMA freelist_count"), 0);
    // The warning says that the WAL could not be fully truncated and old content may still be on
    // disk. In WAL mode a reader does not stop VACUUM from writing, only the truncation
    // afterwards.
    EXPECT_EQ(compact_database(db), "WAL 未能完全截断，旧内容可能还留在磁盘上");
    // The VACUUM still ran: the file was rewritten with no item pages left.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items"), 0);
    EXPECT_EQ(count(db, "PRAGMA freelist_count"), 0);
}

TEST(Database, CompactReportsAFailedVacuum) {
    testing::TempDir dir;
    Connection db = open_or_fail(dir / "data.db");
    // SQLite refuses VACUUM inside a transaction, which makes a dependable failure. The object
    // must live until compact_database has returned.
    auto open_transaction = Transaction::begin(db);
    ASSERT_TRUE(open_transaction.has_value());
    const std::optional<std::string> warning = compact_database(db);
    // The fixed part says that tidying the database failed and old content may remain in the file;
    // SQLite's own reason follows it.
    EXPECT_EQ(warning,
              "整理数据库失败，旧内容可能还留在文件里：cannot VACUUM from within a transaction");
}

TEST(Database, RegisterSnapshotAnswersTheStoredRow) {
    testing::TempDir dir;
    Connection db = open_or_fail(dir / "data.db");
    auto first = register_snapshot(db, "/data/a", SnapshotKind::PrePurge, "purge_deleted", "f1");
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->id, 1);
    EXPECT_EQ(first->path, "/data/a");
    EXPECT_EQ(first->created_by, "purge_deleted");
    EXPECT_EQ(first->salt_fingerprint, "f1");
    EXPECT_EQ(first->cleanup_owner, "system");
    // The caller passes neither owner nor lifetime, so these are defaults: 604800 seconds are 7 x
    // 24 x 3600, seven days.
    EXPECT_EQ(first->ttl_seconds, 604800);
    EXPECT_FALSE(first->pinned);

    auto second = register_snapshot(db, "/data/b", SnapshotKind::PreRestore, "restore", "f1");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->id, 2);

    // Sets the pin and a recognisable time by hand, so that it can be seen which columns a second
    // registration of the same path keeps and which it overwrites.
    exec(db, "UPDATE snapshot_registry SET pinned = 1, created_at = 'first' WHERE id = 1");
    // The path decides which row is meant. Registering it again keeps id, created_at and
    // created_by, takes the new kind and fingerprint, and clears the pin.
    auto again = register_snapshot(db, "/data/a", SnapshotKind::PreAadMigration, "other", "f2");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->id, 1);  // not the stale last inserted row id 2
    EXPECT_EQ(again->created_at, "first");
    EXPECT_EQ(again->created_by, "purge_deleted");
    EXPECT_EQ(again->kind, SnapshotKind::PreAadMigration);

    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM snapshot_registry"), 2);
    // Reads the table directly, because the returned record alone would not prove what was stored.
    auto row = db.prepare(
        "SELECT kind, salt_fingerprint, pinned, created_at FROM snapshot_registry WHERE id = 1");
    ASSERT_TRUE(row->step().value());
    EXPECT_EQ(row->column_text(0), "pre-aad-migration");
    EXPECT_EQ(row->column_text(1), "f2");
    EXPECT_EQ(row->column_int64(2), 0);
    EXPECT_EQ(row->column_text(3), "first");
}

TEST(Database, RegisterSnapshotTimeAndFailure) {
    testing::TempDir dir;
    Connection db = open_or_fail(dir / "data.db");
    auto record = register_snapshot(db, "/p", SnapshotKind::PrePurge, "x", "");
    ASSERT_TRUE(record.has_value());
    // The offset is always written as numbers, never as Z, and a fraction has three, six or nine
    // digits or is left out.
    EXPECT_TRUE(std::regex_match(
        record->created_at,
        std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)")))
        << record->created_at;

    exec(db, "DROP TABLE snapshot_registry");
    auto failed = register_snapshot(db, "/p", SnapshotKind::PrePurge, "x", "");
    ASSERT_FALSE(failed.has_value());
    // The error is a plain string: a prefix saying that registering the snapshot failed, then
    // SQLite's reason.
    EXPECT_EQ(failed.error(), "登记快照失败: no such table: snapshot_registry");
}

TEST(Database, SnapshotKindTexts) {
    EXPECT_EQ(snapshot_kind_text(SnapshotKind::PreRestore), "pre-restore");
    EXPECT_EQ(snapshot_kind_text(SnapshotKind::PreAadMigration), "pre-aad-migration");
    EXPECT_EQ(snapshot_kind_text(SnapshotKind::PrePurge), "pre-purge");
    // Holds the number as well as the text, so reordering the enum shows up here.
    EXPECT_EQ(static_cast<int>(SnapshotKind::PrePurge), 2);
}

TEST(Database, ReadSnapshotRowsStopsAtTheFirstBadRow) {
    testing::TempDir dir;
    Connection db = open_or_fail(dir / "data.db");
    register_snapshot(db, "/a", SnapshotKind::PrePurge, "x", "");
    register_snapshot(db, "/b", SnapshotKind::PrePurge, "x", "");

    auto good = db.prepare("SELECT id, path FROM snapshot_registry ORDER BY id");
    auto rows = read_snapshot_rows(*good);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[1].id, 2);
    EXPECT_EQ((*rows)[1].path, "/b");

    // The CASE makes the path NULL for id 2 alone, so the first row reads well and the second does
    // not. The result is the error and not a list with one row.
    auto bad = db.prepare(
        "SELECT id, CASE id WHEN 2 THEN NULL ELSE path END AS path FROM snapshot_registry");
    auto failed = read_snapshot_rows(*bad);
    ASSERT_FALSE(failed.has_value());
    // The index counts from zero, so path, the second column, is 1. The name comes from the AS in
    // the query.
    EXPECT_EQ(failed.error().message, "invalid column type Null at index: 1, name: path");
}

TEST(Database, ExecuteWithTextParamWritesACopy) {
    testing::TempDir dir;
    Connection db = open_or_fail(dir / "data.db");
    insert_item(db, {.content = "copied"});
    // VACUUM INTO takes its file name as an expression, so the name can be bound. The quotes in it
    // need no escaping.
    auto vacuum = db.prepare("VACUUM INTO ?1");
    ASSERT_TRUE(vacuum.has_value());
    const fs::path copy = dir / "copy 'quoted'.db";
    ASSERT_TRUE(execute_with_text_param(*vacuum, copy.string()).has_value());

    // Opened plainly, so the copy is seen exactly as VACUUM wrote it, without schema work.
    Connection copied = raw_open(copy);
    EXPECT_EQ(texts(copied, "SELECT content FROM items"), std::vector<std::string>{"copied"});
    // The same prepared statement runs a second time, so the helper has to leave it reusable.
    // SQLite will not write over the copy that now exists.
    auto again = execute_with_text_param(*vacuum, copy.string());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message, "output file already exists");
}

TEST(Database, SetPragmaRefusesAnythingButAWord) {
    Connection db = raw_open(":memory:");
    EXPECT_TRUE(set_pragma(db, "synchronous", "NORMAL").has_value());
    EXPECT_TRUE(set_pragma(db, "cache_size", "-2000").has_value());
    EXPECT_FALSE(set_pragma(db, "synchronous", "OFF; DROP TABLE items").has_value());
    EXPECT_FALSE(set_pragma(db, "synchronous = OFF; --", "NORMAL").has_value());
    EXPECT_FALSE(set_pragma(db, "synchronous", "'NORMAL'").has_value());
}

// Saves TZ before a test and restores it after, even when an assertion has failed, because the
// time zone applies to the whole process.
class LocalTime : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) {
            // Copies the text, since the pointer from getenv may no longer be valid once setenv
            // has run.
            saved_ = tz;
        }
    }
    void TearDown() override {
        // An unset TZ is not the same as an empty one, so a variable that was absent is removed
        // again and not set to "".
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // Formats a moment as seen from the given zone. tzset has to follow setenv so that the C
    // library takes up the new zone before the conversion.
    static std::string at(const char* zone, std::chrono::nanoseconds since_epoch) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        // The cast goes to the clock's own tick, so the cases of one nanosecond need a system
        // clock that counts nanoseconds.
        return local_rfc3339(std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)));
    }
    std::optional<std::string> saved_;
};

TEST_F(LocalTime, WritesTheOffsetAndOnlyTheNeededFraction) {
    using namespace std::chrono;
    struct Case {
        const char* zone;
        nanoseconds time;
        const char* expected;
    };
    // POSIX zone texts have the opposite sign to the written offset: IST-5:30 lies east and gives
    // +05:30, EST5 lies west. There 1.5 seconds after the epoch is 19:00:01.500 on the evening
    // before. The fraction grows in steps of three digits, as far as the value needs.
    const Case cases[] = {
        {"UTC0", 0s, "1970-01-01T00:00:00+00:00"},
        {"IST-5:30", 0s, "1970-01-01T05:30:00+05:30"},
        {"EST5", 1500ms, "1969-12-31T19:00:01.500-05:00"},
        {"UTC0", 1700000000s + 123456us, "2023-11-14T22:13:20.123456+00:00"},
        {"UTC0", 1700000000s + 1ns, "2023-11-14T22:13:20.000000001+00:00"},
        {"UTC0", -1ns, "1969-12-31T23:59:59.999999999+00:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(at(c.zone, c.time), c.expected) << c.zone;
    }
}

}  // namespace
}  // namespace tekamo
