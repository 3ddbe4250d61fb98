/*
 * Guesses an image's format from its leading bytes, passes the bytes to the reader for that
 * format, and turns failures into messages for the user. Decoding has two stages: the header is
 * read and its size checked first, and only a picture that passes is decoded, under the same side
 * limit and a memory budget. The BMP and GIF decoders call back into check_decode_limits before
 * they allocate, so the colour type's real pixel size counts there too. Converting the result to
 * 8-bit RGBA is a separate step for the caller. Nothing is kept between calls.
 */
#include "imaging/image_codec.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "imaging/image_decoders.h"

namespace tekamo {

namespace {

constexpr std::string_view kEmptyImage = "图片为空";
constexpr std::string_view kZeroSize = "图片尺寸无效 (0 像素)";

// The length test comes first, so memcmp never reads past the end of a short input. The length of
// `magic` comes from its terminator when a literal is passed, so a signature holding a zero byte
// would be cut there.
bool starts_with_bytes(ByteView bytes, std::string_view magic, std::size_t at = 0) {
    return bytes.size() >= at + magic.size() &&
           std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

// Text beyond 255 bytes is cut by snprintf. The values go through C varargs, so each must have
// exactly the type its conversion names.
std::string format_text(const char* format, auto... values) {
    std::array<char, 256> buffer{};
    std::snprintf(buffer.data(), buffer.size(), format, values...);
    return buffer.data();
}

std::expected<ImageHeader, CodecError> read_header(ImageFormat format, ByteView bytes) {
    switch (format) {
        case ImageFormat::png:
            return read_png_header(bytes);
        case ImageFormat::jpeg:
            return read_jpeg_header(bytes);
        case ImageFormat::gif:
            return read_gif_header(bytes);
        case ImageFormat::webp:
            return read_webp_header(bytes);
        case ImageFormat::bmp:
            return read_bmp_header(bytes);
    }
    // Reached only by a value outside the enumeration; the switch has no default, so a compiler
    // can warn when a new format is left out.
    return std::unexpected(CodecError{CodecErrorKind::unsupported, "unknown format"});
}

std::expected<Picture, CodecError> decode(ImageFormat format, ByteView bytes,
                                          const DecodeLimits& limits) {
    switch (format) {
        case ImageFormat::png:
            return decode_png(bytes, limits);
        case ImageFormat::jpeg:
            return decode_jpeg(bytes, limits);
        case ImageFormat::gif:
            return decode_gif(bytes, limits);
        case ImageFormat::webp:
            return decode_webp(bytes, limits);
        case ImageFormat::bmp:
            return decode_bmp(bytes, limits);
    }
    return std::unexpected(CodecError{CodecErrorKind::unsupported, "unknown format"});
}

CodecError unrecognised_format() {
    return {CodecErrorKind::unsupported, "the content is none of PNG, JPEG, GIF, WebP and BMP"};
}

}  // namespace

std::size_t channel_count(ColorType color) {
    switch (color) {
        case ColorType::l8:
        case ColorType::l16:
            return 1;
        case ColorType::la8:
        case ColorType::la16:
            return 2;
        case ColorType::rgb8:
        case ColorType::rgb16:
            return 3;
        case ColorType::rgba8:
        case ColorType::rgba16:
            return 4;
    }
    return 4;
}

std::size_t bytes_per_sample(ColorType color) {
    switch (color) {
        case ColorType::l16:
        case ColorType::la16:
        case ColorType::rgb16:
        case ColorType::rgba16:
            return 2;
        // Covers the 8-bit types; a new 16-bit type must be listed above or its buffers would be
        // counted at half their size.
        default:
            return 1;
    }
}

std::string image_error_text(const CodecError& error) {
    switch (error.kind) {
        case CodecErrorKind::decoding:
            return "图片解码失败 (文件损坏或不完整): " + error.description;
        case CodecErrorKind::parameter:
            return "图片参数错误: " + error.description;
        case CodecErrorKind::dimension_limit:
            // Prints the fixed side limit, not the one that was exceeded; the two agree because
            // decode_image_limited passes this same constant.
            return format_text("图片分辨率超出上限 (最大允许 %u×%u 像素)", kMaxImageSide,
                               kMaxImageSide);
        case CodecErrorKind::memory_limit:
            // The shift turns bytes into megabytes: 67,108,864 >> 20 is 64. The cast matches %llu
            // on platforms where the 64-bit type is unsigned long.
            return format_text("图片解码内存超出上限 (最大允许 %lluMB，防止解压炸弹)",
                               static_cast<unsigned long long>(kDecodeMemoryLimit >> 20));
        case CodecErrorKind::other_limit:
            return "图片解码超出资源限制: " + error.description;
        case CodecErrorKind::unsupported:
            return "不支持的图片格式: " + error.description;
        case CodecErrorKind::io:
            return "读取图片流失败: " + error.description;
        case CodecErrorKind::other:
            break;
    }
    return "无法解析图片: " + error.description;
}

std::optional<ImageFormat> guess_image_format(ByteView bytes) {
    if (starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n")) {
        return ImageFormat::png;
    }
    if (starts_with_bytes(bytes, "\xff\xd8\xff")) {
        return ImageFormat::jpeg;
    }
    if (starts_with_bytes(bytes, "GIF87a") || starts_with_bytes(bytes, "GIF89a")) {
        return ImageFormat::gif;
    }
    // RIFF is a container shared with other kinds of file, so the form name at offset 8 must match
    // as well; the four bytes between hold a length and are skipped.
    if (starts_with_bytes(bytes, "RIFF") && starts_with_bytes(bytes, "WEBP", 8)) {
        return ImageFormat::webp;
    }
    // Two bytes are a weak signature: other data starting with "BM" also gets this far, and is
    // left for the BMP reader to refuse.
    if (starts_with_bytes(bytes, "BM")) {
        return ImageFormat::bmp;
    }
    return std::nullopt;
}

std::expected<void, CodecError> check_decode_limits(const ImageHeader& header,
                                                    const DecodeLimits& limits) {
    if (header.width > limits.max_width || header.height > limits.max_height) {
        return std::unexpected(CodecError{CodecErrorKind::dimension_limit,
                                          "the picture is larger than the decoder's limits"});
    }
    // Widened before multiplying, so the product is not computed in 32 bits. A size equal to the
    // budget passes: 4096×4096 at 4 bytes a pixel is exactly 67,108,864, while the same picture at
    // 16 bits per channel needs twice that and is refused, although its pixel count is allowed.
    const std::uint64_t size =
        std::uint64_t{header.width} * header.height * bytes_per_pixel(header.color);
    if (size > limits.max_alloc) {
        return std::unexpected(CodecError{CodecErrorKind::memory_limit,
                                          "the decoded picture is larger than the budget"});
    }
    return {};
}

std::string image_dimension_refusal(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) {
        return std::string(kZeroSize);
    }
    if (width > kMaxImageSide || height > kMaxImageSide) {
        return format_text("图片分辨率过大 (%u×%u)，最大支持 %u×%u 像素", width, height,
                           kMaxImageSide, kMaxImageSide);
    }
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels > kMaxImagePixels) {
        // Always counts 4 bytes a pixel, whatever the colour type, which ties the pixel limit to
        // 64MB. For example 5000×4000 gives 20,000,000 pixels, 80,000,000 bytes, and is reported
        // as 76.3MB.
        const double megabytes = static_cast<double>(pixels * 4) / 1048576.0;
        return format_text("图片解压需要约 %.1fMB 内存，超出单图 64MB 上限 (%u×%u)", megabytes,
                           width, height);
    }
    return {};
}

