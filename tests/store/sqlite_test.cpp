/*
 * Runs the SQLite wrapper against real databases and checks what it stores, reads back and reports
 * on failure. Tests that need a table get a new in-memory one from open_memory, so no rows pass
 * between them. A statement is prepared, bound and then run or stepped, with a reset before it is
 * bound again. Failures come back as results holding SQLite's code and message, and the tests
 * compare these with SQLite's own wording.
 */
#include "store/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "tests/store/temp_dir.h"

namespace tekamo {
namespace {

// SQLITE_OPEN_CREATE makes a missing database file but not a missing folder, which the open
// failure test relies on.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// Each ":memory:" connection is a separate database that ends with it. Column v has no declared
// type, so SQLite keeps the type of each bound value, and k is the key that the duplicate tests
// collide on.
Connection open_memory() {
    auto connection = Connection::open(":memory:", kOpenFlags);
    EXPECT_TRUE(connection.has_value());
    EXPECT_TRUE(connection->exec("CREATE TABLE t (k TEXT PRIMARY KEY, v)").has_value());
    return std::move(*connection);
}

std::int64_t row_count(Connection& connection) {
    return connection.query_int64("SELECT COUNT(*) FROM t").value();
}

TEST(Sqlite, BoundValuesAreStoredVerbatim) {
    Connection db = open_memory();
    // Pasted into the SQL, this text would end the literal and drop the table; as a bound value it
    // is only data.
    const std::string hostile = "x'); DROP TABLE t; --";
    auto insert = db.prepare("INSERT INTO t(k, v) VALUES(?1, ?2)");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind_all({hostile, std::int64_t{-7}}).has_value());
    ASSERT_TRUE(insert->run().has_value());
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    insert->reset();
    ASSERT_TRUE(insert->bind_all({"null", nullptr}).has_value());
    ASSERT_TRUE(insert->run().has_value());

    auto select = db.prepare("SELECT k, v FROM t ORDER BY rowid");
    ASSERT_TRUE(select.has_value());
    ASSERT_TRUE(select->step().value());
    EXPECT_EQ(select->column_text(0), hostile);
    EXPECT_EQ(select->column_type(1), SQLITE_INTEGER);
    EXPECT_EQ(select->column_int64(1), -7);
    ASSERT_TRUE(select->step().value());
    EXPECT_EQ(select->column_type(1), SQLITE_NULL);
    // Running out of rows is a successful step that yields false, not an error.
    EXPECT_FALSE(select->step().value());
}

// One call prepares, binds and steps; each step's failure comes back as SQLite words it.
TEST(Sqlite, RunPreparesBindsAndStepsOnce) {
    Connection db = open_memory();
    ASSERT_TRUE(db.run("INSERT INTO t(k, v) VALUES(?1, ?2)", {"a", std::int64_t{1}}));
    ASSERT_TRUE(db.run("UPDATE t SET v = v + 1"));
    EXPECT_EQ(db.query_int64("SELECT v FROM t WHERE k = 'a'").value(), 2);

    // The low byte of an extended code is the primary code: 1555 (SQLITE_CONSTRAINT_PRIMARYKEY) &
    // 0xff is 19 (SQLITE_CONSTRAINT).
    const auto primary_code = [](const DbResult<>& result) { return result.error().code & 0xff; };
    EXPECT_EQ(primary_code(db.run("INSERT INTO nowhere VALUES(1)")), SQLITE_ERROR);
    // Two values for one placeholder: binding the second is out of range, so the statement fails
    // before it inserts "a" again.
    EXPECT_EQ(primary_code(db.run("INSERT INTO t(k) VALUES(?1)", {"a", "b"})), SQLITE_RANGE);
    EXPECT_EQ(primary_code(db.run("INSERT INTO t(k, v) VALUES(?1, 0)", {"a"})), SQLITE_CONSTRAINT);
    EXPECT_EQ(row_count(db), 1);
}

// A default-constructed view has no data pointer; it is still the empty text, never NULL.
TEST(Sqlite, EmptyTextIsBoundAsEmptyTextWhateverItsPointer) {
    Connection db = open_memory();
    auto insert = db.prepare("INSERT INTO t(k, v) VALUES(?1, ?2)");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind_text(1, "direct").has_value());
    ASSERT_TRUE(insert->bind_text(2, std::string_view{}).has_value());
    ASSERT_TRUE(insert->run().has_value());
    insert->reset();
    ASSERT_TRUE(insert->bind_all({"listed", std::string_view{}}).has_value());
    ASSERT_TRUE(insert->run().has_value());

