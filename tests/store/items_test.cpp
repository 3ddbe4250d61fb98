/*
 * Checks the item store against a real SQLite file in a temporary directory: how records are
 * written, sealed, read back and refused, how the live count follows changes, and which indexes
 * the list queries use. A test opens the database with must_open, then fills it either through
 * insert_item or through store_row, which writes columns exactly as given. Helpers throw when
 * setup fails, so a broken fixture ends the test instead of giving a misleading comparison later.
 * The vault key is process-wide state, so a test that needs sealing holds a HeldKey for its own
 * scope. The plan tests record the SQL that a page query really runs and then ask SQLite to
 * explain that same text.
 */
#include "store/items.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <regex>
#include <set>
#include <stdexcept>

#include "crypto/sealed_field.h"
#include "store/db.h"
#include "store/items_list.h"
#include "store/items_match.h"
#include "tests/store/temp_dir.h"

namespace tekamo {
namespace {

using nlohmann::json;

Connection must_open(const std::filesystem::path& path) {
    auto connection = open_database(path);
    if (!connection) {
        throw std::runtime_error(connection.error().message);
    }
    // The result is a named object, so dereferencing it gives an lvalue; the move hands the open
    // connection itself to the caller.
    return std::move(*connection);
}

void exec(Connection& db, const std::string& sql) {
    if (auto done = db.exec(sql); !done) {
        throw std::runtime_error(done.error().message + " in " + sql);
    }
}

std::int64_t scalar(Connection& db, const std::string& sql) {
    auto value = db.query_int64(sql);
    if (!value) {
        throw std::runtime_error(value.error().message);
    }
    return *value;
}

// Fills the whole key with one repeated byte, so equal seeds give equal keys and different seeds
// give different ones.
VaultKey test_key(std::uint8_t seed) {
    std::array<std::uint8_t, VaultKey::kSize> bytes{};
    bytes.fill(seed);
    return VaultKey(bytes);
}

// The process-wide key holder, held for one test.
struct HeldKey {
    explicit HeldKey(std::uint8_t seed) { set_vault_key(test_key(seed)); }
    // Runs on an early return from a failed ASSERT too, so the key does not stay set for the next
    // test in the process.
    ~HeldKey() { clear_vault_key(); }
};

// A row as stored, for fixtures that need exact times, flags and stored texts.
struct StoredRow {
    // Every member has a default, so a test names just the fields it cares about. Designated
    // initializers must follow this declaration order.
    std::string type = "text";
    std::string title{};
    std::string content{};
    std::string meta = "{}";
    std::string tags{};
    int pinned = 0;
    int secret = 0;
    std::optional<std::string> last_used_at{};
    std::string created_at = "2024-01-01T00:00:00.000Z";
    std::string note{};
    std::optional<std::string> deleted_at{};
};

// Goes around insert_item, so nothing is sealed, stamped or checked on the way in. Twelve columns
// take eleven parameters because ?9 is used twice: created_at also becomes updated_at.
std::int64_t store_row(Connection& db, const StoredRow& row) {
    auto insert = db.prepare(
        "INSERT INTO items(type, title, content, meta, tags, pinned, secret, last_used_at, "
        "created_at, updated_at, note, deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, "
        "?10, ?11)");
    if (!insert) {
        throw std::runtime_error(insert.error().message);
    }
    auto bound = insert->bind_all({row.type, row.title, row.content, row.meta, row.tags, row.pinned,
                                   row.secret, SqlParam(nullptr), row.created_at, row.note,
                                   SqlParam(nullptr)});
    // Slots 8 and 11 were bound as NULL above and are overwritten here when the row has a value.
    // The numbers must stay in step with the placeholders in the INSERT.
    if (bound && row.last_used_at) {
        bound = insert->bind_text(8, *row.last_used_at);
    }
    if (bound && row.deleted_at) {
        bound = insert->bind_text(11, *row.deleted_at);
    }
    // A failed bind short-circuits, so the insert is not run with parameters missing.
    if (!bound || !insert->run()) {
        throw std::runtime_error("cannot store a test row");
    }
    return db.last_insert_rowid();
}

// ---- Records ----

TEST(ItemRecords, InsertAndFetchGiveTheItemAndTheHashOfThePlainContent) {
    // Declared before the connection, so it is destroyed after it; the database is not left open
    // on a directory object that is already gone.
    testing::TempDir dir;
    Connection db = must_open(dir / "data.db");
    auto saved = insert_item(db, "text", "", "  body  ", json::object(), false);
    ASSERT_TRUE(saved) << saved.error().message;
    // The spaces around the text are part of the hash and of the stored content, so trimming in
    // either place would fail here.
    EXPECT_EQ(saved->saved_hash, content_hash("  body  "));
    const Item& item = saved->item;
    EXPECT_EQ(item.content, "  body  ");
    EXPECT_EQ(item.created_at, item.updated_at);
    EXPECT_TRUE(
        std::regex_match(item.created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    // Comparing the whole dump pins the key order as well as the values. The id is 1 because this
    // is the first row of a fresh file.
    EXPECT_EQ(item_to_json(item).dump(),
              R"({"id":1,"type":"text","title":"","content":"  body  ","meta":{},"tags":"",)"
              R"("pinned":false,"secret":false,"use_count":0,"last_used_at":null,"created_at":")" +
                  item.created_at + R"(","updated_at":")" + item.updated_at +
                  R"(","note":"","deleted_at":null,"field_status":[]})");
    EXPECT_EQ(fetch_item(db, 99).error().message, "条目 99 不存在");
}

TEST(ItemRecords, WithAKeyHeldFieldsAreSealedAndADamagedFieldIsDeliveredEmpty) {
    testing::TempDir dir;
    Connection db = must_open(dir / "data.db");
    // The key has to be held before the insert, since sealing happens while the row is written.
    HeldKey key(7);
    auto saved = insert_item(db, "text", "标题", "正文", json{{"k", "v"}}, false);
    ASSERT_TRUE(saved);
    const std::int64_t id = saved->item.id;
    auto stored = db.prepare("SELECT title, content, meta, tags, note FROM items WHERE id = ?1");
    ASSERT_TRUE(stored && stored->bind_int64(1, id) && *stored->step());
    // Columns 0 to 2 are title, content and meta, the fields given a value. The raw columns are
    // read here because fetch_item would return them already opened.
    for (int column = 0; column < 3; ++column) {
        EXPECT_TRUE(stored->column_text(column)->starts_with("enc:v2:")) << column;
    }
    // An empty field stays an empty string even while a key is held, so tags and note carry no
    // prefix.
    EXPECT_EQ(*stored->column_text(3), "");
    EXPECT_EQ(*stored->column_text(4), "");
    EXPECT_EQ(saved->item.title, "标题");
    EXPECT_EQ(saved->item.meta, (json{{"k", "v"}}));

    // The sealed title moved into the note no longer opens there.
    exec(db,
         "UPDATE items SET note = title, tags = 'enc:v2:AAAA' WHERE id = " + std::to_string(id));
    // The read as a whole succeeds: the two damaged fields come back empty and are listed in
    // field_status, while the intact content is still opened.
    auto damaged = fetch_item(db, id);
    ASSERT_TRUE(damaged);
    EXPECT_EQ(damaged->note, "");
    EXPECT_EQ(damaged->tags, "");
    EXPECT_EQ(damaged->content, "正文");
    // ASSERT rather than EXPECT, because the lines below index into the list and would read past
    // its end if it were shorter.
    ASSERT_EQ(damaged->field_status.size(), 2u);
    EXPECT_EQ(damaged->field_status[0].field, "tags");
    EXPECT_EQ(damaged->field_status[0].kind, "invalid_base64");
    EXPECT_EQ(damaged->field_status[1].field, "note");
    EXPECT_EQ(damaged->field_status[1].kind, "auth_failed");
    // The row that fetch_item delivers with blanks is refused here as a whole, and the error lists
    // the same fields and kinds in the same order.
    const auto refused = load_item_checked(db, id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(app_error_to_json(refused.error()).dump(),
              R"({"code":"ITEM_INTEGRITY_FAILED","details":[{"field":"tags","item_id":1,)"
              R"("kind":"invalid_base64"},{"field":"note","item_id":1,"kind":"auth_failed"}],)"
              R"("message_key":"item_integrity_failed"})");
}

TEST(ItemRecords, OlderApiMetaIsRebuiltOnEveryReadAndNeverWritten) {
    testing::TempDir dir;
    Connection db = must_open(dir / "data.db");
    const std::string old_meta = R"({"schema":1,"kept":"x","base_url":"old"})";
    const std::int64_t id = store_row(
        db, {.type = "api",
             .content = "base_url: https://api.example.com/v1\napi_key: sk-abcdef0123456789abcd",
             .meta = old_meta,
             .secret = 1});
    auto item = fetch_item(db, id);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->meta["kept"], "x");
    EXPECT_NE(item->meta["base_url"], "old");  // the rebuilt value wins
    EXPECT_TRUE(is_current_api_meta(item->meta)) << item->meta.dump();
    // Reads the column directly to show that the rebuilt meta was not written back by the fetch.
    auto stored = db.prepare("SELECT meta FROM items");
    ASSERT_TRUE(stored && *stored->step());
    EXPECT_EQ(*stored->column_text(0), old_meta);

    // A meta that does not open is not rebuilt.
    exec(db, "UPDATE items SET meta = 'enc:v2:" + std::string(40, 'A') + "'");
    // The forty-letter payload gets past the check that turned down 'AAAA' in the sealing test, so
    // the kind is auth_failed instead of invalid_base64.
    item = fetch_item(db, id);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->meta, json::object());
    ASSERT_EQ(item->field_status.size(), 1u);
    EXPECT_EQ(item->field_status[0].kind, "auth_failed");
}

// Unlike a damaged sealed field, which is blanked and reported, a wrong storage type makes the
// whole fetch fail. SQLite keeps 'yes' as text because it cannot be converted to a number. The
// index in the message counts from zero.
TEST(ItemRecords, AColumnOfAnotherStorageTypeFailsTheRow) {
    testing::TempDir dir;
    Connection db = must_open(dir / "data.db");
    const std::int64_t id = store_row(db, {});
    exec(db, "UPDATE items SET pinned = 'yes' WHERE id = " + std::to_string(id));
    const auto item = fetch_item(db, id);
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().message, "invalid column type Text at index: 6, name: pinned");
}

