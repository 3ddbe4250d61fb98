#pragma once
// Metadata of a known item type and the title of a new item.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tekamo {

nlohmann::json build_meta_for_type(std::string_view type, std::string_view content);
bool meta_has_field_groups(const std::vector<nlohmann::json>& groups);
std::string suggest_title(std::string_view type, const nlohmann::json& meta,
                          std::string_view content);
std::string title_from_text(std::string_view text);

}  // namespace tekamo
