// Decoding under the limits: each format keeps its colour type and bit depth, forged headers get
// the exact limit messages before any pixel is decoded, and damaged files fail cleanly.
#include "imaging/image_codec.h"

#include <gtest/gtest.h>

#include "tests/store/image_fixtures.h"

namespace tekamo {
namespace {

using testing::pattern_picture;
using testing::png_file;

// Folds both outcomes of a decode into one string, the error text or the word "decoded", so a test
// can compare success and failure the same way. A test that expects a refusal then also fails when
// the file decodes after all.
std::string message_of(const Bytes& bytes) {
    auto picture = decode_image_limited(bytes);
    return picture ? "decoded" : picture.error();
}

TEST(ImageCodec, EveryFormatDecodesInItsOwnColourTypeAndDepth) {
    const Picture rgb = pattern_picture(7, 5, ColorType::rgb8);
    Picture rgba = pattern_picture(7, 5, ColorType::rgba8, 3);
    // Starting at byte 3 and stepping by 4 visits just the alpha bytes of RGBA8. An alpha of 0
    // becomes 1, and odd values stay as they are.
    for (std::size_t i = 3; i < rgba.pixels.size(); i += 4) {
        rgba.pixels[i] |= 1;  // lossless WebP keeps the colour of pixels that are not clear
    }
    struct Case {
        const char* name;
        Bytes file;
        ColorType color;
        const Picture* exact;  // the pixels expected, for lossless formats
    };
    // The cases below keep pointers into this vector, so it is filled completely first; a
    // push_back after the addresses are taken could move the pictures and leave the pointers
    // dangling.
    std::vector<Picture> pngs;
    for (ColorType color : {ColorType::l8, ColorType::la8, ColorType::rgb8, ColorType::rgba8,
                            ColorType::l16, ColorType::la16, ColorType::rgb16, ColorType::rgba16}) {
        pngs.push_back(pattern_picture(9, 4, color, static_cast<unsigned>(color)));
    }
    std::vector<Case> cases;
    for (const Picture& png : pngs) {
        cases.push_back({"png", png_file(png), png.color, &png});
    }
    // JPEG is lossy, so there are no exact pixels to expect: the null pointer skips that
    // comparison and leaves the colour type, which must stay grey here and not widen to RGB.
    cases.push_back({"grey jpeg", testing::jpeg_file(pattern_picture(16, 8, ColorType::l8)),
                     ColorType::l8, nullptr});
    cases.push_back({"colour jpeg", testing::jpeg_file(pattern_picture(16, 8, ColorType::rgb8)),
                     ColorType::rgb8, nullptr});
    cases.push_back({"webp with alpha", testing::webp_file(rgba), ColorType::rgba8, &rgba});
    cases.push_back({"bmp", testing::bmp_file(7, 5, &rgb), ColorType::rgb8, &rgb});
    for (const Case& c : cases) {
        auto picture = decode_image_limited(c.file);
        // Ends the whole test at the first file that fails, because the lines below dereference
        // the result.
        ASSERT_TRUE(picture) << c.name << ": " << picture.error();
        EXPECT_EQ(picture->color, c.color) << c.name;
        if (c.exact != nullptr) {
            EXPECT_EQ(picture->width, c.exact->width) << c.name;
            EXPECT_EQ(picture->pixels, c.exact->pixels) << c.name;
        }
        // Written back as PNG in the same colour type and depth.
        const Bytes again = png_file(*picture);
        // Compared with the first decode, not with the source picture, so JPEG takes part as well:
        // PNG is lossless and must return even the lossy pixels unchanged.
        auto reread = decode_image_limited(again);
        ASSERT_TRUE(reread) << c.name;
        EXPECT_EQ(reread->color, c.color) << c.name;
        EXPECT_EQ(reread->pixels, picture->pixels) << c.name;
    }
}

TEST(ImageCodec, AnAnimatedGifGivesItsFirstFrameOnTheScreenCanvas) {
    auto picture = decode_image_limited(testing::animated_gif());
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->color, ColorType::rgba8);
    // The size must hold before a pixel is read, since the lambda below has the row width of 6
    // built in and indexes without a bounds check.
    ASSERT_EQ(picture->width, 6u);
    ASSERT_EQ(picture->height, 4u);
    const auto pixel = [&](int x, int y) {
        // Rows run top down at four bytes a pixel: pixel (4, 2) starts at byte (2 × 6 + 4) × 4 =
        // 64 of the 96.
        const std::uint8_t* at = picture->pixels.data() + (y * 6 + x) * 4;
        return std::vector<int>{at[0], at[1], at[2], at[3]};
    };
    EXPECT_EQ(pixel(1, 0), (std::vector<int>{200, 10, 20, 255}));
    EXPECT_EQ(pixel(2, 0), (std::vector<int>{30, 220, 40, 255}));
    EXPECT_EQ(pixel(3, 0), (std::vector<int>{0, 0, 0, 0}));  // the frame's transparent index
    EXPECT_EQ(pixel(0, 0), (std::vector<int>{0, 0, 0, 0}));  // outside the first frame
    EXPECT_EQ(pixel(4, 2), (std::vector<int>{30, 220, 40, 255}));
    EXPECT_EQ(pixel(5, 3), (std::vector<int>{0, 0, 0, 0}));  // the second frame never shows
}

TEST(ImageCodec, ForgedHeadersGetTheLimitMessagesWithoutDecoding) {
    // 4097 × 4096 at four bytes a pixel is 67,125,248 bytes, 16,384 over the limit of 67,108,864,
    // yet it still prints as 64.0MB. Both sides are under 8192, so only the memory rule can
    // answer. All five formats expect this same text for this size.
    const std::string too_many_pixels =
        "图片解压需要约 64.0MB 内存，超出单图 64MB 上限 (4097×4096)";
    // 8193 × 1 would take only about 32 KiB at four bytes a pixel, so nothing but the side rule
    // can refuse it.
    const std::string too_wide = "图片分辨率过大 (8193×1)，最大支持 8192×8192 像素";
    const std::string zero = "图片尺寸无效 (0 像素)";
    struct Case {
        const char* name;
        Bytes file;
        std::string message;
    };
    // The huge rows break two rules and so pin the order: they are far over the memory limit too,
    // but expect the resolution text. Multiplying such sides out needs wide arithmetic: a row of
    // 2^29 pixels at four bytes is 2^31 bytes, one more than a signed 32-bit integer holds.
    const Case cases[] = {
        {"png pixels", testing::forged_png(4097, 4096), too_many_pixels},
        {"png side", testing::forged_png(8193, 1), too_wide},
        {"gif zero", testing::forged_gif(0, 5), zero},
        {"png huge", testing::forged_png(0x7fffffff, 0x7fffffff),
         "图片分辨率过大 (2147483647×2147483647)，最大支持 8192×8192 像素"},
        {"gif pixels", testing::forged_gif(4097, 4096), too_many_pixels},
        {"gif side", testing::forged_gif(8193, 1), too_wide},
        {"gif huge", testing::forged_gif(65535, 65535),
         "图片分辨率过大 (65535×65535)，最大支持 8192×8192 像素"},
        {"jpeg side", testing::forged_jpeg(8193, 1), too_wide},
        {"jpeg pixels", testing::forged_jpeg(4097, 4096), too_many_pixels},
        {"webp pixels", testing::forged_webp(4097, 4096), too_many_pixels},
        {"webp huge", testing::forged_webp(1 << 14, 1 << 14),
         "图片分辨率过大 (16384×16384)，最大支持 8192×8192 像素"},
        {"bmp side", testing::bmp_file(8193, 1), too_wide},
        {"bmp pixels", testing::bmp_file(4097, 4096), too_many_pixels},
        {"bmp huge", testing::bmp_file(1 << 29, 3),
         "图片分辨率过大 (536870912×3)，最大支持 8192×8192 像素"},
        {"bmp zero", testing::bmp_file(0, 3), zero},
        {"png zero width", testing::forged_png(0, 5), zero},
        {"png zero height", testing::forged_png(5, 0), zero},
        {"jpeg zero width", testing::forged_jpeg(0, 5), zero},
        {"jpeg zero height", testing::forged_jpeg(5, 0), zero},
    };
    for (const Case& c : cases) {
        // The header check alone and the full decode must refuse with identical text. A forged
        // file that got as far as the pixel decoder would answer with the decoding-failed prefix
        // instead.
        auto checked = check_image_dimensions(c.file);
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error(), c.message) << c.name;
        EXPECT_EQ(message_of(c.file), c.message) << c.name;
    }
    // Other damage to a header is still the decoder's to name.
    Bytes bad_depth = testing::forged_png(5, 5, 3);
    // 5 × 5 passes the size rules, but PNG allows only the bit depths 1, 2, 4, 8 and 16, so the
    // depth of 3 is refused while decoding and the reason follows the fixed prefix.
    EXPECT_EQ(message_of(bad_depth), "图片解码失败 (文件损坏或不完整): Invalid IHDR data");
    // The largest accepted sizes pass the header check and fail only on the missing pixels.
    EXPECT_TRUE(check_image_dimensions(testing::forged_png(4096, 4096)));
    // 8192 × 2048 × 4 is exactly 67,108,864 bytes, with one side at its maximum: both limits are
    // inclusive.
    EXPECT_TRUE(check_image_dimensions(testing::forged_png(8192, 2048)));
    EXPECT_TRUE(check_image_dimensions(testing::forged_gif(1, 8192)));
}

