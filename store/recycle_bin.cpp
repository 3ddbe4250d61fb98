/*
 * Moves items into and out of the recycle bin by setting and clearing deleted_at, pages through
 * the bin, and issues and checks the token that a permanent purge needs. A listing reads all
 * trashed ids and stores them with a fresh token in state.purge_pending; validation later compares
 * that stored set with the bin as it is then. One confirmation is pending at a time, so a new
 * listing replaces the last, and a successful delete or restore command clears it. The commands
 * take the database lock first and the purge_pending lock inside it, an order that new code has to
 * keep to avoid a deadlock.
 */
#include "store/recycle_bin.h"

#include <openssl/crypto.h>
#include <sqlite3.h>

#include <array>
#include <charconv>

#include "common/hash.h"
#include "common/random.h"
#include "ipc/events.h"
#include "platform/platform.h"
#include "store/app_error.h"
#include "store/items.h"

namespace tekamo {

namespace {

using std::chrono::steady_clock;

// The text of kTokenExpired states this span as 10 minutes, so the two have to change together.
constexpr auto kConfirmationLifetime = std::chrono::seconds(600);
constexpr std::uint32_t kDefaultPageSize = 50;
constexpr std::uint32_t kMaxPageSize = 200;

// The five refusals of validate_purge_confirmation open with the same code, and the rest tells
// which check refused.
constexpr std::string_view kTokenMissing = "CONFIRM_REQUIRED: 确认令牌缺失或已失效，请重新确认";
constexpr std::string_view kTokenMismatch = "CONFIRM_REQUIRED: 确认令牌不匹配，请重新确认";
constexpr std::string_view kTokenExpired =
    "CONFIRM_REQUIRED: 确认令牌已过期（超过10分钟），请重新确认";
constexpr std::string_view kSelectionChanged =
    "CONFIRM_REQUIRED: 选中的条目已发生变动或不在当前回收站中";
constexpr std::string_view kBinChanged = "CONFIRM_REQUIRED: 回收站内容已变动，请重新确认清空";

// Wraps a database error in the error type of RowResult, which keeps it apart from a row that is
// not there. T cannot be deduced from the argument, so callers name it.
template <class T>
RowResult<T> db_failure(DbError error) {
    return std::unexpected(std::variant<RowMissing, DbError>(std::move(error)));
}

RowResult<bool> item_exists(Connection& connection, std::int64_t id) {
    auto statement = connection.prepare("SELECT EXISTS(SELECT 1 FROM items WHERE id = ?1)");
    if (!statement) {
        return db_failure<bool>(std::move(statement.error()));
    }
    if (auto bound = statement->bind_int64(1, id); !bound) {
        return db_failure<bool>(std::move(bound.error()));
    }
    auto row = statement->step();
    if (!row) {
        return db_failure<bool>(std::move(row.error()));
    }
    // SELECT EXISTS yields one row holding 0 or 1, so the value decides; testing the row first
    // only guards the column read.
    return *row && statement->column_int64(0) != 0;
}

// Runs an UPDATE bound to (?1 time, ?2 id) and answers how many rows changed.
RowResult<std::int64_t> update_with_stamp(Connection& connection, std::string_view sql,
                                          std::string_view stamp, std::int64_t id) {
    auto statement = connection.prepare(sql);
    if (!statement) {
        return db_failure<std::int64_t>(std::move(statement.error()));
    }
    if (auto bound = statement->bind_all({stamp, id}); !bound) {
        return db_failure<std::int64_t>(std::move(bound.error()));
    }
    if (auto ran = statement->run(); !ran) {
        return db_failure<std::int64_t>(std::move(ran.error()));
    }
    // The count belongs to the last INSERT, UPDATE or DELETE on the connection, so it is read
    // before another one can run. It is 0 when the WHERE matched no row.
    return sqlite3_changes64(connection.handle());
}

// Hashes the 32 secret bytes, 16 fresh random bytes and 8 bytes for each id; with two ids that is
// 64 bytes of input. The random part gives two listings of the same bin different tokens, so a
// token cannot be computed again for checking and has to be compared with the stored one.
std::string token_for(const std::array<std::uint8_t, 32>& secret,
                      const std::set<std::int64_t>& ids) {
    std::array<std::uint8_t, 16> fresh{};
    fill_random(fresh);
    std::string input(reinterpret_cast<const char*>(secret.data()), secret.size());
    input.append(reinterpret_cast<const char*>(fresh.data()), fresh.size());
    for (const std::int64_t id : ids) {
        // Eight bytes for each id, low byte first, need no separator and do not depend on the
        // machine's byte order: 258 becomes 2, 1 and six zero bytes. The unsigned copy makes the
        // shifts plain for a negative id too.
        auto bits = static_cast<std::uint64_t>(id);
        for (int i = 0; i < 8; ++i) {
            input.push_back(static_cast<char>(bits & 0xff));
            bits >>= 8;
        }
    }
    return to_hex(sha256(input));
}

// CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths have to match
// first. Its time does not depend on where the texts differ, so it does not tell how much of a
// wrong token was right.
bool same_token(std::string_view given, std::string_view pending) {
    return given.size() == pending.size() &&
           CRYPTO_memcmp(given.data(), pending.data(), given.size()) == 0;
}

// The prefix goes only before a database error; a missing row has a full text of its own.
std::string row_failure_text(const std::variant<RowMissing, DbError>& failure, std::int64_t id,
                             std::string_view prefix) {
    if (std::holds_alternative<RowMissing>(failure)) {
        return item_missing_text(id);
    }
    return std::string(prefix) + std::get<DbError>(failure).message;
}

// The gate, the connection and the vault key of delete and restore; the text form of a refusal.
template <typename Body>
Reply with_unlocked_db(AppState& state, Body body) {
    if (auto passed = check_app_state(state); !passed) {
        return Reply::error_text(app_error_text(passed.error()));
    }
    DbGuard connection = state.db_conn.lock();
    if (connection.poisoned()) {
        return Reply::error_text(kPoisonedLockMessage);
    }
    if (auto unlocked = require_unlocked(state, *connection); !unlocked) {
        return Reply::error_text(app_error_text(unlocked.error()));
    }
    // The body runs with the lock held. It gets the guard, not the bare connection, so that it can
    // release the lock before it builds its reply.
    return body(state, connection);
}

// The position of the last item already shown. Without a time the listing starts at the newest
// item.
struct TrashCursor {
    std::optional<std::string> time;
    std::optional<std::int64_t> id;
};

// Split at the last colon, since the time itself holds colons.
TrashCursor parse_trash_cursor(const std::optional<std::string>& text) {
    TrashCursor cursor;
    if (!text) {
        return cursor;
    }
    const std::size_t colon = text->rfind(':');
    // Text without a colon is no error: it leaves the cursor empty, and the first page is served.
    if (colon == std::string::npos) {
        return cursor;
    }
    // A text that ends in 03:04:05Z:7 gives a time ending in 05Z and the id 7.
    cursor.time = text->substr(0, colon);
    std::string_view digits = std::string_view(*text).substr(colon + 1);
    // std::from_chars accepts a minus sign but not a plus, so a leading plus is taken off by hand.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // The number has to reach the end of the text: "12x" stops early and leaves the id unset. The
    // time stays set, and since a comparison with a NULL id is never true in SQL, the page then
    // starts with rows strictly older than that time.
    if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size()) {
        cursor.id = id;
    }
    return cursor;
}

// Pages by position in the order of time and id, not by an offset, so rows that join or leave the
// bin between two calls do not shift the next page.
std::expected<nlohmann::ordered_json, std::string> read_trash_page(Connection& connection,
                                                                   const TrashCursor& cursor,
                                                                   std::uint32_t page_size) {
    // Counts the whole bin, whatever the cursor, so the total does not shrink from page to page.
    auto total = connection.query_int64("SELECT COUNT(*) FROM items WHERE deleted_at IS NOT NULL");
    if (!total) {
        return std::unexpected("拉取回收站失败: " + total.error().message);
    }
    // Several items can share one deleted_at, so the id breaks the tie: after a row of time T and
    // id 7 come rows of T with a lower id, then earlier times. A NULL ?1 switches the condition
    // off. The times are compared as text, which follows their real order only while all are
    // written in one format.
    auto statement =
        connection.prepare("SELECT " + std::string(kItemColumns) +
                           " FROM items WHERE deleted_at IS NOT NULL"
                           " AND (?1 IS NULL OR (deleted_at < ?1 OR (deleted_at = ?1 AND id < ?2)))"
                           " ORDER BY deleted_at DESC, id DESC LIMIT ?3");
    if (!statement) {
        return std::unexpected("拉取回收站失败: " + statement.error().message);
    }
    // Asks for one row more than the page holds, which shows whether another page follows without
    // a further query.
    auto bound = statement->bind_all({cursor.time ? SqlParam(*cursor.time) : SqlParam(nullptr),
                                      cursor.id ? SqlParam(*cursor.id) : SqlParam(nullptr),
                                      SqlParam(static_cast<std::int64_t>(page_size) + 1)});
    if (!bound) {
        return std::unexpected("拉取回收站失败: " + bound.error().message);
    }
    std::vector<Item> items;
    for (;;) {
        auto row = statement->step();
        if (!row) {
            return std::unexpected("拉取回收站失败: " + row.error().message);
        }
        if (!*row) {
            break;
        }
        auto item = row_to_item(*statement);
        // A row that cannot be turned into an item fails the whole page; it is not skipped.
        if (!item) {
            return std::unexpected("拉取回收站失败: " + item.error().message);
        }
        items.push_back(std::move(*item));
    }
    nlohmann::ordered_json next = nullptr;
    // With a page size of 50, a 51st row means that more follow: it is dropped, and the cursor
    // names the 50th, as the query continues strictly after the cursor. With 50 rows or fewer the
    // cursor stays null. The page size has to be at least 1, or no item would be left for back()
    // to read.
    if (items.size() > page_size) {
        items.pop_back();
        next = items.back().deleted_at.value_or("") + ":" + std::to_string(items.back().id);
    }
    nlohmann::ordered_json out;
    out["items"] = nlohmann::ordered_json::array();
    for (const Item& item : items) {
        out["items"].push_back(item_to_json(item));
    }
    out["total"] = *total;
    out["cursor"] = std::move(next);
    return out;
}

}  // namespace

