// PNG through libpng. libpng reports errors by longjmp, so each call into it sits in a small step
// function whose frame holds nothing with a destructor; C++ objects live in the caller.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>

#include "imaging/image_decoders.h"

namespace tekamo {

namespace {

// The libpng structures of one read or write, with the last error message.
class PngSession {
  public:
    // The session registers itself as libpng's error pointer, which is how on_error finds its way
    // back to message_. If the first create call fails, png stays null and the info structure is
    // not attempted; ready() reports both failures, as the constructor itself returns normally.
    explicit PngSession(bool writing) : writing_(writing) {
        png = writing ? png_create_write_struct(PNG_LIBPNG_VER_STRING, this, on_error, on_warning)
                      : png_create_read_struct(PNG_LIBPNG_VER_STRING, this, on_error, on_warning);
        if (png != nullptr) {
            info = png_create_info_struct(png);
        }
    }
    // Both destroy calls accept pointers that are still null, so a session whose construction
    // stopped halfway is released the same way. The read and write structures each need their own
    // destroy function, which is why writing_ is kept.
    ~PngSession() {
        if (writing_) {
            png_destroy_write_struct(&png, &info);
        } else {
            png_destroy_read_struct(&png, &info, nullptr);
        }
    }
    // libpng holds this object's address as its error and io pointer, and the destructor frees the
    // structures, so a copy would leave callbacks aimed at the wrong session and free twice.
    PngSession(const PngSession&) = delete;
    PngSession& operator=(const PngSession&) = delete;

    // Must be true before a step function runs, because each step reads the jump buffer inside
    // png.
    bool ready() const { return png != nullptr && info != nullptr; }
    std::string message() const { return message_[0] != '\0' ? message_ : "libpng failed"; }

    png_structp png = nullptr;
    png_infop info = nullptr;
    MemorySource source;
    // Borrowed, and set before write_step; the sink has to stay alive until that step has
    // returned.
    const PngSink* sink = nullptr;

  private:
    // The text is copied before the jump because libpng may have built it in a buffer on a stack
    // frame the jump discards. Longer texts are cut to 255 characters. The jump lands in the
    // setjmp of the step now running, which then returns false.
    static void on_error(png_structp png, png_const_charp text) {
        auto* session = static_cast<PngSession*>(png_get_error_ptr(png));
        std::snprintf(session->message_, sizeof session->message_, "%s", text);
        png_longjmp(png, 1);
    }
    static void on_warning(png_structp /*png*/, png_const_charp /*text*/) {}

