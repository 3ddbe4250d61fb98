#pragma once
// One reader per format, behind decode_image_limited: the header alone (the size and the colour
// type the decoder will deliver), and the whole picture. Every decoder checks its header against
// the limits before it allocates the picture.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>

#include "imaging/image_codec.h"

namespace tekamo {

// A side above the limits is a dimension-limit failure; a picture larger than the budget a
// memory-limit failure.
std::expected<void, CodecError> check_decode_limits(const ImageHeader& header,
                                                    const DecodeLimits& limits);
inline CodecError decoding_error(std::string description) {
    return {CodecErrorKind::decoding, std::move(description)};
}

// The encoded bytes a library's read callback takes its input from, and how far it has read.
struct MemorySource {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t offset = 0;

    std::size_t left() const { return size - offset; }
    // Copies the next bytes, at most `wanted` of them, to `out`; answers how many.
    std::size_t take(void* out, std::size_t wanted) {
        const std::size_t taken = std::min(wanted, left());
        std::memcpy(out, data + offset, taken);
        offset += taken;
        return taken;
    }
};

std::expected<ImageHeader, CodecError> read_png_header(ByteView bytes);
std::expected<Picture, CodecError> decode_png(ByteView bytes, const DecodeLimits& limits);

std::expected<ImageHeader, CodecError> read_jpeg_header(ByteView bytes);
std::expected<Picture, CodecError> decode_jpeg(ByteView bytes, const DecodeLimits& limits);

// The logical screen; the first image is drawn onto a transparent canvas of that size.
std::expected<ImageHeader, CodecError> read_gif_header(ByteView bytes);
std::expected<Picture, CodecError> decode_gif(ByteView bytes, const DecodeLimits& limits);

// The canvas; an animation gives its first frame.
std::expected<ImageHeader, CodecError> read_webp_header(ByteView bytes);
std::expected<Picture, CodecError> decode_webp(ByteView bytes, const DecodeLimits& limits);

std::expected<ImageHeader, CodecError> read_bmp_header(ByteView bytes);
std::expected<Picture, CodecError> decode_bmp(ByteView bytes, const DecodeLimits& limits);

}  // namespace tekamo