RowResult<std::string> read_deleted_at(Connection& connection, std::int64_t id) {
    auto statement = connection.prepare("SELECT deleted_at FROM items WHERE id = ?1");
    if (!statement) {
        return db_failure<std::string>(std::move(statement.error()));
    }
    if (auto bound = statement->bind_int64(1, id); !bound) {
        return db_failure<std::string>(std::move(bound.error()));
    }
    auto row = statement->step();
    if (!row) {
        return db_failure<std::string>(std::move(row.error()));
    }
    if (!*row) {
        return std::unexpected(RowMissing{});
    }
    // A live item has no time and answers with an empty text; only an id without a row is
    // RowMissing.
    return std::string(statement->column_text(0).value_or(""));
}

// Deleting twice is no error and keeps the first time: the WHERE passes over a row already in the
// bin, and its stored time is answered instead of the new one.
RowResult<std::string> soft_delete_item(Connection& connection, std::int64_t id) {
    const std::string now = now_utc_rfc3339();
    auto changed = update_with_stamp(
        connection,
        "UPDATE items SET deleted_at = ?1, updated_at = ?1 WHERE id = ?2 AND deleted_at IS NULL",
        now, id);
    if (!changed) {
        return std::unexpected(std::move(changed.error()));
    }
    if (*changed > 0) {
        return now;
    }
    auto exists = item_exists(connection, id);
    if (!exists) {
        return std::unexpected(std::move(exists.error()));
    }
    if (!*exists) {
        return std::unexpected(RowMissing{});
    }
    return read_deleted_at(connection, id);
}

