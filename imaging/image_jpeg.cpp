// JPEG through libjpeg-turbo: grey stays grey, everything else becomes RGB (CMYK converted here).
// libjpeg reports errors by longjmp, so each call into it sits in a step function whose frame
// holds nothing with a destructor.
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>

#include "imaging/image_decoders.h"

namespace tekamo {

namespace {

struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr info) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    info->err->format_message(info, errors->message);
    std::longjmp(errors->jump, 1);
}

// A stream that ends early is refused instead of being padded out with grey; the other warnings
// (stray bytes between segments, common in real photos) are let through.
void on_message(j_common_ptr info, int level) {
    if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) {
        on_error(info);
    }
}

void print_nothing(j_common_ptr /*info*/) {}

struct JpegSession {
    JpegSession() {
        info.err = jpeg_std_error(&errors.manager);
        errors.manager.error_exit = on_error;
        errors.manager.emit_message = on_message;
        errors.manager.output_message = print_nothing;
    }
    ~JpegSession() {
        if (created) {
            jpeg_destroy_decompress(&info);
        }
    }
    JpegSession(const JpegSession&) = delete;
    JpegSession& operator=(const JpegSession&) = delete;

    jpeg_decompress_struct info{};
    JpegErrors errors{};
    bool created = false;
};

bool read_header_step(JpegSession& session, ByteView bytes) {
    if (setjmp(session.errors.jump)) {
        return false;
    }
    jpeg_create_decompress(&session.info);
    session.created = true;
    jpeg_mem_src(&session.info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&session.info, TRUE);
    return true;
}

bool is_cmyk(const jpeg_decompress_struct& info) {
    return info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
}

bool read_pixels_step(JpegSession& session, JSAMPROW row_buffer,
                      void (*take_row)(void* target, const JSAMPROW row, JDIMENSION y),
                      void* target) {
    if (setjmp(session.errors.jump)) {
        return false;
    }
    jpeg_decompress_struct& info = session.info;
    if (is_cmyk(info)) {
        info.out_color_space = JCS_CMYK;
    } else if (info.jpeg_color_space != JCS_GRAYSCALE) {
        info.out_color_space = JCS_RGB;
    }
    jpeg_start_decompress(&info);
    while (info.output_scanline < info.output_height) {
        const JDIMENSION y = info.output_scanline;
        jpeg_read_scanlines(&info, &row_buffer, 1);
        take_row(target, row_buffer, y);
    }
    return true;
}

struct RowTarget {
    Picture* picture;
    bool cmyk;
    bool inverted;  // Adobe's CMYK stores 255 for no ink
};

void take_row(void* target, const JSAMPROW row, JDIMENSION y) {
    const auto& into = *static_cast<RowTarget*>(target);
    Picture& picture = *into.picture;
    const std::size_t row_bytes = picture.width * bytes_per_pixel(picture.color);
    std::uint8_t* out = picture.pixels.data() + y * row_bytes;
    if (!into.cmyk) {
        std::copy(row, row + row_bytes, out);
        return;
    }
    for (std::uint32_t x = 0; x < picture.width; ++x) {
        const JSAMPLE* ink = row + x * 4;
        const auto clear = [&](int i) { return into.inverted ? ink[i] : 255 - ink[i]; };
        const int black = clear(3);
        for (int c = 0; c < 3; ++c) {
            out[x * 3 + c] = static_cast<std::uint8_t>((clear(c) * black + 127) / 255);
        }
    }
}

std::expected<ImageHeader, CodecError> header_of(JpegSession& session, ByteView bytes) {
    if (!read_header_step(session, bytes)) {
        const jpeg_decompress_struct& info = session.info;
        // A frame header stating a side of 0 is refused as "Empty JPEG image" once its sides are
        // read: the caller's size check names it.
        if (session.errors.manager.msg_code == JERR_EMPTY_IMAGE &&
            (info.image_width == 0 || info.image_height == 0)) {
            return ImageHeader{info.image_width, info.image_height, ColorType::rgb8};
        }
        const bool too_big = session.errors.manager.msg_code == JERR_IMAGE_TOO_BIG;
        return std::unexpected(
            CodecError{too_big ? CodecErrorKind::dimension_limit : CodecErrorKind::decoding,
                       session.errors.message});
    }
    const ColorType color =
        session.info.jpeg_color_space == JCS_GRAYSCALE ? ColorType::l8 : ColorType::rgb8;
    return ImageHeader{session.info.image_width, session.info.image_height, color};
}

}  // namespace

std::expected<ImageHeader, CodecError> read_jpeg_header(ByteView bytes) {
    JpegSession session;
    return header_of(session, bytes);
}

std::expected<Picture, CodecError> decode_jpeg(ByteView bytes, const DecodeLimits& limits) {
    JpegSession session;
    auto header = header_of(session, bytes);
    if (!header) {
        return std::unexpected(std::move(header.error()));
    }
    if (auto within = check_decode_limits(*header, limits); !within) {
        return std::unexpected(std::move(within.error()));
    }
    Picture picture{header->width, header->height, header->color, {}};
    picture.pixels.resize(static_cast<std::size_t>(header->width) * header->height *
                          bytes_per_pixel(header->color));
    const bool cmyk = is_cmyk(session.info);
    // Room for the widest row libjpeg writes: four CMYK samples per pixel.
    Bytes row(static_cast<std::size_t>(header->width) * 4);
    RowTarget target{&picture, cmyk, session.info.saw_Adobe_marker != 0};
    if (!read_pixels_step(session, row.data(), take_row, &target)) {
        return std::unexpected(decoding_error(session.errors.message));
    }
    return picture;
}

}  // namespace tekamo
