#pragma once
// What the settings page shows about the data: counts, sizes and where it lives, and the two
// commands that open its folders in the file manager.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/dispatcher.h"
#include "store/app_state.h"

namespace tekamo {

// {"items", "images", "image_bytes", "db_bytes", "images_dir", "data_dir", "custom", "portable",
// "location_missing"}, or the error text.
std::expected<nlohmann::ordered_json, std::string> storage_info(AppState& state);

Reply storage_info_command(const CommandContext& context);
Reply open_images_folder_command(const CommandContext& context);
Reply open_data_folder_command(const CommandContext& context);

}  // namespace tekamo
