#pragma once
// The command error record, its two answer forms, and the state gates of the data commands.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/dispatcher.h"
#include "store/app_state.h"
#include "store/sqlite.h"
#include "store/vault_key.h"

namespace tekamo {

inline constexpr std::string_view kInvalidArgument = "INVALID_ARGUMENT";
inline constexpr std::string_view kInternalError = "INTERNAL_ERROR";
inline constexpr std::string_view kItemNotFound = "ITEM_NOT_FOUND";
inline constexpr std::string_view kItemIntegrityFailed = "ITEM_INTEGRITY_FAILED";
inline constexpr std::string_view kDbSwitching = "DB_SWITCHING";
inline constexpr std::string_view kLocked = "LOCKED";
inline constexpr std::string_view kAiQuotaExceeded = "AI_QUOTA_EXCEEDED";
// Another process moved the data folder; this one's writes would go to the old database.
inline constexpr std::string_view kDataMoved = "DATA_MOVED";

inline constexpr std::string_view kDbSwitchingMessage = "数据库正在迁移位置，请稍候重试";
inline constexpr std::string_view kLockedMessage = "已锁定，请先输入口令解锁";
inline constexpr std::string_view kPoisonedLockMessage =
    "poisoned lock: another task failed inside";

// A stored field that could not be opened.
struct FieldStatus {
    std::int64_t item_id = 0;
    std::string field;
    std::string kind;  // "not_sealed", "invalid_base64", "auth_failed" or "invalid_utf8"
};

struct AppError {
    std::string code;
    std::string message_key;  // the user-facing message itself (or "item_integrity_failed")
    std::optional<SecurityStatus> status;
    std::optional<std::vector<FieldStatus>> details;
};

AppError make_app_error(std::string_view code, std::string_view message);
// A write refused inside its own transaction because the database has a vault and this process
// holds no key (another process set it up meanwhile). It travels as a database error, with
// SQLite's SQLITE_AUTH (raised by SQLite only under an authorizer, which nothing here installs)
// and the text "LOCKED: ..."; db_internal_error answers it as the LOCKED error.
DbError locked_write_error();
AppError invalid_argument(std::string_view message);
AppError internal_error(std::string_view message);
// The LOCKED error for locked_write_error, DATA_MOVED for a commit refused because the data
// folder moved (store/data_home.h), ITEM_NOT_FOUND for a lookup of an id without a row,
// INTERNAL_ERROR with the program's words for a write the disk had no room for, and with the
// database's text otherwise.
AppError db_internal_error(const DbError& error);
// A database failure as a text answer: a missing item with its code ("ITEM_NOT_FOUND: ..."),
// anything else as the database's text.
std::string db_error_text(const DbError& error);

// Keys in byte order; absent parts left out.
nlohmann::json app_error_to_json(const AppError& error);
// "{code}: {message}".
std::string app_error_text(const AppError& error);

std::expected<void, AppError> check_app_state(const AppState& state);
// Called while holding `db_conn`: re-checks the flags and that a configured vault has its key,
// the key of the vault as it is now (held_key_fits_vault).
std::expected<void, AppError> require_unlocked(const AppState& state, Connection& connection);

// The argument readers of the item commands (a failure throws the framework's invalid-args
// text, which the dispatcher answers before the body runs).
inline std::optional<std::uint32_t> arg_limit(const Args& args, std::string_view key) {
    return args.optional_count(key);
}
inline std::optional<std::uint64_t> arg_generation(const Args& args, std::string_view key) {
    return args.optional_generation(key);
}
inline std::int64_t arg_item_id(const Args& args, std::string_view key) {
    return args.id(key);
}

using DbGuard = Guarded<Connection>::Lock;
std::expected<DbGuard, AppError> lock_db(AppState& state);
// Test hook: lock_db calls it once past its first gate check, just before it waits for the lock.
void set_lock_db_wait_hook(void (*hook)());

}  // namespace tekamo
