#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tekamo {

// Bitcoin alphabet; nothing when a character is outside it. Quadratic in the length,
// so callers bound the text first (addresses are at most 44 characters).
std::optional<std::vector<std::uint8_t>> base58_decode(std::string_view text);

}  // namespace tekamo
