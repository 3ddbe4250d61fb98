// The thumbnail's size rule and its resampling: block averages when shrinking, linear steps when
// enlarging, in every colour type and depth.
#include "imaging/image_resample.h"

#include <gtest/gtest.h>

namespace tekamo {
namespace {

TEST(ImageResample, ThumbnailSizesFitTheBoxAndSmallPicturesGrow) {
    struct Case {
        std::uint32_t w, h, tw, th;
    };
    const Case cases[] = {
        {100, 50, 400, 200},  {1000, 500, 400, 200},  {8000, 1, 400, 1}, {1, 1, 400, 400},
        {400, 400, 400, 400}, {1920, 1080, 400, 225}, {3, 2, 400, 267},  {1, 8192, 1, 400},
    };
    for (const Case& c : cases) {
        const ImageSize size = thumbnail_size(c.w, c.h);
        EXPECT_EQ(size.width, c.tw) << c.w << "×" << c.h;
        EXPECT_EQ(size.height, c.th) << c.w << "×" << c.h;
    }
}

TEST(ImageResample, ShrinkingAveragesBlocksAndEnlargingInterpolates) {
    // 4×2 grey into 2×1: each target pixel is the mean of a 2×2 block.
    const Picture blocks{4, 2, ColorType::l8, {0, 100, 10, 30, 200, 100, 50, 10}};
    EXPECT_EQ(resize_picture(blocks, 2, 1).pixels, (Bytes{100, 25}));
    // 3 → 2 across: the middle pixel is shared half and half.
    const Picture thirds{3, 1, ColorType::l8, {0, 90, 180}};
    EXPECT_EQ(resize_picture(thirds, 2, 1).pixels, (Bytes{30, 150}));
    // 2 → 4: linear between the two, edges held.
    const Picture pair{2, 1, ColorType::l8, {0, 200}};
    EXPECT_EQ(resize_picture(pair, 4, 1).pixels, (Bytes{0, 50, 150, 200}));
    // 16-bit samples keep their precision and byte order.
    const Picture wide{2, 1, ColorType::l16, {0x12, 0x34, 0x12, 0x36}};
    EXPECT_EQ(resize_picture(wide, 1, 1).pixels, (Bytes{0x12, 0x35}));
    // One axis shrinks while the other grows; a flat colour stays flat.
    Picture flat{8000, 1, ColorType::rgba16, {}};
    for (int i = 0; i < 8000; ++i) {
        flat.pixels.insert(flat.pixels.end(), {0xab, 0xcd, 1, 2, 0xff, 0xfe, 0x80, 0x01});
    }
    const Picture grown = resize_picture(flat, 400, 3);
    ASSERT_EQ(grown.pixels.size(), 400u * 3 * 8);
    for (std::size_t i = 0; i < grown.pixels.size(); i += 8) {
        ASSERT_EQ(Bytes(grown.pixels.begin() + i, grown.pixels.begin() + i + 8),
                  (Bytes{0xab, 0xcd, 1, 2, 0xff, 0xfe, 0x80, 0x01}));
    }
}

}  // namespace
}  // namespace tekamo
