/*
 * Opens SQLite connections, prepares and steps statements and brackets them in transactions,
 * handing failures back as `DbError` values. SQL enters through `Connection::exec` or `prepare`; a
 * `Statement` then binds values, steps and reads columns, while a `Transaction` sends its BEGIN,
 * COMMIT and ROLLBACK through `exec`. Errors are read from the connection right after the failing
 * call and gain the system's reason or the commit check's text on the way out. A `Transaction`
 * keeps the address of its `Connection`, so that object must neither move nor go away while the
 * transaction is open.
 */
#include "store/sqlite.h"

#include <sqlite3.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "common/text.h"

namespace tekamo {

namespace {

// Gives 0 for "not known": no file, a file that is not open (its `pMethods` is null), or a file
// layer that does not answer this request. The null tests must stay ahead of the call they guard.
int last_errno_of(sqlite3_file* file) {
    int error = 0;
    if (file == nullptr || file->pMethods == nullptr || file->pMethods->xFileControl == nullptr ||
        file->pMethods->xFileControl(file, SQLITE_FCNTL_LAST_ERRNO, &error) != SQLITE_OK) {
        return 0;
    }
    return error;
}

// The errno of the last failed system call on the database's files, as SQLite keeps it for each
// file: the write-ahead log first, where writes go. The connection's own record of it is often
// 0 by the time the error comes back.
int last_file_errno(sqlite3* db) {
    for (const int pointer : {SQLITE_FCNTL_JOURNAL_POINTER, SQLITE_FCNTL_FILE_POINTER}) {
        sqlite3_file* file = nullptr;
        if (sqlite3_file_control(db, "main", pointer, &file) == SQLITE_OK) {
            // A file without a recorded error does not end the search; the main database file is
            // asked next, and the connection's own record last.
            if (const int error = last_errno_of(file); error != 0) {
                return error;
            }
        }
    }
    return sqlite3_system_errno(db);
}

// SQLite names a failed write only "disk I/O error" or "database or disk is full"; the system's
// reason is added, so the text says what to fix. A full disk SQLite reports by its code alone.
DbError with_system_cause(sqlite3* db, int code, std::string message) {
    int cause = 0;
    // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778, and 778 &
    // 0xFF is 10, SQLITE_IOERR. Comparing the whole code would miss such variants.
    if ((code & 0xFF) == SQLITE_FULL) {
        cause = ENOSPC;
    } else if ((code & 0xFF) == SQLITE_IOERR && db != nullptr) {
        cause = last_file_errno(db);
    }
    if (cause == 0) {
        return {code, std::move(message)};
    }
    // On Linux a full disk then reads, for instance, "database or disk is full (No space left on
    // device)".
    return {code, message + " (" + std::error_code(cause, std::generic_category()).message() + ")",
            cause};
}

// The hook runs inside the step of the statement that commits, on that statement's thread, so
// the refusal is handed to the error of that step this way.
thread_local std::optional<std::string> commit_refusal;

// SQLite calls this from C code, which no exception may cross, hence `noexcept` and the catch-all.
// A non-zero result makes SQLite turn the commit into a rollback.
int run_commit_check(void* check) noexcept {
    try {
        commit_refusal = (*static_cast<CommitCheck*>(check))();
    } catch (...) {
        commit_refusal.reset();  // a check that cannot run refuses nothing
    }
    return commit_refusal ? 1 : 0;
}

// SQLite's own error, or with the commit check's reason when the check refused.
DbError with_commit_refusal(DbError error) {
    // Matches only the extended code, so the caller has to pass that one. The text is taken out as
    // it is used and cannot attach itself to a later error.
    if (error.code == SQLITE_CONSTRAINT_COMMITHOOK && commit_refusal) {
        error.message = *std::exchange(commit_refusal, std::nullopt);
    }
    return error;
}

// With a connection at hand `rc` is not used: code and message are the connection's latest, so
// call this before another SQLite call on it replaces them. Without one, as when opening ran out
// of memory, `rc` is all there is.
DbError error_from(sqlite3* db, int rc) {
    if (db == nullptr) {
        return with_system_cause(db, rc, sqlite3_errstr(rc));
    }
    const int code = sqlite3_extended_errcode(db);
    return with_commit_refusal(with_system_cause(db, code, to_valid_utf8(sqlite3_errmsg(db))));
}

}  // namespace

bool means_no_room(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

std::string no_room_text(const std::error_code& cause) {
    return "数据所在的磁盘已没有剩余空间（" + cause.message() + "）";
}

// ---- Connection ----

DbResult<Connection> Connection::open(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. Its error text belongs to
        // that handle, so it is copied before the close.
        DbError error = error_from(db, rc);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(error));
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), commit_check_(std::move(other.commit_check_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // The old handle is closed first, which also unhooks the old check before the assignment
        // below replaces it.
        close();
        db_ = std::exchange(other.db_, nullptr);
        commit_check_ = std::move(other.commit_check_);
    }
    return *this;
}

Connection::~Connection() {
    close();
}

void Connection::close() {
    if (db_ != nullptr && commit_check_) {
        // Statements that outlive this object keep the database handle alive and could still
        // commit, so the hook must be gone before the check it points to is freed.
        sqlite3_commit_hook(db_, nullptr, nullptr);
    }
    // close_v2 defers the close while statements are still alive, so it cannot fail half-way.
    sqlite3_close_v2(std::exchange(db_, nullptr));
    commit_check_.reset();
}

void Connection::set_commit_check(CommitCheck check) {
    auto replacing = std::make_unique<CommitCheck>(std::move(check));
    // The new check is hooked in before the old one is freed by the assignment below. In the other
    // order SQLite would for a moment hold the address of a destroyed check.
    sqlite3_commit_hook(db_, run_commit_check, replacing.get());
    commit_check_ = std::move(replacing);
}

DbResult<> Connection::set_busy_timeout(int milliseconds) {
    // Zero or a negative value turns waiting off, so a lock held elsewhere fails the statement at
    // once.
    const int rc = sqlite3_busy_timeout(db_, milliseconds);
    if (rc != SQLITE_OK) {
        return std::unexpected(error_from(db_, rc));
    }
    return {};
}

// Stops at the first statement that fails; those before it in the batch keep their effect unless a
// transaction around them is rolled back.
DbResult<> Connection::exec(std::string_view sql) {
    // `sqlite3_exec` needs a terminating zero, which a view does not promise.
    const std::string text(sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        const int code = sqlite3_extended_errcode(db_);
        DbError error = with_commit_refusal(with_system_cause(
            db_, code, to_valid_utf8(message != nullptr ? message : sqlite3_errstr(rc))));
        // SQLite allocated this text for the caller. The error already holds its own copy, and
        // freeing null does nothing.
        sqlite3_free(message);
        return std::unexpected(std::move(error));
    }
    return {};
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // Compiles only the first statement of the text: the pointer to the rest is not asked for.
    const int rc =
        sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        return std::unexpected(error_from(db_, rc));
    }
    // Text with nothing but blanks or comments compiles to no statement, which SQLite counts as
    // success.
    if (stmt == nullptr) {
        return std::unexpected(DbError{SQLITE_MISUSE, "empty statement"});
    }
    return Statement(db_, stmt);
}