// Restoring a live item succeeds and leaves its updated_at alone, as the WHERE matches only rows
// in the bin. When nothing changed, a second query tells such an item from an id that does not
// exist.
RowResult<> restore_item_row(Connection& connection, std::int64_t id) {
    auto changed = update_with_stamp(
        connection,
        "UPDATE items SET deleted_at = NULL, updated_at = ?1 WHERE id = ?2 AND deleted_at IS NOT "
        "NULL",
        now_utc_rfc3339(), id);
    if (!changed) {
        return std::unexpected(std::move(changed.error()));
    }
    if (*changed > 0) {
        return {};
    }
    auto exists = item_exists(connection, id);
    if (!exists) {
        return std::unexpected(std::move(exists.error()));
    }
    if (!*exists) {
        return std::unexpected(RowMissing{});
    }
    return {};
}

// Covers the whole bin, not one page. The set keeps the ids ascending, the order in which
// validate_purge_confirmation compares them.
DbResult<std::set<std::int64_t>> read_trashed_ids(Connection& connection) {
    auto statement =
        connection.prepare("SELECT id FROM items WHERE deleted_at IS NOT NULL ORDER BY id ASC");
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    std::set<std::int64_t> ids;
    for (;;) {
        auto row = statement->step();
        if (!row) {
            return std::unexpected(std::move(row.error()));
        }
        if (!*row) {
            return ids;
        }
        ids.insert(statement->column_int64(0));
    }
}

