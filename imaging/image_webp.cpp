// WebP through libwebp: a still picture is decoded straight into the picture's buffer; an
// animation gives its first frame, composed on the canvas by the demuxing decoder.
#include <webp/decode.h>
#include <webp/demux.h>

#include <memory>

#include "imaging/image_decoders.h"

namespace tekamo {

namespace {

// Sorts libwebp's status codes by what a caller can act on: bad or short data is a decoding error,
// while missing features, bad parameters and lack of memory keep kinds of their own.
CodecError webp_error(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_NOT_ENOUGH_DATA:
            return decoding_error("the WebP data ends early");
        case VP8_STATUS_BITSTREAM_ERROR:
            return decoding_error("damaged WebP bitstream");
        case VP8_STATUS_UNSUPPORTED_FEATURE:
            return {CodecErrorKind::unsupported, "WebP feature not supported"};
        case VP8_STATUS_INVALID_PARAM:
            return {CodecErrorKind::parameter, "invalid WebP decoding parameter"};
        case VP8_STATUS_OUT_OF_MEMORY:
            return {CodecErrorKind::other_limit, "out of memory while decoding WebP"};
        default:
            return decoding_error("WebP decoding failed");
    }
}

// Reads only the headers, so the sides, alpha and animation flags are known before any pixel is
// decoded.
std::expected<WebPBitstreamFeatures, CodecError> features_of(ByteView bytes) {
    WebPBitstreamFeatures features{};
    const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
    if (status != VP8_STATUS_OK) {
        return std::unexpected(webp_error(status));
    }
    return features;
}

// WebP has no grey or 16-bit form, so the alpha flag alone decides between the two colour types.
ImageHeader header_from(const WebPBitstreamFeatures& features) {
    return {static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height),
            features.has_alpha ? ColorType::rgba8 : ColorType::rgb8};
}

struct AnimDecoderDeleter {
    void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

std::expected<void, CodecError> decode_first_frame(ByteView bytes, Picture& picture) {
    WebPAnimDecoderOptions options;
    // The initialiser checks that the header compiled against and the linked library agree; it
    // must succeed before the options are used.
    if (!WebPAnimDecoderOptionsInit(&options)) {
        return std::unexpected(CodecError{CodecErrorKind::other, "libwebp version mismatch"});
    }
    // The animation decoder hands out four channels per pixel even when the picture itself is
    // rgb8; the copy at the end drops the alpha.
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    const WebPData data{bytes.data(), bytes.size()};
    std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter> decoder(
        WebPAnimDecoderNew(&data, &options));
    WebPAnimInfo info{};
    // The picture was sized from the file's features, and the copy loop trusts those sides for
    // both buffers, so the decoder's canvas must match them exactly.
    if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info) ||
        info.canvas_width != picture.width || info.canvas_height != picture.height) {
        return std::unexpected(decoding_error("damaged WebP animation"));
    }
    // The frame buffer belongs to the decoder and goes away with it, so the pixels are copied out
    // before this function returns.
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp)) {
        return std::unexpected(decoding_error("the first WebP frame does not decode"));
    }
    const std::size_t pixels = static_cast<std::size_t>(picture.width) * picture.height;
    const std::size_t channels = channel_count(picture.color);
    for (std::size_t i = 0; i < pixels; ++i) {
        // Four bytes are stepped over in the frame but only `channels` are kept: for rgb8, pixel 5
        // is read from byte 20 and written at byte 15.
        std::copy(frame + i * 4, frame + i * 4 + channels, picture.pixels.data() + i * channels);
    }
    return {};
}

}  // namespace

std::expected<ImageHeader, CodecError> read_webp_header(ByteView bytes) {
    auto features = features_of(bytes);
    if (!features) {
        return std::unexpected(std::move(features.error()));
    }
    return header_from(*features);
}

std::expected<Picture, CodecError> decode_webp(ByteView bytes, const DecodeLimits& limits) {
    auto features = features_of(bytes);
    if (!features) {
        return std::unexpected(std::move(features.error()));
    }
    const ImageHeader header = header_from(*features);
    // Checked before the buffer is allocated, since the stated sides alone determine its size.
    if (auto within = check_decode_limits(header, limits); !within) {
        return std::unexpected(std::move(within.error()));
    }
    Picture picture{header.width, header.height, header.color, {}};
    const std::size_t stride = header.width * bytes_per_pixel(header.color);
    picture.pixels.resize(stride * header.height);
    // libwebp's simple decoding functions do not accept animations, so these take the demuxer's
    // path into the same buffer.
    if (features->has_animation) {
        if (auto decoded = decode_first_frame(bytes, picture); !decoded) {
            return std::unexpected(std::move(decoded.error()));
        }
        return picture;
    }
    // libwebp takes the stride as an int. A WebP side is at most 2^24 pixels, so even at 4 bytes
    // each the stride fits.
    const auto stride_arg = static_cast<int>(stride);
    std::uint8_t* done = header.color == ColorType::rgba8
                             ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), picture.pixels.data(),
                                                  picture.pixels.size(), stride_arg)
                             : WebPDecodeRGBInto(bytes.data(), bytes.size(), picture.pixels.data(),
                                                 picture.pixels.size(), stride_arg);
    // These functions return null instead of a status code, so webp_error has nothing to translate
    // and one message covers the causes.
    if (done == nullptr) {
        return std::unexpected(decoding_error("the WebP data is damaged or ends early"));
    }
    return picture;
}

}  // namespace tekamo
