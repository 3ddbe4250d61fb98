#pragma once
// Thin RAII layer over the SQLite C API. Values only ever reach SQL as bound parameters;
// the SQL texts handed to `exec` and `prepare` are fixed texts of the program.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

struct sqlite3;
struct sqlite3_stmt;

namespace tekamo {

// How long a statement waits for a lock another connection or process holds.
inline constexpr int kBusyTimeoutMs = 5000;

struct DbError {
    int code = 0;          // SQLite's (extended) result code
    std::string message;   // SQLite's own error text, always valid UTF-8
    int system_error = 0;  // the errno behind a failed file operation, when known
};

// A system error that says a file cannot grow: no space, quota exceeded, file too large.
bool means_no_room(int error);
// The program's words for it, with the system's reason: "数据所在的磁盘已没有剩余空间（...）".
std::string no_room_text(const std::error_code& cause);

template <class T = void>
using DbResult = std::expected<T, DbError>;

class Statement;

// Asked before each commit of a write, under the database's write lock. A text refuses the
// commit: SQLite rolls the transaction back and the statement fails with
// SQLITE_CONSTRAINT_COMMITHOOK and that text as its message. It must not use the connection.
using CommitCheck = std::function<std::optional<std::string>()>;

// One bound parameter value: text, integer or NULL.
struct SqlParam {
    SqlParam(std::string_view value) : kind(Kind::Text), text(value) {}
    SqlParam(const std::string& value) : kind(Kind::Text), text(value) {}
    SqlParam(const char* value) : kind(Kind::Text), text(value) {}
    SqlParam(std::int64_t value) : kind(Kind::Integer), integer(value) {}
    SqlParam(int value) : kind(Kind::Integer), integer(value) {}
    SqlParam(std::nullptr_t) : kind(Kind::Null) {}

    enum class Kind { Text, Integer, Null } kind;
    std::string_view text;
    std::int64_t integer = 0;
};

class Connection {
  public:
    Connection() = default;
    // `flags` are sqlite3_open_v2 flags. Every connection waits up to `kBusyTimeoutMs` for a
    // lock held elsewhere. On failure the handle is closed again.
    static DbResult<Connection> open(const std::string& path, int flags);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    bool is_open() const { return db_ != nullptr; }
    sqlite3* handle() const { return db_; }
    void close();

    DbResult<> set_busy_timeout(int milliseconds);
    // Replaces the connection's commit check; it moves with the connection.
    void set_commit_check(CommitCheck check);
    // Runs a batch of fixed statements; rows they return are ignored.
    DbResult<> exec(std::string_view sql);
    DbResult<Statement> prepare(std::string_view sql);
    // Prepares a fixed statement, binds the values as ?1, ?2, ... and steps it to the end,
    // ignoring rows.
    DbResult<> run(std::string_view sql, std::initializer_list<SqlParam> params = {});
    // The first column of the first row of a fixed query, read as an integer.
    DbResult<std::int64_t> query_int64(std::string_view sql);

    std::int64_t last_insert_rowid() const;
    // The connection's current error, as SQLite reports it.
    DbError last_error() const;

  private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
    // On the heap: SQLite keeps its address while the connection moves.
    std::unique_ptr<CommitCheck> commit_check_;
};

class Statement {
  public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters count from 1, as in SQL ("?1").
    DbResult<> bind_text(int index, std::string_view text);
    DbResult<> bind_int64(int index, std::int64_t value);
    DbResult<> bind_null(int index);
    // Binds the values as ?1, ?2, ... in order.
    DbResult<> bind_all(std::initializer_list<SqlParam> params);

    // True when a row is ready, false when the statement has finished.
    DbResult<bool> step();
    // Steps to the end, ignoring rows.
    DbResult<> run();
    // Makes the statement ready to run again; bindings are kept.
    void reset();
    void clear_bindings();

    int column_count() const;
    std::string_view column_name(int index) const;
    // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
    int column_type(int index) const;
    std::int64_t column_int64(int index) const;
    // The value when it is stored as text and is valid UTF-8, else nothing.
    // The view lives until the next step, reset or destruction.
    std::optional<std::string_view> column_text(int index) const;

  private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    DbResult<> check(int rc) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// Rolls back on destruction unless committed.
class Transaction {
  public:
    // A write transaction: "BEGIN IMMEDIATE" waits for the write lock within the busy time-out.
    // A deferred one that has read cannot wait when it comes to write: a lock held by another
    // process, or a commit of its since the read, makes SQLite answer "database is locked" at
    // once.
    static DbResult<Transaction> begin(Connection& connection);
    // One snapshot for a series of reads ("BEGIN DEFERRED"); never write in it.
    static DbResult<Transaction> begin_read(Connection& connection);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    DbResult<> commit();
    DbResult<> rollback();

  private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}
    Connection* connection_ = nullptr;  // null once finished
};

// "Integer", "Real", "Text", "Blob" or "Null", for a column of an unexpected type.
std::string sqlite_type_name(int type);

}  // namespace tekamo