TEST(ImageCodec, TheLargestAcceptedPictureDecodesWhole) {
    Picture flat{4096, 4096, ColorType::rgba8, Bytes(std::size_t{4096} * 4096 * 4, 0x7f)};
    const Bytes png = png_file(flat);
    flat.pixels = {};
    auto picture = decode_image_limited(png);
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->pixels.size(), std::size_t{4096} * 4096 * 4);
    // The final byte lies in the last row, so a decode that stopped early and left a zeroed tail
    // shows here without comparing 64 MiB.
    EXPECT_EQ(picture->pixels.back(), 0x7f);
}

TEST(ImageCodec, TheMemoryBudgetCountsTheDecodedPicture) {
    // 4096×4096 RGBA at 8 bits is exactly 64 MiB: within the budget, so decoding starts (and
    // fails on the forged file's missing pixels).
    EXPECT_TRUE(message_of(testing::forged_png(4096, 4096, 8, 6))
                    .starts_with("图片解码失败 (文件损坏或不完整): "));
    const std::string over = "图片解码内存超出上限 (最大允许 64MB，防止解压炸弹)";
    // RGBA at 16 bits takes 8 bytes a pixel, 128 MiB in total. The sides are acceptable by
    // themselves, so the refusal comes from the budget that counts real depth and channels, and it
    // has its own text.
    EXPECT_EQ(message_of(testing::forged_png(4096, 4096, 16, 6)), over);
    EXPECT_EQ(message_of(testing::forged_png(4096, 4096, 16, 2)), over);  // RGB, 96 MiB
    EXPECT_TRUE(message_of(testing::forged_png(4096, 4096, 16, 0))        // grey, 32 MiB
                    .starts_with("图片解码失败 (文件损坏或不完整): "));
}

