// BMP through stb_image, compiled here for BMP alone with its functions kept private to this file.
#include "imaging/image_decoders.h"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
// Declared sizes of any magnitude reach our own limits and their messages.
#define STBI_MAX_DIMENSIONS (1 << 30)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb_image.h>
#pragma GCC diagnostic pop

#include <memory>

namespace tekamo {

namespace {

struct StbFree {
    void operator()(stbi_uc* pixels) const { stbi_image_free(pixels); }
};

int length_of(ByteView bytes) {
    // Inputs are capped far below this; a longer one is cut, which only makes it look truncated.
    return static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX));
}

std::uint32_t read_le(ByteView bytes, std::size_t at, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = size; i-- > 0;) {
        value = value << 8 | (at + i < bytes.size() ? bytes[at + i] : 0);
    }
    return value;
}

// stb_image reads past the end of a BMP as zeros; an uncompressed BMP whose rows do not all fit
// in the file is refused here instead. Compressed kinds are left to stb, which refuses them.
bool rows_fit(ByteView bytes, const ImageHeader& header) {
    const std::uint32_t info_size = read_le(bytes, 14, 4);
    const bool core = info_size == 12;
    const std::uint32_t depth = read_le(bytes, core ? 24 : 28, 2);
    const std::uint32_t compression = core ? 0 : read_le(bytes, 30, 4);
    if (compression != 0 && compression != 3 && compression != 6) {
        return true;
    }
    const std::uint64_t row = (std::uint64_t{header.width} * depth + 31) / 32 * 4;
    return std::uint64_t{read_le(bytes, 10, 4)} + row * header.height <= bytes.size();
}

CodecError stb_error() {
    const char* reason = stbi_failure_reason();
    return decoding_error(reason != nullptr ? reason : "BMP decoding failed");
}

}  // namespace

std::expected<ImageHeader, CodecError> read_bmp_header(ByteView bytes) {
    int width = 0;
    int height = 0;
    int components = 0;
    if (stbi_info_from_memory(bytes.data(), length_of(bytes), &width, &height, &components) == 0) {
        return std::unexpected(stb_error());
    }
    return ImageHeader{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                       components == 4 ? ColorType::rgba8 : ColorType::rgb8};
}

std::expected<Picture, CodecError> decode_bmp(ByteView bytes, const DecodeLimits& limits) {
    auto header = read_bmp_header(bytes);
    if (!header) {
        return std::unexpected(std::move(header.error()));
    }
    if (auto within = check_decode_limits(*header, limits); !within) {
        return std::unexpected(std::move(within.error()));
    }
    if (!rows_fit(bytes, *header)) {
        return std::unexpected(decoding_error("the BMP pixel data ends early"));
    }
    const int wanted = static_cast<int>(channel_count(header->color));
    int width = 0;
    int height = 0;
    int components = 0;
    std::unique_ptr<stbi_uc, StbFree> pixels(stbi_load_from_memory(
        bytes.data(), length_of(bytes), &width, &height, &components, wanted));
    if (!pixels) {
        return std::unexpected(stb_error());
    }
    if (static_cast<std::uint32_t>(width) != header->width ||
        static_cast<std::uint32_t>(height) != header->height) {
        return std::unexpected(decoding_error("the BMP header changed while decoding"));
    }
    Picture picture{header->width, header->height, header->color, {}};
    const std::size_t size = static_cast<std::size_t>(width) * height * wanted;
    picture.pixels.assign(pixels.get(), pixels.get() + size);
    return picture;
}

}  // namespace tekamo
