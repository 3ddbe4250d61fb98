#pragma once
// The product's mask for secrets shown on screen, in titles and in error texts.
#include <string>
#include <string_view>

namespace tekamo {

// First four and last four characters around eight "•"; eight "•" alone for eight characters
// or fewer, so a short secret shows nothing of itself. Counts characters, not bytes.
std::string mask_api_key(std::string_view key);

}  // namespace tekamo