DbResult<> Connection::run(std::string_view sql, std::initializer_list<SqlParam> params) {
    auto statement = prepare(sql);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    if (auto bound = statement->bind_all(params); !bound) {
        return bound;
    }
    return statement->run();
}

// No row is an error with code SQLITE_DONE, but a NULL in the first column reads as 0: `SELECT
// MAX(x)` on an empty table gives 0, not a failure.
DbResult<std::int64_t> Connection::query_int64(std::string_view sql) {
    auto stmt = prepare(sql);
    if (!stmt) {
        return std::unexpected(std::move(stmt.error()));
    }
    auto has_row = stmt->step();
    if (!has_row) {
        return std::unexpected(std::move(has_row.error()));
    }
    if (!*has_row) {
        return std::unexpected(DbError{SQLITE_DONE, "query returned no rows"});
    }
    return stmt->column_int64(0);
}

// Kept for the connection, not for a statement: read it before the next insert on the same
// connection. It is 0 before the first one.
std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

// A refusal text already handed out with an earlier error is not repeated here; SQLite's own
// message takes its place.
DbError Connection::last_error() const {
    return error_from(db_, sqlite3_errcode(db_));
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    // Does nothing for a moved-from statement. Finalizing the last statement also completes a
    // close that `Connection::close` had to defer.
    sqlite3_finalize(stmt_);
}

DbResult<> Statement::check(int rc) const {
    if (rc != SQLITE_OK) {
        return std::unexpected(error_from(db_, rc));
    }
    return {};
}