TEST(ItemRecords, UniqueStampsDifferInTheirCounter) {
    const std::string first = unique_stamp();
    const std::string second = unique_stamp();
    const std::regex shape(R"(\d{8}-\d{6}-\d{3}-\d{4})");
    EXPECT_TRUE(std::regex_match(first, shape)) << first;
    EXPECT_TRUE(std::regex_match(second, shape)) << second;
    // The counter starts at offset 20: 8 + 1 + 6 + 1 + 3 + 1 characters come before it. The modulo
    // covers the wrap, where 9999 is followed by 0000.
    EXPECT_EQ((std::stoi(first.substr(20)) + 1) % 10000, std::stoi(second.substr(20)));
}

// ---- The live count ----

TEST(LiveCount, FollowsInsertsTypeChangesTheBinAndDeletes) {
    testing::TempDir dir;
    Connection db = must_open(dir / "data.db");
    // The inner SELECT gives NULL for a type that has no counter row, and COALESCE turns that into
    // 0.
    const auto live = [&](const char* type) {
        return scalar(db, std::string("SELECT COALESCE((SELECT live FROM item_live_counts WHERE "
                                      "type = '") +
                              type + "'), 0)");
    };
    const std::int64_t a = store_row(db, {});
    const std::int64_t b = store_row(db, {});
    store_row(db, {.type = "card", .deleted_at = "2024-02-01T00:00:00.000Z"});
    EXPECT_EQ(live("text"), 2);
    EXPECT_EQ(live("card"), 0);
    // From text 2 and card 0, this moves one row to url, the next statement bins the other text
    // row, and the third restores the card. That leaves text 0, url 1, card 1. Any non-null
    // deleted_at counts as binned, so 'now' is just a text here.
    exec(db, "UPDATE items SET type = 'url' WHERE id = " + std::to_string(a));
    exec(db, "UPDATE items SET deleted_at = 'now' WHERE id = " + std::to_string(b));
    exec(db, "UPDATE items SET deleted_at = NULL, type = 'card' WHERE type = 'card'");
    exec(db, "UPDATE items SET title = 'x', pinned = 1");  // other columns change nothing
    EXPECT_EQ(live("text"), 0);
    EXPECT_EQ(live("url"), 1);
    EXPECT_EQ(live("card"), 1);
    // Takes the total from 2 to 1. The second delete must not subtract again, because that row
    // left the count when it was binned.
    exec(db, "DELETE FROM items WHERE id = " + std::to_string(a));
    exec(db, "DELETE FROM items WHERE id = " + std::to_string(b));  // was in the bin
    EXPECT_EQ(*count_active_items(db), 1);
    // Compares the counter with a real count of the rows, so drift between the two shows up.
    EXPECT_EQ(*count_active_items(db),
              scalar(db, "SELECT COUNT(*) FROM items WHERE deleted_at IS NULL"));
}