TEST(ImageCodec, EmptyUnknownAndDamagedInputFailWithTheirMessages) {
    EXPECT_EQ(message_of({}), "图片为空");
    EXPECT_EQ(message_of({'h', 'e', 'l', 'l', 'o'}),
              "不支持的图片格式: the content is none of PNG, JPEG, GIF, WebP and BMP");
    // These bytes open a little-endian TIFF: a real image format outside the five gets the same
    // answer as plain text.
    EXPECT_EQ(message_of({'I', 'I', '*', 0, 8, 0, 0, 0}),
              "不支持的图片格式: the content is none of PNG, JPEG, GIF, WebP and BMP");

    Picture rgba = pattern_picture(40, 30, ColorType::rgba8);
    for (std::size_t i = 3; i < rgba.pixels.size(); i += 4) {
        rgba.pixels[i] |= 1;
    }
    const Picture rgb = pattern_picture(40, 30, ColorType::rgb8);
    const Bytes files[] = {png_file(rgba), testing::jpeg_file(rgb), testing::webp_file(rgba),
                           testing::bmp_file(40, 30, &rgb), testing::animated_gif()};
    for (const Bytes& file : files) {
        // Cut at a run of places: inside the header, inside the pixels, just before the end.
        for (const std::size_t keep : {std::size_t{3}, std::size_t{14}, std::size_t{30},
                                       file.size() / 2, file.size() - 20}) {
            // This copy relies on fixtures of at least 30 bytes. A shorter one would be read past
            // its end, and under 20 bytes the unsigned subtraction above would wrap to a huge
            // count.
            Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(keep));
            const std::string message = message_of(cut);
            // Which error comes first depends on the format and the cut, so any text is accepted
            // as long as there is one.
            EXPECT_NE(message, "decoded") << "kept " << keep << " of " << file.size();
            EXPECT_FALSE(message.empty());
        }
        // A flipped byte in the middle never crashes (it may still decode: JPEG, BMP).
        Bytes flipped = file;
        flipped[file.size() / 2] ^= 0x5a;
        (void)message_of(flipped);
    }
    Bytes bad_crc = png_file(rgba);
    // The signature fills bytes 0 to 7, the chunk length and type 8 to 15 and the 13 data bytes 16
    // to 28, so byte 29 is the first of the stored CRC. The header's values stay valid and only
    // the checksum disagrees.
    bad_crc[29] ^= 1;  // inside IHDR, whose CRC then fails
    EXPECT_TRUE(message_of(bad_crc).starts_with("图片解码失败 (文件损坏或不完整): "));
}