// The ids are stored in the ascending order of the set, which the binary search and the comparison
// in validate_purge_confirmation rely on. The assignment replaces any earlier confirmation, so the
// token of an older listing no longer matches.
std::string issue_purge_confirmation(AppState& state, const std::set<std::int64_t>& ids,
                                     steady_clock::time_point now) {
    std::string token = token_for(state.purge_secret, ids);
    auto pending = state.purge_pending.lock();
    *pending = PurgeConfirmation{token, now, std::vector<std::int64_t>(ids.begin(), ids.end())};
    return token;
}

// From here validation answers kTokenMissing until a new listing issues a token.
void clear_purge_confirmation(AppState& state) {
    state.purge_pending.lock()->reset();
}

// Checks the token, then its age, then the ids, and answers the ids to delete. The confirmation is
// not used up here, so a purge that fails later can be tried again with the same token until it
// expires. The caller has to read `trashed` under the database lock and hold that lock until the
// delete, or the bin could change after the check.
std::expected<std::vector<std::int64_t>, std::string> validate_purge_confirmation(
    AppState& state, std::string_view token, const std::optional<std::vector<std::int64_t>>& ids,
    const std::set<std::int64_t>& trashed, steady_clock::time_point now) {
    auto pending = state.purge_pending.lock();
    if (pending.poisoned() || !pending->has_value()) {
        return std::unexpected(std::string(kTokenMissing));
    }
    // Refers into the locked state; the ids returned below are copies, so they outlive the lock.
    const PurgeConfirmation& confirmation = **pending;
    if (!same_token(token, confirmation.token)) {
        return std::unexpected(std::string(kTokenMismatch));
    }
    // A reading before the issue counts as no time passed.
    if (now > confirmation.issued_at && now - confirmation.issued_at > kConfirmationLifetime) {
        // An age of exactly 600 seconds still passes.
        return std::unexpected(std::string(kTokenExpired));
    }
    const std::vector<std::int64_t>& confirmed = confirmation.ids;
    // An empty list is treated like no list and stands for the whole bin.
    if (ids && !ids->empty()) {
        for (const std::int64_t id : *ids) {
            // Each chosen id has to have been in the bin at the listing and be there still. With
            // 3, 5 and 8 confirmed and 5 gone since, a choice of 3 passes and one of 5 is refused;
            // other changes to the bin do not matter to a selection.
            if (!std::binary_search(confirmed.begin(), confirmed.end(), id) ||
                !trashed.contains(id)) {
                return std::unexpected(std::string(kSelectionChanged));
            }
        }
        return *ids;
    }
    // Without a selection both sets have to be equal, or an item that joined the bin after the
    // listing would be deleted unconfirmed. This form of std::equal compares the lengths too, so
    // 3, 5 does not match 3, 5, 8.
    if (!std::equal(trashed.begin(), trashed.end(), confirmed.begin(), confirmed.end())) {
        return std::unexpected(std::string(kBinChanged));
    }
    return confirmed;
}

