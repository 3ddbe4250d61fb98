#pragma once
// Image bytes in, pictures out: the format is guessed from the content, the size is read from the
// header before any pixel is decoded, and decoding runs under fixed side and memory limits. A
// picture keeps the colour type and bit depth it came with; it is written back as PNG.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "imaging/rgba_image.h"

namespace tekamo {

inline constexpr std::uint32_t kMaxImageSide = 8192;
inline constexpr std::uint64_t kMaxImagePixels = 16'777'216;
inline constexpr std::uint64_t kDecodeMemoryLimit = 67'108'864;
inline constexpr std::size_t kMaxImageBytes = 25'165'824;

enum class ImageFormat { png, jpeg, gif, webp, bmp };

// Grey, grey with alpha, RGB and RGBA, at 8 or 16 bits per channel.
enum class ColorType { l8, la8, rgb8, rgba8, l16, la16, rgb16, rgba16 };

std::size_t channel_count(ColorType color);
std::size_t bytes_per_sample(ColorType color);
inline std::size_t bytes_per_pixel(ColorType color) {
    return channel_count(color) * bytes_per_sample(color);
}

// Rows packed without padding; 16-bit samples big-endian, as PNG stores them.
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ColorType color = ColorType::rgba8;
    Bytes pixels;
};

struct ImageHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The colour type the decoder will deliver.
    ColorType color = ColorType::rgba8;
};

// What went wrong in a codec; each kind has its own message (image_error_text).
enum class CodecErrorKind {
    decoding,         // damaged or truncated data
    parameter,        // a request the codec cannot serve
    dimension_limit,  // a side above the decoder's limit
    memory_limit,     // the decoded picture does not fit the budget
    other_limit,
    unsupported,  // unknown or unsupported format
    io,           // reading the byte stream
    other,
};

struct CodecError {
    CodecErrorKind kind = CodecErrorKind::other;
    std::string description;  // the codec's own words
};

// The limits a decoder works under; the defaults are those of a header read.
struct DecodeLimits {
    std::uint32_t max_width = 0x7fffffff;
    std::uint32_t max_height = 0x7fffffff;
    std::uint64_t max_alloc = UINT64_MAX;
};

std::string image_error_text(const CodecError& error);

// From the leading bytes only; nothing when no supported format starts that way.
std::optional<ImageFormat> guess_image_format(ByteView bytes);

struct ImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The message of a size outside the limits ("" when it passes); also used before a clipboard
// picture is encoded, so a refused one never costs an encode.
std::string image_dimension_refusal(std::uint32_t width, std::uint32_t height);

// Reads only the header: the size, or the message of the first check that fails.
std::expected<ImageSize, std::string> check_image_dimensions(ByteView bytes);

// The whole picture, decoded under the side limits and the memory budget (which counts the
// decoded picture itself).
std::expected<Picture, std::string> decode_image_limited(ByteView bytes);

// Fast deflate with adaptive row filtering, in the picture's own colour type and bit depth.
std::expected<Bytes, CodecError> encode_png(const Picture& picture);
// The same, handing the file to `sink` piece by piece as it is made; a sink that answers false
// stops the encoding (failure kind io).
using PngSink = std::function<bool(ByteView piece)>;
std::expected<void, CodecError> encode_png_to(const Picture& picture, const PngSink& sink);

// 8 bits per channel RGBA: 16-bit samples scaled with rounding, grey spread to RGB, missing
// alpha opaque.
RgbaImage to_rgba8(const Picture& picture);

}  // namespace tekamo
