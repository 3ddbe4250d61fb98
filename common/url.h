#pragma once
// The one check a URL passes before the program opens it in a browser or fetches it: a plain web
// link, with no local path, network share, other scheme, credentials or tricks in the host part.
#include <expected>
#include <string>
#include <string_view>

namespace tekamo {

// The URL with white space (Unicode) trimmed from both ends and otherwise as given, or a refusal
// text beginning "INVALID_URL_SCHEME: ". Only the scheme and the host part are examined, apart
// from control characters (U+0000 to U+001F, U+007F), which are refused anywhere.
std::expected<std::string, std::string> validate_url(std::string_view url);

}  // namespace tekamo