Reply delete_item_command(const CommandContext& context) {
    const std::int64_t id = arg_item_id(context.args, "id");
    return with_unlocked_db(state_of(context), [&](AppState& state, DbGuard& connection) {
        auto deleted = soft_delete_item(*connection, id);
        if (!deleted) {
            return Reply::error_text(row_failure_text(deleted.error(), id, "软删除失败: "));
        }
        // The stored ids may no longer describe the bin, so the page has to list again before it
        // can purge. This holds for a repeated delete too, which also counts as a success.
        clear_purge_confirmation(state);
        emit_event(context.platform, kItemsChanged);
        connection.release();
        nlohmann::ordered_json out;
        out["id"] = id;
        out["deleted_at"] = *deleted;
        return Reply::success(std::move(out));
    });
}

Reply restore_item_command(const CommandContext& context) {
    const std::int64_t id = arg_item_id(context.args, "id");
    return with_unlocked_db(state_of(context), [&](AppState& state, DbGuard& connection) {
        auto restored = restore_item_row(*connection, id);
        if (!restored) {
            return Reply::error_text(row_failure_text(restored.error(), id, "恢复条目失败: "));
        }
        // Cleared while the database is still locked; a listing let in before this would have its
        // new token dropped at once.
        clear_purge_confirmation(state);
        connection.release();
        emit_event(context.platform, kItemsChanged);
        nlohmann::ordered_json out;
        out["id"] = id;
        // Sent as null and not left out, so the reply has the same keys as that of a delete.
        out["deleted_at"] = nullptr;
        return Reply::success(std::move(out));
    });
}

Reply list_deleted_command(const CommandContext& context) {
    const std::optional<std::string> cursor_text = context.args.optional_text("cursor");
    const std::optional<std::uint32_t> limit = arg_limit(context.args, "limit");
    AppState& state = state_of(context);
    if (auto passed = check_app_state(state); !passed) {
        return Reply::error_text(app_error_text(passed.error()));
    }
    DbGuard connection = state.db_conn.lock();
    if (connection.poisoned()) {
        return Reply::error_text(kPoisonedLockMessage);
    }
    // A limit out of range is adjusted, not refused: 0 becomes 1, 500 becomes 200, and none at all
    // becomes 50.
    const std::uint32_t page_size = std::clamp(limit.value_or(kDefaultPageSize), 1u, kMaxPageSize);
    auto page = read_trash_page(*connection, parse_trash_cursor(cursor_text), page_size);
    if (!page) {
        return Reply::error_text(page.error());
    }
    // The token covers the whole bin, not just the page: with 120 items and pages of 50 it is tied
    // to all 120 ids. Each page fetched issues a new token, so only that of the latest call is
    // accepted. The lock is held since the page was read, so both come from the same state of this
    // connection.
    auto trashed = read_trashed_ids(*connection);
    if (!trashed) {
        return Reply::error_text(trashed.error().message);
    }
    (*page)["confirm_token"] = issue_purge_confirmation(state, *trashed, steady_clock::now());
    connection.release();
    return Reply::success(std::move(*page));
}

}  // namespace tekamo
