#pragma once
// The thumbnail: the size that fits the box, and the resampling that gets there. Shrinking
// averages each target pixel's block of source pixels (partial pixels weighted by their share);
// enlarging interpolates linearly between neighbouring source pixels. Each axis is treated on its
// own, so one can shrink while the other grows.
#include <cstdint>

#include "imaging/image_codec.h"

namespace tekamo {

inline constexpr std::uint32_t kThumbnailBox = 400;

// Scaled by the smaller of box/width and box/height, rounded half away from zero, at least 1;
// smaller pictures are enlarged to the box too. `width` and `height` must be above 0.
ImageSize thumbnail_size(std::uint32_t width, std::uint32_t height,
                         std::uint32_t box = kThumbnailBox);

// The picture at the new size, in its own colour type and bit depth.
Picture resize_picture(const Picture& source, std::uint32_t width, std::uint32_t height);

}  // namespace tekamo