std::expected<ImageSize, std::string> check_image_dimensions(ByteView bytes) {
    if (bytes.empty()) {
        return std::unexpected(std::string(kEmptyImage));
    }
    // The bytes are in memory, so guessing cannot fail to read: only an unknown start remains.
    const std::optional<ImageFormat> format = guess_image_format(bytes);
    if (!format) {
        return std::unexpected(image_error_text(unrecognised_format()));
    }
    auto header = read_header(*format, bytes);
    if (!header) {
        return std::unexpected(image_error_text(header.error()));
    }
    if (std::string refusal = image_dimension_refusal(header->width, header->height);
        !refusal.empty()) {
        return std::unexpected(std::move(refusal));
    }
    return ImageSize{header->width, header->height};
}

std::expected<Picture, std::string> decode_image_limited(ByteView bytes) {
    if (auto checked = check_image_dimensions(bytes); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    const DecodeLimits limits{kMaxImageSide, kMaxImageSide, kDecodeMemoryLimit};
    // The guess holds a value here because check_image_dimensions has just accepted the same
    // bytes. The decoder parses the header again for itself.
    auto picture = decode(*guess_image_format(bytes), bytes, limits);
    if (!picture) {
        return std::unexpected(image_error_text(picture.error()));
    }
    return std::move(*picture);
}

// Expects `pixels` to hold width × height × bytes per pixel, without padding; the size is not
// checked here.
RgbaImage to_rgba8(const Picture& picture) {
    RgbaImage out;
    out.width = picture.width;
    out.height = picture.height;
    const std::size_t pixels = std::size_t{picture.width} * picture.height;
    out.rgba.resize(pixels * 4);
    const std::size_t channels = channel_count(picture.color);
    const std::size_t step = bytes_per_sample(picture.color);
    const bool grey = channels <= 2;
    // Alpha is present exactly when the channel count is even: grey with alpha has 2, RGBA has 4.
    const bool alpha = channels == 2 || channels == 4;
    const std::uint8_t* in = picture.pixels.data();
    std::uint8_t* rgba = out.rgba.data();
    for (std::size_t i = 0; i < pixels; ++i, in += channels * step, rgba += 4) {
        const auto sample = [&](std::size_t channel) -> std::uint8_t {
            if (step == 1) {
                return in[channel];
            }
            // Big-endian 16 bits, scaled to 8 with rounding.
            const unsigned wide = (unsigned{in[channel * 2]} << 8) | in[channel * 2 + 1];
            // Adding half the divisor rounds to nearest: 128 gives 65407 / 65535 = 0, 129 gives
            // 65662 / 65535 = 1, and 65535 gives 255. The largest intermediate value fits in 32
            // bits.
            return static_cast<std::uint8_t>((wide * 255 + 32767) / 65535);
        };
        rgba[0] = sample(0);
        rgba[1] = grey ? sample(0) : sample(1);
        rgba[2] = grey ? sample(0) : sample(2);
        // Alpha is the last channel, so it is sample 1 for grey with alpha and sample 3 for RGBA.
        rgba[3] = alpha ? sample(channels - 1) : 255;
    }
    return out;
}

}  // namespace tekamo
