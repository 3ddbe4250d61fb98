#pragma once
// API configuration parsing: base URL, keys, models, groups and platforms.
#include <nlohmann/json.hpp>
#include <string_view>

namespace tekamo {

nlohmann::json parse_api_config(std::string_view text);
bool looks_like_api_config(std::string_view text);

}  // namespace tekamo