TEST(LiveCount, AFileFromBeforeTheCounterGetsItOnceAtOpen) {
    testing::TempDir dir;
    {
        // The inner scope closes this connection, so the rounds below go through a real open of a
        // file that lacks the counter table.
        Connection db = must_open(dir / "data.db");
        store_row(db, {});
        store_row(db, {.type = "card"});
        store_row(db, {.deleted_at = "x"});
        exec(db, "DROP TABLE item_live_counts");
    }
    // The first round has to build the counts from the rows, and the second must leave them alone:
    // a repeated fill that added up would give 4 instead of 2. The binned third row is in neither.
    for (int round = 0; round < 2; ++round) {
        Connection db = must_open(dir / "data.db");
        EXPECT_EQ(*count_active_items(db), 2);
        EXPECT_EQ(scalar(db, "SELECT live FROM item_live_counts WHERE type = 'card'"), 1);
    }
}

// ---- Query plans ----

struct TracedStatements {
    std::vector<std::string> sql;

    explicit TracedStatements(Connection& db) : db_(db) {
        // SQLite keeps this pointer as the callback context, so the object must stay at its
        // address while tracing. The destructor switches tracing off, and the connection must
        // outlive it.
        sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, &TracedStatements::on_statement, this);
    }
    ~TracedStatements() { sqlite3_trace_v2(db_.handle(), 0, nullptr, nullptr); }

  private:
    static int on_statement(unsigned, void* self, void* statement, void*) {
        // The expanded text has the bound values written in, so it can be prepared again later
        // without binding anything. The string belongs to SQLite's allocator and goes back through
        // sqlite3_free; it is null when it could not be built.
        char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
        if (expanded != nullptr) {
            static_cast<TracedStatements*>(self)->sql.emplace_back(expanded);
            sqlite3_free(expanded);
        }
        return 0;
    }
    Connection& db_;
};

