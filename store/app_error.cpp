/*
 * Makes the error records of the commands, translates database failures into them and decides
 * whether a command may touch the data. check_app_state reads only the two flags, require_unlocked
 * adds the vault key, and lock_db hands out the connection lock. A data command takes the guard
 * from lock_db first, then calls require_unlocked with the connection it holds, because lock_db
 * itself does not look at the locked flag.
 */
#include "store/app_error.h"

#include <sqlite3.h>

#include <atomic>

#include "store/db.h"

namespace tekamo {

AppError make_app_error(std::string_view code, std::string_view message) {
    return AppError{std::string(code), std::string(message), std::nullopt, std::nullopt};
}

AppError invalid_argument(std::string_view message) {
    return make_app_error(kInvalidArgument, message);
}

AppError internal_error(std::string_view message) {
    return make_app_error(kInternalError, message);
}

DbError locked_write_error() {
    return DbError{SQLITE_AUTH, std::string(kLocked) + ": " + std::string(kLockedMessage)};
}

AppError db_internal_error(const DbError& error) {
    // The SQLite code is tested before the system error, so a refused write keeps its own error
    // code even if a disk error came along with it.
    if (error.code == SQLITE_AUTH) {
        return make_app_error(kLocked, kLockedMessage);
    }
    if (error.code == SQLITE_CONSTRAINT_COMMITHOOK) {
        return make_app_error(kDataMoved, error.message);
    }
    if (error.code == SQLITE_NOTFOUND) {
        return make_app_error(kItemNotFound, error.message);
    }
    if (means_no_room(error.system_error)) {
        return make_app_error(kInternalError, no_room_text(std::error_code(
                                                  error.system_error, std::generic_category())));
    }
    return make_app_error(kInternalError, error.message);
}

std::string db_error_text(const DbError& error) {
    // Only this case needs a code put in front; the text of locked_write_error already starts with
    // "LOCKED: ".
    if (error.code == SQLITE_NOTFOUND) {
        return app_error_text(db_internal_error(error));
    }
    return error.message;
}

nlohmann::json app_error_to_json(const AppError& error) {
    nlohmann::json out = nlohmann::json::object();
    out["code"] = error.code;
    out["message_key"] = error.message_key;
    if (error.details) {
        nlohmann::json details = nlohmann::json::array();
        for (const FieldStatus& field : *error.details) {
            details.push_back(
                {{"field", field.field}, {"item_id", field.item_id}, {"kind", field.kind}});
        }
        out["details"] = std::move(details);
    }
    if (error.status) {
        const SecurityStatus& status = *error.status;
        // Within the status an absent warning is written as null, unlike an absent status or
        // details, whose key is left out.
        out["status"] = {{"enabled", status.enabled},
                         {"remembered", status.remembered},
                         {"unlocked", status.unlocked},
                         {"warning", status.warning ? nlohmann::json(*status.warning)
                                                    : nlohmann::json(nullptr)}};
    }
    return out;
}

std::string app_error_text(const AppError& error) {
    return error.code + ": " + error.message_key;
}

std::expected<void, AppError> check_app_state(const AppState& state) {
    // The switch is tested first, so a state that is both switching and locked answers
    // DB_SWITCHING.
    if (state.db_switching.load()) {
        return std::unexpected(make_app_error(kDbSwitching, kDbSwitchingMessage));
    }
    if (state.locked.load()) {
        return std::unexpected(make_app_error(kLocked, kLockedMessage));
    }
    return {};
}

std::expected<void, AppError> require_unlocked(const AppState& state, Connection& connection) {
    if (auto passed = check_app_state(state); !passed) {
        return passed;
    }
    // A database without a vault needs no key, so the unlocked flag is enough.
    if (!vault_is_configured(connection)) {
        return {};
    }
    // Holding some key is not enough: it must also fit the vault stored in the database now, or
    // the command is answered as locked.
    if (!vault_key_held() || !held_key_fits_vault(connection)) {
        return std::unexpected(make_app_error(kLocked, kLockedMessage));
    }
    return {};
}

namespace {

std::atomic<void (*)()> lock_db_wait_hook{nullptr};

}  // namespace

void set_lock_db_wait_hook(void (*hook)()) {
    lock_db_wait_hook.store(hook);
}

std::expected<DbGuard, AppError> lock_db(AppState& state) {
    // Answers at once during a switch instead of waiting for a lock that may be held for long.
    if (state.db_switching.load()) {
        return std::unexpected(make_app_error(kDbSwitching, kDbSwitchingMessage));
    }
    if (const auto hook = lock_db_wait_hook.load()) {
        hook();
    }
    DbGuard guard = state.db_conn.lock();
    if (guard.poisoned()) {
        return std::unexpected(make_app_error(kInternalError, kPoisonedLockMessage));
    }
    // A switch may have begun while this call waited, so the flag is read again with the lock
    // held; without this the caller could go on with a connection that is being replaced.
    if (state.db_switching.load()) {
        return std::unexpected(make_app_error(kDbSwitching, kDbSwitchingMessage));
    }
    return guard;
}

}  // namespace tekamo
