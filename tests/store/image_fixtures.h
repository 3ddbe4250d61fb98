#pragma once
// Image files made in the test, never committed: small pictures in every format the intake
// reads, and forged headers that declare a size and carry no pixels.
#include <gif_lib.h>
#include <jpeglib.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/image_codec.h"

namespace tekamo::testing {

// A deterministic pattern over every sample; 16-bit samples use the whole range.
inline Picture pattern_picture(std::uint32_t width, std::uint32_t height, ColorType color,
                               unsigned seed = 0) {
    Picture picture{width, height, color, {}};
    const std::size_t samples = std::size_t{width} * height * channel_count(color);
    const bool wide = bytes_per_sample(color) == 2;
    picture.pixels.reserve(samples * (wide ? 2 : 1));
    for (std::size_t i = 0; i < samples; ++i) {
        const unsigned value = static_cast<unsigned>(i * 2654435761u + seed * 40503u) >> 8;
        picture.pixels.push_back(static_cast<std::uint8_t>(value));
        if (wide) {
            picture.pixels.push_back(static_cast<std::uint8_t>(value >> 8));
        }
    }
    return picture;
}

inline Bytes png_file(const Picture& picture) {
    auto png = encode_png(picture);
    if (!png) {
        throw std::runtime_error(png.error().description);
    }
    return std::move(*png);
}

inline void append_be32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

inline void append_le(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// The CRC-32 of PNG chunks (reflected, polynomial 0xEDB88320).
inline std::uint32_t png_crc(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
    }
    return crc ^ 0xffffffffu;
}

inline void append_png_chunk(Bytes& out, const char* type, const Bytes& data) {
    append_be32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    append_be32(out, png_crc(out.data() + start, out.size() - start));
}

// Signature, IHDR and an empty IDAT: the header reads, the pixels do not.
inline Bytes forged_png(std::uint32_t width, std::uint32_t height, std::uint8_t depth = 8,
                        std::uint8_t png_color = 6) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes header;
    append_be32(header, width);
    append_be32(header, height);
    header.insert(header.end(), {depth, png_color, 0, 0, 0});
    append_png_chunk(out, "IHDR", header);
    append_png_chunk(out, "IDAT", {});
    append_png_chunk(out, "IEND", {});
    return out;
}

// The logical screen descriptor of a GIF without a colour table.
inline Bytes forged_gif(std::uint32_t width, std::uint32_t height) {
    Bytes out = {'G', 'I', 'F', '8', '9', 'a'};
    append_le(out, width, 2);
    append_le(out, height, 2);
    out.insert(out.end(), {0, 0, 0});
    return out;
}

// SOI, a baseline frame header and a scan header: enough for the header reader.
inline Bytes forged_jpeg(std::uint32_t width, std::uint32_t height) {
    Bytes out = {0xff, 0xd8, 0xff, 0xc0, 0x00, 0x0b, 0x08};
    out.insert(out.end(),
               {static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height),
                static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width)});
    out.insert(out.end(), {0x01, 0x01, 0x11, 0x00});
    out.insert(out.end(), {0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3f, 0x00});
    return out;
}

// An extended WebP header that announces an animation on a canvas of this size.
inline Bytes forged_webp(std::uint32_t width, std::uint32_t height) {
    Bytes chunk = {'V', 'P', '8', 'X'};
    append_le(chunk, 10, 4);
    chunk.insert(chunk.end(), {0x02, 0, 0, 0});
    append_le(chunk, width - 1, 3);
    append_le(chunk, height - 1, 3);
    Bytes out = {'R', 'I', 'F', 'F'};
    append_le(out, 4 + chunk.size(), 4);
    out.insert(out.end(), {'W', 'E', 'B', 'P'});
    out.insert(out.end(), chunk.begin(), chunk.end());
    return out;
}