std::string query_plan(Connection& db, const std::string& sql) {
    auto plan = db.prepare("EXPLAIN QUERY PLAN " + sql);
    if (!plan) {
        throw std::runtime_error(plan.error().message);
    }
    std::string details;
    // Column 3 holds the readable detail of a plan step. Each step ends in "; ", so a plan of one
    // full scan is exactly "SCAN items; ".
    while (*plan->step()) {
        details += std::string(plan->column_text(3).value_or("")) + "; ";
    }
    return details;
}

// Every statement over `items` that the page ran, with its plan.
std::vector<std::pair<std::string, std::string>> plans_of_page(Connection& db,
                                                               const ListQuery& query,
                                                               ListPath path) {
    std::vector<std::string> statements;
    {
        // Tracing ends with this block, so the EXPLAIN statements prepared below are not recorded
        // as part of the page.
        TracedStatements traced(db);
        auto page = query_item_page(db, query, path);
        if (!page) {
            throw std::runtime_error(page.error().message);
        }
        statements = traced.sql;
    }
    std::vector<std::pair<std::string, std::string>> plans;
    for (const std::string& sql : statements) {
        // Matches the exact wording of the SQL. If that wording changed, nothing would be
        // collected, which the test catches by requiring a non-empty list.
        if (sql.find("WHERE deleted_at IS NULL") != std::string::npos) {
            plans.emplace_back(sql, query_plan(db, sql));
        }
    }
    return plans;
}