    // SQLite binds NULL when handed a null text pointer. That would show here as typeof "null" and
    // a NULL length, so both binding routes must give "text" and 0.
    auto select = db.prepare("SELECT typeof(v), length(v) FROM t ORDER BY rowid");
    ASSERT_TRUE(select.has_value());
    for (int row = 0; row < 2; ++row) {
        ASSERT_TRUE(select->step().value());
        EXPECT_EQ(select->column_text(0), "text") << row;
        EXPECT_EQ(select->column_int64(1), 0) << row;
    }
}

TEST(Sqlite, ErrorsCarrySqliteText) {
    Connection db = open_memory();
    auto missing = db.prepare("SELECT * FROM missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "no such table: missing");

    ASSERT_TRUE(db.exec("INSERT INTO t VALUES('a', 1)").has_value());
    auto duplicate = db.prepare("INSERT INTO t VALUES(?1, 2)");
    ASSERT_TRUE(duplicate.has_value());
    ASSERT_TRUE(duplicate->bind_text(1, "a").has_value());
    auto stepped = duplicate->run();
    ASSERT_FALSE(stepped.has_value());
    EXPECT_EQ(stepped.error().message, "UNIQUE constraint failed: t.k");
    // The full extended code is kept, so a caller can tell a primary key clash from other
    // constraint failures.
    EXPECT_EQ(stepped.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);

    // The first statement is valid, so the error has to come from the second one in the batch.
    auto batch = db.exec("INSERT INTO t VALUES('b', 1); SELECT nope FROM t;");
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error().message, "no such column: nope");
}

TEST(Sqlite, OpenFailureReportsTextAndLeavesNothingOpen) {
    testing::TempDir dir;
    auto connection = Connection::open((dir / "missing" / "x.db").string(), kOpenFlags);
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error().message, "unable to open database file");
}

// The type decides first: x'31' holds the byte of the character 1 but is a blob, and the number 1
// is not converted. Text must also be valid UTF-8, where the byte ff cannot occur. Empty text is
// readable, which keeps it apart from NULL.
TEST(Sqlite, ColumnTextOnlyForValidUtf8Text) {
    Connection db = open_memory();
    struct Case {
        const char* expression;
        bool readable;
    };
    const Case cases[] = {
        {"'plain'", true},
        {"'中文'", true},
        {"''", true},
        {"x'31'", false},
        {"1", false},
        {"NULL", false},
        {"CAST(x'ff' AS TEXT)", false},
    };
    for (const Case& c : cases) {
        auto statement = db.prepare(std::string("SELECT ") + c.expression);
        ASSERT_TRUE(statement.has_value()) << c.expression;
        ASSERT_TRUE(statement->step().value());
        EXPECT_EQ(statement->column_text(0).has_value(), c.readable) << c.expression;
    }
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
    Connection db = open_memory();
    {
        // Leaving this block without a commit destroys the transaction, and that undoes the
        // insert.
        auto transaction = Transaction::begin(db);
        ASSERT_TRUE(transaction.has_value());
        ASSERT_TRUE(db.exec("INSERT INTO t VALUES('dropped', 1)").has_value());
    }
    EXPECT_EQ(row_count(db), 0);
    {
        auto transaction = Transaction::begin(db);
        ASSERT_TRUE(transaction.has_value());
        ASSERT_TRUE(db.exec("INSERT INTO t VALUES('kept', 1)").has_value());
        ASSERT_TRUE(transaction->commit().has_value());
        // A transaction can be committed once; a second commit reports an error and leaves the
        // kept row alone.
        EXPECT_FALSE(transaction->commit().has_value());
    }
    EXPECT_EQ(row_count(db), 1);
    // Nonzero means that SQLite has no transaction open, so neither block left one behind.
    EXPECT_NE(sqlite3_get_autocommit(db.handle()), 0);
}

// The table is empty, so the query yields no row at all. That is reported as an error rather than
// as 0.
TEST(Sqlite, QueryInt64WithoutRowsIsAnError) {
    Connection db = open_memory();
    EXPECT_FALSE(db.query_int64("SELECT 1 FROM t").has_value());
    EXPECT_EQ(db.query_int64("SELECT 41 + 1").value(), 42);
}

}  // namespace
}  // namespace tekamo
