#pragma once
// URL-list parsing: the addresses of a text with their captions.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tekamo {

nlohmann::json parse_url_list(std::string_view text);
std::string_view trim_url_tail(std::string_view text);
std::string clean_url_label(std::string_view caption);

}  // namespace tekamo