TEST(ListQueryPlans, BrowsingAndSearchWalksReadTheListOrderIndexWithoutSorting) {
    testing::TempDir dir;
    Connection db = must_open(dir / "data.db");
    // Gives 100 cards and 200 texts, all containing "common", spread over nine days. The modulo
    // keeps the day to one digit, so the hand-written leading zero stays right.
    for (int i = 0; i < 300; ++i) {
        store_row(db, {.type = i % 3 == 0 ? "card" : "text",
                       .content = "common words " + std::to_string(i),
                       .pinned = i % 7 == 0,
                       .secret = i % 3 == 0,
                       .created_at = "2024-01-0" + std::to_string(i % 9 + 1) + "T00:00:00.000Z"});
    }
    const ListCursor cursor{0, "2024-01-05T00:00:00.000Z", 150};
    struct Case {
        const char* name;
        ListQuery query;
        ListPath path;
        const char* index;  // none: every row read in storage order
        // Inside a write transaction of its own a search reads the rows instead of the corpus.
        bool in_write_transaction = false;
    };
    // The order matters for the last case: the search walk before it reads rows inside a write
    // transaction, so the corpus is still to be built when the scan case runs.
    const Case cases[] = {
        {"first page", {.limit = 50}, ListPath::browse, "idx_items_live_order"},
        {"cursor page", {.cursor = cursor, .limit = 50}, ListPath::browse, "idx_items_live_order"},
        {"first page of a type",
         {.type_filter = "card", .limit = 50},
         ListPath::browse,
         "idx_items_live_type_order"},
        {"cursor page of a type",
         {.type_filter = "card", .cursor = cursor, .limit = 50},
         ListPath::browse,
         "idx_items_live_type_order"},
        {"search walk",
         {.search = "common", .cursor = cursor, .limit = 50},
         ListPath::index,
         "idx_items_live_order",
         true},
        {"corpus built for the first search",
         {.search = "common", .limit = 50},
         ListPath::scan,
         nullptr},
    };
    for (const Case& c : cases) {
        if (c.in_write_transaction) {
            // IMMEDIATE takes the write lock at once; a plain BEGIN would stay without one until
            // the first write.
            ASSERT_TRUE(db.exec("BEGIN IMMEDIATE"));
        }
        const auto plans = plans_of_page(db, c.query, c.path);
        // Ends the transaction before the checks, so the next case starts outside it whatever the
        // outcome here.
        if (c.in_write_transaction) {
            ASSERT_TRUE(db.exec("ROLLBACK"));
        }
        // Without this, a page that produced no matching statement would pass, since the loop
        // below would have nothing to check.
        EXPECT_FALSE(plans.empty()) << c.name;
        for (const auto& [sql, plan] : plans) {
            if (c.index == nullptr) {
                EXPECT_EQ(plan, "SCAN items; ") << c.name << ": " << sql;
                continue;
            }
            EXPECT_NE(plan.find(c.index), std::string::npos) << c.name << ": " << sql << "\n"
                                                             << plan;
            // SQLite reports a separate sort step as a temporary B-tree, so its absence shows that
            // the index already delivers the rows in order.
            EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << c.name << ": " << sql;
            // A statement with no ordering must be answered from the index alone, without looking
            // up the table rows; SQLite marks that as a covering index.
            if (sql.find("ORDER BY") == std::string::npos) {
                EXPECT_NE(plan.find("COVERING INDEX"), std::string::npos) << sql << "\n" << plan;
            }
        }
    }
}

}  // namespace
}  // namespace tekamo