DbResult<> Statement::bind_text(int index, std::string_view text) {
    // SQLite binds NULL for a null pointer, which an empty view may carry.
    const char* data = text.data() != nullptr ? text.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may go
    // away before the statement is stepped.
    return check(
        sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

DbResult<> Statement::bind_int64(int index, std::int64_t value) {
    return check(sqlite3_bind_int64(stmt_, index, value));
}

DbResult<> Statement::bind_null(int index) {
    return check(sqlite3_bind_null(stmt_, index));
}

// `{"a", 7, nullptr}` sets ?1 to text, ?2 to an integer and ?3 to NULL. One value too many fails
// with SQLITE_RANGE; parameters without a value keep what they had, which is NULL on a fresh
// statement.
DbResult<> Statement::bind_all(std::initializer_list<SqlParam> params) {
    int index = 1;
    for (const SqlParam& param : params) {
        DbResult<> bound;
        switch (param.kind) {
            case SqlParam::Kind::Text:
                bound = bind_text(index, param.text);
                break;
            case SqlParam::Kind::Integer:
                bound = bind_int64(index, param.integer);
                break;
            case SqlParam::Kind::Null:
                bound = bind_null(index);
                break;
        }
        if (!bound) {
            return bound;
        }
        ++index;
    }
    return {};
}

DbResult<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    return std::unexpected(error_from(db_, rc));
}

// Going on to the end matters even when rows are ignored: outside a transaction, a write commits
// only when its statement finishes. Call `reset` before binding new values afterwards.
DbResult<> Statement::run() {
    for (;;) {
        auto has_row = step();
        if (!has_row) {
            return std::unexpected(std::move(has_row.error()));
        }
        if (!*has_row) {
            return {};
        }
    }
}

void Statement::reset() {
    // The result only repeats the failure of the last step, which `step` has already reported.
    sqlite3_reset(stmt_);
}

void Statement::clear_bindings() {
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}

// The view points into memory of the statement; copy it if it must outlast the next step or
// another lookup of the same column's name.
std::string_view Statement::column_name(int index) const {
    const char* name = sqlite3_column_name(stmt_, index);
    return name != nullptr ? std::string_view(name) : std::string_view();
}

int Statement::column_type(int index) const {
    return sqlite3_column_type(stmt_, index);
}

// Converts without complaint: NULL gives 0 and the text "12ab" gives 12. Ask `column_type` first
// where the difference matters.
std::int64_t Statement::column_int64(int index) const {
    return sqlite3_column_int64(stmt_, index);
}

std::optional<std::string_view> Statement::column_text(int index) const {
    // Tested before the text is fetched, because SQLite would otherwise convert an integer 42 into
    // "42" and the caller would take it for stored text.
    if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) {
        return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    const int size = sqlite3_column_bytes(stmt_, index);
    if (bytes == nullptr) {
        return std::nullopt;  // out of memory while converting
    }
    const std::string_view text(bytes, static_cast<std::size_t>(size));
    if (!is_valid_utf8(text)) {
        return std::nullopt;
    }
    return text;
}

// ---- Transaction ----

DbResult<Transaction> Transaction::begin(Connection& connection) {
    auto begun = connection.exec("BEGIN IMMEDIATE");
    if (!begun) {
        return std::unexpected(std::move(begun.error()));
    }
    return Transaction(connection);
}

DbResult<Transaction> Transaction::begin_read(Connection& connection) {
    // The snapshot is fixed by the first read after this, not by BEGIN itself.
    auto begun = connection.exec("BEGIN DEFERRED");
    if (!begun) {
        return std::unexpected(std::move(begun.error()));
    }
    return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
    if (connection_ != nullptr) {
        (void)rollback();
    }
}

DbResult<> Transaction::commit() {
    // Cleared before COMMIT runs, so the object is finished whatever the outcome: a second call
    // gets SQLITE_MISUSE and the destructor does nothing.
    Connection* connection = std::exchange(connection_, nullptr);
    if (connection == nullptr) {
        return std::unexpected(DbError{SQLITE_MISUSE, "transaction already finished"});
    }
    auto committed = connection->exec("COMMIT");
    // After a refused commit SQLite has already rolled back and autocommit is on again, so no
    // ROLLBACK is sent. A COMMIT that failed on a lock leaves the transaction open and needs one.
    // Either way the caller gets the error of the COMMIT.
    if (!committed) {
        // A failed COMMIT may leave the transaction open; never leave it dangling.
        if (sqlite3_get_autocommit(connection->handle()) == 0) {
            (void)connection->exec("ROLLBACK");
        }
    }
    return committed;
}

DbResult<> Transaction::rollback() {
    Connection* connection = std::exchange(connection_, nullptr);
    if (connection == nullptr) {
        return std::unexpected(DbError{SQLITE_MISUSE, "transaction already finished"});
    }
    // Without this test the ROLLBACK would fail for want of an active transaction.
    if (sqlite3_get_autocommit(connection->handle()) != 0) {
        return {};  // SQLite already rolled it back (for example after a full disk)
    }
    return connection->exec("ROLLBACK");
}

std::string sqlite_type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Null";
    }
}

}  // namespace tekamo