// A 24-bit BMP; without `picture` only the headers (a forged size).
inline Bytes bmp_file(std::uint32_t width, std::uint32_t height, const Picture* picture = nullptr) {
    const std::size_t row = (std::size_t{width} * 3 + 3) / 4 * 4;
    const std::size_t pixels = picture != nullptr ? row * height : 0;
    Bytes out = {'B', 'M'};
    append_le(out, 54 + pixels, 4);
    append_le(out, 0, 4);
    append_le(out, 54, 4);
    append_le(out, 40, 4);
    append_le(out, width, 4);
    append_le(out, height, 4);
    append_le(out, 1, 2);
    append_le(out, 24, 2);
    append_le(out, 0, 4);
    append_le(out, pixels, 4);
    append_le(out, 2835, 4);
    append_le(out, 2835, 4);
    append_le(out, 0, 8);
    if (picture != nullptr) {
        for (std::uint32_t y = height; y-- > 0;) {
            const std::uint8_t* in = picture->pixels.data() + std::size_t{y} * width * 3;
            for (std::uint32_t x = 0; x < width; ++x) {
                out.insert(out.end(), {in[x * 3 + 2], in[x * 3 + 1], in[x * 3]});
            }
            out.resize(out.size() + row - std::size_t{width} * 3, 0);
        }
    }
    return out;
}

// Grey (l8) or colour (rgb8) at quality 90.
inline Bytes jpeg_file(const Picture& picture) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    const bool grey = picture.color == ColorType::l8;
    info.image_width = picture.width;
    info.image_height = picture.height;
    info.input_components = grey ? 1 : 3;
    info.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    jpeg_start_compress(&info, TRUE);
    const std::size_t row_bytes = std::size_t{picture.width} * (grey ? 1 : 3);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(picture.pixels.data() + info.next_scanline * row_bytes);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

// Lossless, so the decoded pixels match exactly (alpha kept above 0, where RGB is kept too).
inline Bytes webp_file(const Picture& rgba) {
    std::uint8_t* encoded = nullptr;
    const std::size_t size = WebPEncodeLosslessRGBA(
        rgba.pixels.data(), static_cast<int>(rgba.width), static_cast<int>(rgba.height),
        static_cast<int>(rgba.width * 4), &encoded);
    Bytes out(encoded, encoded + size);
    WebPFree(encoded);
    return out;
}

inline int append_to_bytes(GifFileType* gif, const GifByteType* data, int length) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + length);
    return length;
}

// Two frames on a 6×4 screen. The first covers columns 1..4 of rows 0..2 with colours 1 and 2
// and leaves its index 0 transparent; the second would paint everything with colour 3.
inline Bytes animated_gif() {
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, append_to_bytes, &error);
    GifColorType colours[4] = {{0, 0, 0}, {200, 10, 20}, {30, 220, 40}, {50, 60, 250}};
    ColorMapObject* map = GifMakeMapObject(4, colours);
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, 6, 4, 2, 0, map);
    GraphicsControlBlock control{};
    control.TransparentColor = 0;
    GifByteType extension[4];
    const std::size_t length = EGifGCBToExtension(&control, extension);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension);
    EGifPutImageDesc(gif, 1, 0, 4, 3, false, nullptr);
    GifPixelType first[3][4] = {{1, 2, 0, 1}, {2, 1, 2, 0}, {0, 0, 1, 2}};
    for (auto& line : first) {
        EGifPutLine(gif, line, 4);
    }
    EGifPutImageDesc(gif, 0, 0, 6, 4, false, nullptr);
    GifPixelType second[6] = {3, 3, 3, 3, 3, 3};
    for (int y = 0; y < 4; ++y) {
        EGifPutLine(gif, second, 6);
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return out;
}

// Bytes 24 and 25 of a PNG file: bit depth and colour type from its IHDR.
inline std::pair<int, int> png_depth_and_type(const Bytes& png) {
    return {png.at(24), png.at(25)};
}

}  // namespace tekamo::testing
