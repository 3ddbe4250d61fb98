#pragma once
// The two files of an image item in the images folder: written (sealed while the vault key is
// held), read back (opened when sealed), and removed. A name read from an item is never a path:
// only its last component counts, and "", "." and ".." name no file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_io.h"
#include "imaging/image_codec.h"

namespace tekamo {

// The text after the last "/", refused when it is "", "." or "..", or holds a NUL byte.
std::optional<std::string> stored_file_component(std::string_view name);
// The images folder joined with the name's component; empty when the name has none.
std::filesystem::path image_path_for(std::string_view name);

// Encodes the picture as PNG, seals it when a key is held, and writes it atomically; the folder
// is flushed unless the caller does it once for several files.
std::expected<void, std::string> store_png(std::int64_t item_id, const Picture& picture,
                                           const std::filesystem::path& target,
                                           FolderFlush folder = FolderFlush::now);

struct SavedImageFiles {
    std::string file;
    std::string thumb;
    std::uint64_t bytes = 0;  // the full-image file as it lies on disk
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Checks the size, decodes the picture under its limits and writes the full image and its
// thumbnail, named by the id and the first 8 hex digits of the SHA-256 of `bytes`. The thumbnail
// is made and written on a second thread while the full image is encoded. A failure leaves
// neither file behind.
std::expected<SavedImageFiles, std::string> save_image_files(std::int64_t item_id, ByteView bytes);

// A file's bytes, opened with the held key when sealed for this item.
std::expected<Bytes, std::string> read_image_file(std::int64_t item_id,
                                                  const std::filesystem::path& path);
std::expected<Bytes, std::string> read_image_by_name(std::int64_t item_id, std::string_view name);
// "data:image/png;base64,..." of the opened file.
std::expected<std::string, std::string> image_file_data_url(std::int64_t item_id,
                                                            std::string_view name);
// The picture of the file as 8-bit RGBA, under the decoding limits.
std::expected<RgbaImage, std::string> decode_image_for_clipboard(std::int64_t item_id,
                                                                 std::string_view name);

// Unlinks the two files by their components; every failure (a missing file included) is ignored.
void remove_image_files(std::string_view file, std::string_view thumb);

}  // namespace tekamo
