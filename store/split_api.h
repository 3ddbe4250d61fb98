#pragma once
// Splitting an api item that holds several providers' settings into one item per provider; the
// item that was split goes to the recycle bin once every new item exists.
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/dispatcher.h"
#include "store/app_error.h"
#include "store/items.h"

namespace tekamo {

// One new item per entry of `platforms`, then the source item soft-deleted. Each created item is
// recorded as it is made, so a caller can take them away again after a failure.
std::expected<void, AppError> split_api_platforms(Connection& connection,
                                                  const nlohmann::json& platforms,
                                                  std::string_view note, std::int64_t source_id,
                                                  std::vector<SavedItem>& saved,
                                                  std::vector<std::int64_t>& created_ids);

Reply split_api_item_command(const CommandContext& context);

}  // namespace tekamo
