#pragma once
// The recycle bin: an item is in it exactly when its deleted_at is set. The row operations, the
// three page commands, and the pending purge confirmation that every listing hands out.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ipc/dispatcher.h"
#include "store/app_state.h"
#include "store/sqlite.h"

namespace tekamo {

// Not-found is its own outcome, apart from a database error.
struct RowMissing {};
template <class T = void>
using RowResult = std::expected<T, std::variant<RowMissing, DbError>>;

// The deletion time (the first one when the item was already in the bin).
RowResult<std::string> soft_delete_item(Connection& connection, std::int64_t id);
RowResult<std::string> read_deleted_at(Connection& connection, std::int64_t id);
// A live item is success with nothing changed.
RowResult<> restore_item_row(Connection& connection, std::int64_t id);
// Every id in the bin, ascending.
DbResult<std::set<std::int64_t>> read_trashed_ids(Connection& connection);

// Called with `db_conn` held (db_conn before purge_pending, always).
std::string issue_purge_confirmation(AppState& state, const std::set<std::int64_t>& ids,
                                     std::chrono::steady_clock::time_point now);
void clear_purge_confirmation(AppState& state);
// The ids to purge, or the "CONFIRM_REQUIRED: " text. The pending confirmation stays either way.
std::expected<std::vector<std::int64_t>, std::string> validate_purge_confirmation(
    AppState& state, std::string_view token, const std::optional<std::vector<std::int64_t>>& ids,
    const std::set<std::int64_t>& trashed, std::chrono::steady_clock::time_point now);

Reply delete_item_command(const CommandContext& context);
Reply list_deleted_command(const CommandContext& context);
Reply restore_item_command(const CommandContext& context);

}  // namespace tekamo
