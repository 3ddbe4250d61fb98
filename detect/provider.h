#pragma once
// Provider recognition from names, key shapes and URLs.
#include <optional>
#include <string>
#include <string_view>

namespace tekamo {

// The group that holds a platform's keys when the text names none.
inline constexpr std::string_view kDefaultGroupName = "公共配置";

// The provider id named anywhere in the text (ordered keyword table), or "" when none.
std::string infer_provider_id(std::string_view text);
// The proposed name when usable, else the provider's fixed name, else the URL host,
// else "默认平台". Never empty.
std::string provider_display_name(std::string_view provider_id, std::string_view proposed_name,
                                  std::string_view base_url);
// The host of an address (scheme, user information, port, path, query and fragment cut off),
// ASCII lower-cased.
std::optional<std::string> lowercase_url_host(std::string_view text);

}  // namespace tekamo
