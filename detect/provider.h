#pragma once
// Provider recognition from names, key shapes and URLs.
#include <optional>
#include <string>
#include <string_view>

namespace tekamo {

std::string infer_provider_id(std::string_view text);
std::string provider_display_name(std::string_view provider_id, std::string_view proposed_name,
                                  std::string_view base_url);
std::optional<std::string> lowercase_url_host(std::string_view text);

}  // namespace tekamo
