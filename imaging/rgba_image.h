#pragma once
// A picture as the desktop's clipboard takes and gives it: 8-bit RGBA rows without padding.
#include <cstdint>
#include <vector>

namespace tekamo {

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

}  // namespace tekamo
