#pragma once
// Purging the recycle bin for good: the confirmation token of the latest listing must match, a
// compacted copy of the database is written and registered first (into a real snapshots folder,
// never through a link), and image files go only when no remaining item names them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/dispatcher.h"
#include "platform/platform.h"
#include "store/app_state.h"
#include "store/sqlite.h"

namespace tekamo {

// The fingerprint of the vault salt in force; that of no bytes when there is none.
std::string current_salt_fingerprint(Connection& connection);
// Keeps the five newest unpinned "pre-purge" copies; answers how many rows it handled.
std::expected<std::size_t, std::string> prune_pre_purge_snapshots(Connection& connection);

// {"purged", "snapshot_path"}, or the text the page receives; "items-changed" goes out through
// `platform`.
std::expected<nlohmann::ordered_json, std::string> purge_deleted(
    AppState& state, Platform* platform, const std::optional<std::vector<std::int64_t>>& ids,
    std::string_view token, std::chrono::steady_clock::time_point now);

Reply purge_deleted_command(const CommandContext& context);

}  // namespace tekamo