TEST(ImageCodec, RandomlyDamagedFilesNeverCrashTheDecoders) {
    const Picture rgb = pattern_picture(24, 16, ColorType::rgb8);
    const Picture rgba16 = pattern_picture(24, 16, ColorType::rgba16);
    const Bytes files[] = {png_file(rgba16), testing::jpeg_file(rgb),
                           testing::webp_file(pattern_picture(24, 16, ColorType::rgba8)),
                           testing::bmp_file(24, 16, &rgb), testing::animated_gif()};
    // A fixed seed makes every run damage the files identically, so a failing round can be
    // repeated.
    std::uint32_t state = 12345;
    const auto next = [&state] {
        state = state * 1103515245u + 12345u;
        // The low bits of a generator that wraps at 2^32 repeat after short cycles; dropping eight
        // of them keeps the small remainders taken below from following a pattern.
        return state >> 8;
    };
    for (const Bytes& file : files) {
        for (int round = 0; round < 300; ++round) {
            Bytes damaged = file;
            // One to four bytes are overwritten. A position may come up twice or receive the value
            // it already had, so a round can leave the file intact, and decoding must be accepted
            // as an outcome.
            for (int flips = 1 + static_cast<int>(next() % 4); flips > 0; --flips) {
                damaged[next() % damaged.size()] = static_cast<std::uint8_t>(next());
            }
            if (next() % 3 == 0) {
                // The new length runs from 0 to one less than the old, so an empty file is among
                // the inputs.
                damaged.resize(next() % damaged.size());
            }
            auto picture = decode_image_limited(damaged);
            if (picture) {
                // Damage may change the declared size and the file may still decode. The buffer
                // must then match the size and colour type the picture reports, or code that
                // trusts those fields would read out of bounds.
                EXPECT_EQ(picture->pixels.size(), std::size_t{picture->width} * picture->height *
                                                      bytes_per_pixel(picture->color));
            } else {
                EXPECT_FALSE(picture.error().empty());
            }
        }
    }
}

TEST(ImageCodec, RgbaForTheClipboardScalesSixteenBitsAndSpreadsGrey) {
    const Picture grey_alpha{1, 1, ColorType::la16, {0xff, 0xff, 0x80, 0x00}};
    // 16-bit samples are stored high byte first: grey 0xffff becomes 255 and is copied to red,
    // green and blue, and alpha 0x8000 becomes 128.
    EXPECT_EQ(to_rgba8(grey_alpha).rgba, (std::vector<std::uint8_t>{255, 255, 255, 128}));
    const Picture rgb{2, 1, ColorType::rgb8, {1, 2, 3, 4, 5, 6}};
    EXPECT_EQ(to_rgba8(rgb).rgba, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
    const Picture grey{1, 1, ColorType::l16, {0x01, 0x00}};
    // 0x0100 is 256 of 65535, which is 1 of 255. Read low byte first it would be 1 of 65535 and
    // come out as 0. Without an alpha channel the result is opaque.
    EXPECT_EQ(to_rgba8(grey).rgba, (std::vector<std::uint8_t>{1, 1, 1, 255}));
}

TEST(ImageCodec, TheEncoderRefusesAPictureWhosePixelsDoNotMatchItsSize) {
    // 4 × 4 RGBA8 needs 64 bytes and gets 10. The encoder has to compare the two before it reads
    // rows, or it would run past the buffer.
    const Picture short_pixels{4, 4, ColorType::rgba8, Bytes(10)};
    auto png = encode_png(short_pixels);
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error().kind, CodecErrorKind::parameter);
    // A written PNG says its depth and colour type in IHDR: 16-bit grey with alpha here.
    const Bytes written = png_file(pattern_picture(3, 3, ColorType::la16));
    EXPECT_EQ(testing::png_depth_and_type(written), (std::pair<int, int>{16, 4}));
}

}  // namespace
}  // namespace tekamo
