// GIF through giflib: only the first image is read, drawn onto a transparent canvas of the logical
// screen's size; the rest of the file (later frames of an animation) is never decoded.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "imaging/image_decoders.h"

namespace tekamo {

namespace {

// The callback giflib pulls its input through; UserData is the pointer given to DGifOpen. At the
// end of the data it answers fewer bytes than asked, which giflib reports as a read error. A
// negative length becomes 0 rather than a huge unsigned count.
int read_from_memory(GifFileType* gif, GifByteType* out, int length) {
    auto* source = static_cast<MemorySource*>(gif->UserData);
    return static_cast<int>(source->take(out, length > 0 ? static_cast<std::size_t>(length) : 0));
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int ignored = 0;
        // Releases everything giflib holds for the file. A deleter has nowhere to report a
        // failure, so the code is dropped.
        DGifCloseFile(gif, &ignored);
    }
};
using GifFile = std::unique_ptr<GifFileType, GifCloser>;

// GifErrorString answers null for codes it does not know, hence the numeric fallback.
CodecError gif_error(int code) {
    const char* text = GifErrorString(code);
    return decoding_error(text != nullptr ? text : "GIF error " + std::to_string(code));
}

// giflib keeps the address of `source`, so the caller must own it and keep it alive as long as the
// returned handle. Callers declare it before the handle, so it is destroyed after it. DGifOpen
// already reads the screen descriptor, so the screen size is available on return.
std::expected<GifFile, CodecError> open_gif(ByteView bytes, MemorySource& source) {
    source = {bytes.data(), bytes.size(), 0};
    int error = 0;
    GifFile gif(DGifOpen(&source, read_from_memory, &error));
    if (!gif) {
        return std::unexpected(gif_error(error));
    }
    return gif;
}

// Skips extensions up to the first image descriptor, noting the transparent index of a graphics
// control block on the way (-1 when none).
std::expected<int, CodecError> seek_first_image(GifFileType* gif) {
    int transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &record) == GIF_ERROR) {
            return std::unexpected(gif_error(gif->Error));
        }
        if (record == IMAGE_DESC_RECORD_TYPE) {
            // Fills gif->Image and leaves the stream at the pixel data, which is where
            // draw_first_image must start.
            if (DGifGetImageDesc(gif) == GIF_ERROR) {
                return std::unexpected(gif_error(gif->Error));
            }
            return transparent;
        }
        if (record == TERMINATE_RECORD_TYPE) {
            return std::unexpected(decoding_error("the GIF holds no image"));
        }
        if (record != EXTENSION_RECORD_TYPE) {
            return std::unexpected(decoding_error("unexpected GIF record"));
        }
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) {
            return std::unexpected(gif_error(gif->Error));
        }
        // The first byte of a giflib block is its length and the contents follow, hence block[0]
        // and block + 1. A malformed control block keeps the earlier index; a later valid one
        // replaces it.
        if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
            GraphicsControlBlock control{};
            if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) {
                transparent = control.TransparentColor;
            }
        }
        // An extension is a chain of sub-blocks ending when giflib sets the pointer to null. All
        // must be consumed, or the next record type would be read from the middle of the
        // extension.
        while (block != nullptr) {
            if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) {
                return std::unexpected(gif_error(gif->Error));
            }
        }
    }
}

// The order in which an interlaced image delivers its rows.
std::vector<int> row_order(int height, bool interlaced) {
    std::vector<int> rows;
    rows.reserve(static_cast<std::size_t>(height));
    if (!interlaced) {
        for (int y = 0; y < height; ++y) {
            rows.push_back(y);
        }
        return rows;
    }
    // Four passes; for a height of 10 they give rows 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
    constexpr int kStart[] = {0, 4, 2, 1};
    constexpr int kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < height; y += kStep[pass]) {
            rows.push_back(y);
        }
    }
    return rows;
}

std::expected<void, CodecError> draw_first_image(GifFileType* gif, int transparent,
                                                 Picture& canvas) {
    const GifImageDesc& frame = gif->Image;
    // The frame's own palette takes precedence over the global one; both may be absent.
    const ColorMapObject* colors = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    if (frame.Width <= 0 || frame.Height <= 0) {
        // An empty frame is not an error: the canvas stays fully transparent.
        return {};
    }
    // The frame has its own size, independent of the screen size checked earlier, so it is bounded
    // before the line buffer and row list are allocated.
    if (static_cast<std::uint64_t>(frame.Width) > kMaxImageSide ||
        static_cast<std::uint64_t>(frame.Height) > kMaxImageSide) {
        return std::unexpected(
            CodecError{CodecErrorKind::dimension_limit, "GIF frame larger than the limits"});
    }
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    for (const int row : row_order(frame.Height, frame.Interlace)) {
        // Lines are decoded even when they fall outside the canvas, because the compressed data
        // can only be read in sequence; clipping comes afterwards.
        if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) {
            return std::unexpected(gif_error(gif->Error));
        }
        const std::int64_t y = static_cast<std::int64_t>(frame.Top) + row;
        if (y < 0 || y >= canvas.height) {
            continue;
        }
        for (int column = 0; column < frame.Width; ++column) {
            const std::int64_t x = static_cast<std::int64_t>(frame.Left) + column;
            const int index = line[static_cast<std::size_t>(column)];
            // Indices run from 0 to 255, so a transparent index of -1 matches none of them.
            if (x < 0 || x >= canvas.width || index == transparent) {
                continue;
            }
            std::uint8_t* out = canvas.pixels.data() + (y * canvas.width + x) * 4;
            if (colors != nullptr && index < colors->ColorCount) {
                const GifColorType& colour = colors->Colors[index];
                out[0] = colour.Red;
                out[1] = colour.Green;
                out[2] = colour.Blue;
            }
            // An index without a palette entry keeps the canvas's zero colour and so becomes
            // opaque black.
            out[3] = 255;
        }
    }
    return {};
}

}  // namespace

std::expected<ImageHeader, CodecError> read_gif_header(ByteView bytes) {
    MemorySource source;
    auto gif = open_gif(bytes, source);
    if (!gif) {
        return std::unexpected(std::move(gif.error()));
    }
    return ImageHeader{static_cast<std::uint32_t>((*gif)->SWidth),
                       static_cast<std::uint32_t>((*gif)->SHeight), ColorType::rgba8};
}

std::expected<Picture, CodecError> decode_gif(ByteView bytes, const DecodeLimits& limits) {
    MemorySource source;
    auto gif = open_gif(bytes, source);
    if (!gif) {
        return std::unexpected(std::move(gif.error()));
    }
    const ImageHeader header{static_cast<std::uint32_t>((*gif)->SWidth),
                             static_cast<std::uint32_t>((*gif)->SHeight), ColorType::rgba8};
    // Done before the records are walked and before the canvas is allocated, since the file alone
    // declares this size.
    if (auto within = check_decode_limits(header, limits); !within) {
        return std::unexpected(std::move(within.error()));
    }
    auto transparent = seek_first_image(gif->get());
    if (!transparent) {
        return std::unexpected(std::move(transparent.error()));
    }
    Picture canvas{header.width, header.height, ColorType::rgba8, {}};
    // Zero in all four channels is the transparent background; draw_first_image writes only the
    // pixels it covers and relies on it.
    canvas.pixels.assign(static_cast<std::size_t>(header.width) * header.height * 4, 0);
    if (auto drawn = draw_first_image(gif->get(), *transparent, canvas); !drawn) {
        return std::unexpected(std::move(drawn.error()));
    }
    return canvas;
}

}  // namespace tekamo