    bool writing_;
    // A fixed array, so that storing the message needs no allocation in a function that is left by
    // a jump.
    char message_[256] = {};
};

// libpng expects exactly `length` bytes and has no notion of a short read, so too little input has
// to be an error. png_error does not return, so take() is reached only when enough bytes are left.
void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
    auto* session = static_cast<PngSession*>(png_get_io_ptr(png));
    MemorySource& source = session->source;
    if (length > source.left()) {
        png_error(png, "unexpected end of PNG data");
    }
    source.take(out, length);
}

// A sink that answers false stops the whole encoding: png_error jumps back into write_step, and no
// further piece is offered.
void write_to_sink(png_structp png, png_bytep data, png_size_t length) {
    auto* session = static_cast<PngSession*>(png_get_io_ptr(png));
    if (!(*session->sink)(ByteView(data, length))) {
        png_error(png, "the PNG output could not be written");
    }
}

// Passing null instead would select libpng's default flush, which treats the io pointer as a
// FILE*; here it is a PngSession.
void flush_nothing(png_structp /*png*/) {}

bool read_info_step(PngSession& session) {
    // setjmp gives 0 on the direct call and non-zero when on_error jumps back. Every step sets its
    // own, since a jump into a step that has already returned would land in a dead frame.
    if (setjmp(png_jmpbuf(session.png))) {
        return false;
    }
    // Any size the format allows: the caller's limits speak with their own message.
    png_set_user_limits(session.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    // png_read_info stops before the image data, so the palette and tRNS chunks have been seen by
    // the time expanded_color asks about them.
    png_set_read_fn(session.png, &session, read_from_memory);
    png_read_info(session.png, session.info);
    return true;
}

// Palettes become RGB, low grey depths 8 bits, a transparent colour an alpha channel.
bool expand_step(PngSession& session) {
    if (setjmp(png_jmpbuf(session.png))) {
        return false;
    }
    // Both requests have to come before png_read_update_info, which settles the transformations
    // and rewrites info to describe the expanded rows that decode_png then checks.
    png_set_expand(session.png);
    png_set_interlace_handling(session.png);
    png_read_update_info(session.png, session.info);
    return true;
}

// Needs one pointer per image row, each with room for a full expanded row. For interlaced files
// png_read_image goes over the same rows once per pass.
bool read_rows_step(PngSession& session, png_bytepp rows) {
    if (setjmp(png_jmpbuf(session.png))) {
        return false;
    }
    png_read_image(session.png, rows);
    return true;
}

bool write_step(PngSession& session, const Picture& picture, int color_type, png_bytepp rows) {
    if (setjmp(png_jmpbuf(session.png))) {
        return false;
    }
    // The order is fixed by the format: output function, IHDR, header chunks, rows, end. No byte
    // swap is requested, so 16-bit samples must already lie high byte first in the picture.
    png_set_write_fn(session.png, &session, write_to_sink, flush_nothing);
    png_set_IHDR(session.png, session.info, picture.width, picture.height,
                 bytes_per_sample(picture.color) == 2 ? 16 : 8, color_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Level 1 is zlib's fastest compression; allowing all filters lets libpng choose one row by
    // row, which wins back some size.
    png_set_compression_level(session.png, 1);
    png_set_filter(session.png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_write_info(session.png, session.info);
    png_write_image(session.png, rows);
    png_write_end(session.png, nullptr);
    return true;
}

// Depths other than 16 map to the 8-bit types, which is right only for expanded rows: a 2-bit grey
// picture is l8 here because expand_step widens it. Palette images must be handled before this
// call, as they end in the default branch.
std::expected<ColorType, CodecError> color_from(int png_color, int depth) {
    const bool wide = depth == 16;
    switch (png_color) {
        case PNG_COLOR_TYPE_GRAY:
            return wide ? ColorType::l16 : ColorType::l8;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            return wide ? ColorType::la16 : ColorType::la8;
        case PNG_COLOR_TYPE_RGB:
            return wide ? ColorType::rgb16 : ColorType::rgb8;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            return wide ? ColorType::rgba16 : ColorType::rgba8;
        default:
            return std::unexpected(decoding_error("unexpected PNG colour type"));
    }
}

// The colour type after expansion, from the header chunks read so far.
std::expected<ColorType, CodecError> expanded_color(const PngSession& session) {
    const int color = png_get_color_type(session.png, session.info);
    const int depth = png_get_bit_depth(session.png, session.info);
    const bool transparent_colour = png_get_valid(session.png, session.info, PNG_INFO_tRNS) != 0;
    // Palette entries are 8-bit RGB whatever the index depth, so depth is ignored: a 4-bit palette
    // with a tRNS chunk becomes rgba8.
    if (color == PNG_COLOR_TYPE_PALETTE) {
        return transparent_colour ? ColorType::rgba8 : ColorType::rgb8;
    }
    // tRNS names one grey or RGB value as transparent, and expansion turns that into an alpha
    // channel of the same depth, so 16-bit grey with tRNS becomes la16.
    if (transparent_colour && color == PNG_COLOR_TYPE_GRAY) {
        return color_from(PNG_COLOR_TYPE_GRAY_ALPHA, depth);
    }
    if (transparent_colour && color == PNG_COLOR_TYPE_RGB) {
        return color_from(PNG_COLOR_TYPE_RGB_ALPHA, depth);
    }
    return color_from(color, depth);
}

std::expected<ImageHeader, CodecError> read_header(PngSession& session, ByteView bytes) {
    if (!session.ready()) {
        return std::unexpected(CodecError{CodecErrorKind::other, "libpng could not start"});
    }
    // The session reads straight from the caller's bytes, so they must outlive every later step,
    // not just this call.
    session.source = {bytes.data(), bytes.size(), 0};
    if (!read_info_step(session)) {
        return std::unexpected(decoding_error(session.message()));
    }
    auto color = expanded_color(session);
    if (!color) {
        return std::unexpected(std::move(color.error()));
    }
    return ImageHeader{png_get_image_width(session.png, session.info),
                       png_get_image_height(session.png, session.info), *color};
}

// The pointers own nothing and go stale if the pixel buffer is resized. With rows of 9 bytes, row
// 2 starts at byte 18.
std::vector<png_bytep> row_pointers(std::uint8_t* pixels, std::size_t row_bytes,
                                    std::uint32_t height) {
    std::vector<png_bytep> rows(height);
    for (std::uint32_t y = 0; y < height; ++y) {
        rows[y] = pixels + static_cast<std::size_t>(y) * row_bytes;
    }
    return rows;
}

// The sides of a first chunk IHDR that states a side of 0, read ahead of libpng, which would
// refuse them with a text of its own ("Invalid IHDR data"): the caller's size check names them.
std::optional<ImageHeader> png_zero_side_header(ByteView bytes) {
    constexpr std::size_t kChunkType = 12;  // after the signature and the chunk length
    constexpr std::size_t kWidth = 16;
    constexpr std::size_t kHeight = 20;
    // Fewer than 24 bytes cannot hold both sides; the size test comes first so that subspan stays
    // in range. Such input is left for libpng to refuse.
    if (bytes.size() < kHeight + 4 || as_chars(bytes.subspan(kChunkType, 4)) != "IHDR") {
        return std::nullopt;
    }
    // PNG stores numbers high byte first: 00 00 01 2C reads as 300.
    const auto be32 = [&](std::size_t at) {
        return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
               std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
    };
    const ImageHeader header{be32(kWidth), be32(kHeight), ColorType::rgba8};
    if (header.width != 0 && header.height != 0) {
        return std::nullopt;
    }
    return header;
}

}  // namespace

std::expected<ImageHeader, CodecError> read_png_header(ByteView bytes) {
    if (std::optional<ImageHeader> zero = png_zero_side_header(bytes)) {
        return *zero;
    }
    PngSession session(false);
    return read_header(session, bytes);
}

std::expected<Picture, CodecError> decode_png(ByteView bytes, const DecodeLimits& limits) {
    PngSession session(false);
    auto header = read_header(session, bytes);
    if (!header) {
        return std::unexpected(std::move(header.error()));
    }
    // The limits are checked before any pixel memory is reserved, so a small file stating huge
    // sides costs nothing here.
    if (auto within = check_decode_limits(*header, limits); !within) {
        return std::unexpected(std::move(within.error()));
    }
    if (!expand_step(session)) {
        return std::unexpected(decoding_error(session.message()));
    }
    // header->color was a prediction made before expansion, and the limits were checked against
    // it. libpng's own account must agree before a buffer is sized from it.
    auto color = color_from(png_get_color_type(session.png, session.info),
                            png_get_bit_depth(session.png, session.info));
    if (!color || *color != header->color) {
        return std::unexpected(decoding_error("PNG expansion gave an unexpected colour type"));
    }
    Picture picture{header->width, header->height, header->color, {}};
    const std::size_t row_bytes = header->width * bytes_per_pixel(header->color);
    // libpng writes png_get_rowbytes bytes through each row pointer; a larger value than the
    // buffer's row would run into the next row and, at the last one, past the end.
    if (png_get_rowbytes(session.png, session.info) != row_bytes) {
        return std::unexpected(decoding_error("PNG rows have an unexpected size"));
    }
    picture.pixels.resize(row_bytes * header->height);
    std::vector<png_bytep> rows = row_pointers(picture.pixels.data(), row_bytes, header->height);
    if (!read_rows_step(session, rows.data())) {
        return std::unexpected(decoding_error(session.message()));
    }
    return picture;
}

std::expected<void, CodecError> encode_png_to(const Picture& picture, const PngSink& sink) {
    // Indexed by channel count minus one, so the order matters: a picture with 4 channels takes
    // entry 3, RGB with alpha.
    static constexpr int kPngColor[] = {
        PNG_COLOR_TYPE_GRAY,
        PNG_COLOR_TYPE_GRAY_ALPHA,
        PNG_COLOR_TYPE_RGB,
        PNG_COLOR_TYPE_RGB_ALPHA,
    };
    const std::size_t row_bytes = picture.width * bytes_per_pixel(picture.color);
    // The row pointers are computed from the sides alone, so a pixel buffer of another size would
    // make libpng read outside it.
    if (picture.width == 0 || picture.height == 0 || picture.width > PNG_UINT_31_MAX ||
        picture.pixels.size() != row_bytes * picture.height) {
        return std::unexpected(
            CodecError{CodecErrorKind::parameter, "the picture's size does not match its pixels"});
    }
    PngSession session(true);
    if (!session.ready()) {
        return std::unexpected(CodecError{CodecErrorKind::other, "libpng could not start"});
    }
    bool sink_failed = false;
    // write_step returns false for a refusing sink and for libpng's own errors alike. This wrapper
    // records which it was, so that the caller gets an io error only when its sink failed.
    const PngSink noting = [&](ByteView piece) {
        sink_failed = !sink(piece);
        return !sink_failed;
    };
    session.sink = &noting;
    // libpng only reads the rows it is given.
    std::vector<png_bytep> rows =
        row_pointers(const_cast<std::uint8_t*>(picture.pixels.data()), row_bytes, picture.height);
    const int color = kPngColor[channel_count(picture.color) - 1];
    if (!write_step(session, picture, color, rows.data())) {
        return std::unexpected(CodecError{sink_failed ? CodecErrorKind::io : CodecErrorKind::other,
                                          session.message()});
    }
    return {};
}

std::expected<Bytes, CodecError> encode_png(const Picture& picture) {
    Bytes out;
    // Fast deflate of a screen-like picture lands near a quarter of the raw size.
    out.reserve(picture.pixels.size() / 4 + 1024);
    // Appending to memory never refuses a piece, so an error coming back here is not of the io
    // kind.
    auto encoded = encode_png_to(picture, [&out](ByteView piece) {
        out.insert(out.end(), piece.begin(), piece.end());
        return true;
    });
    if (!encoded) {
        return std::unexpected(std::move(encoded.error()));
    }
    return out;
}

}  // namespace tekamo
