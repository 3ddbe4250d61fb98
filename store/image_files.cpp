/*
 * Turns a decoded picture into stored PNG files and stored files back into bytes, a data URL or
 * RGBA pixels. Writing encodes, seals the output while a vault key is held and commits one atomic
 * file; reading goes from a stored name to a path, then to bytes that are opened if sealed. A save
 * makes a full image and a thumbnail, and keeps both or neither. Names taken from items pass
 * through stored_file_component before they reach a path, and the item id used for writing must be
 * given again for reading.
 */
#include "store/image_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <future>
#include <system_error>

#include "common/base64.h"
#include "common/file_io.h"
#include "common/hash.h"
#include "common/random.h"
#include "crypto/image_seal.h"
#include "imaging/image_resample.h"
#include "store/data_dir.h"
#include "store/vault_key.h"

namespace tekamo {

namespace {

constexpr std::string_view kLockedImage = "图片已加密，解锁后才能读取";
// The encoder's output goes to the file in blocks of this size.
constexpr std::size_t kWriteBlock = std::size_t{256} << 10;
// A full image of the largest accepted picture stays far below this, sealed or not.
constexpr std::size_t kMaxImageFileSize = std::size_t{128} << 20;

// Prints the size with one decimal in units of 1048576 bytes, so 27262976 bytes read as 26.0MB.
// The limit is shifted down to whole units.
std::string size_refusal(std::size_t size) {
    std::array<char, 96> text{};
    std::snprintf(text.data(), text.size(), "图片太大（%.1fMB），上限 %zuMB",
                  static_cast<double>(size) / 1048576.0, kMaxImageBytes >> 20);
    return text.data();
}

// lstat measures the entry itself and does not follow a symbolic link. A failure counts as 0 bytes
// rather than as an error.
std::uint64_t size_on_disk(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

void unlink_quietly(const std::filesystem::path& path) {
    (void)::unlink(path.c_str());
}

}  // namespace

std::optional<std::string> stored_file_component(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    // A NUL is refused because system calls end a path there: the file touched would differ from
    // the name that was checked. A name such as "a/" fails here too, as nothing follows its last
    // slash.
    if (last.empty() || last == "." || last == ".." || last.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(last);
}

std::filesystem::path image_path_for(std::string_view name) {
    const std::optional<std::string> component = stored_file_component(name);
    // Without a component the answer is an empty path, not the images folder, so a bad name cannot
    // make the folder itself the target.
    return component ? images_dir() / *component : std::filesystem::path();
}

std::expected<void, std::string> store_png(std::int64_t item_id, const Picture& picture,
                                           const std::filesystem::path& target,
                                           FolderFlush folder) {
    auto file = AtomicFile::create(target);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    // The key is read once per file, so a file is sealed whole or not at all even if the key is
    // set or dropped meanwhile. Each file draws its own nonce, since the full image and the
    // thumbnail share the key and the item id.
    std::optional<ImageSealer> sealer;
    if (const std::optional<VaultKey> key = current_vault_key()) {
        ImageNonce nonce{};
        fill_random(nonce);
        sealer.emplace(*key, item_id, nonce);
        if (auto written = file->append(sealer->header()); !written) {
            return written;
        }
    }
    // The encoder's small pieces are gathered, sealed when a key is held, and written in blocks.
    Bytes block;
    // The extra 64 KiB leave room for the piece that carries the block over its mark; a larger
    // piece only makes the buffer grow.
    block.reserve(kWriteBlock + 65536);
    Bytes sealed;
    std::string write_error;
    // The callback can only answer with a bool, so the text of a failed write is kept in
    // write_error for the code after the encoder.
    const auto write_block = [&]() -> bool {
        if (sealer) {
            sealed.clear();
            sealer->seal(block, sealed);
        }
        auto written = file->append(sealer ? sealed : block);
        block.clear();
        if (!written) {
            write_error = std::move(written.error());
        }
        return write_error.empty();
    };
    auto encoded = encode_png_to(picture, [&](ByteView piece) {
        block.insert(block.end(), piece.begin(), piece.end());
        // The size is tested after the piece is added: at 262143 bytes the block waits, at 262144
        // or more it is written whole.
        return block.size() < kWriteBlock || write_block();
    });
    if (!encoded) {
        // A refused write also makes the encoder fail, so the write's own text goes first as the
        // real cause.
        return std::unexpected(
            !write_error.empty() ? write_error : "PNG 编码失败: " + encoded.error().description);
    }
    // The rest below one block never triggered a write in the callback, and it must go in before
    // the tag.
    if (!block.empty() && !write_block()) {
        return std::unexpected(std::move(write_error));
    }
    if (sealer) {
        Bytes tag;
        sealer->finish(tag);
        if (auto written = file->append(tag); !written) {
            return written;
        }
    }
    // The earlier returns all leave without this commit, so a failed encoding or write never takes
    // the target's place.
    return file->commit(folder);
}

std::expected<SavedImageFiles, std::string> save_image_files(std::int64_t item_id, ByteView bytes) {
    if (bytes.empty()) {
        return std::unexpected(std::string("图片为空"));
    }
    if (bytes.size() > kMaxImageBytes) {
        return std::unexpected(size_refusal(bytes.size()));
    }
    auto picture = decode_image_limited(bytes);
    if (!picture) {
        return std::unexpected(std::move(picture.error()));
    }
    // The hash covers the incoming bytes, not the PNG made from them. Item 12 with a digest
    // starting 3fa94c01 gets "12_3fa94c01.png" and "12_3fa94c01-t.png".
    const std::string hash8 = to_hex(sha256(as_chars(bytes))).substr(0, 8);
    const std::string stem = std::to_string(item_id) + "_" + hash8;
    SavedImageFiles saved{stem + ".png", stem + "-t.png", 0, picture->width, picture->height};
    const std::filesystem::path folder = images_dir();
    const std::filesystem::path full_path = folder / saved.file;
    const std::filesystem::path thumb_path = folder / saved.thumb;
    const auto store_thumbnail = [&] {
        const ImageSize box = thumbnail_size(picture->width, picture->height);
        return store_png(item_id, resize_picture(*picture, box.width, box.height), thumb_path,
                         FolderFlush::by_caller);
    };
    std::future<std::expected<void, std::string>> thumbnail;
    try {
        // The worker reads picture and the paths by reference while this thread encodes the same
        // picture. They are declared before the future, whose destructor waits, so they outlive
        // the worker on each way out.
        thumbnail = std::async(std::launch::async, store_thumbnail);
    } catch (const std::system_error&) {
        // No thread to be had: the thumbnail is made after the full image instead.
    }
    auto full = store_png(item_id, *picture, full_path, FolderFlush::by_caller);
    // The thumbnail is awaited even when the full image failed; otherwise the worker could still
    // create its file after the unlinking below. The future is invalid only when no thread could
    // be started.
    auto thumb = thumbnail.valid() ? thumbnail.get() : store_thumbnail();
    if (!full || !thumb) {
        unlink_quietly(full_path);
        unlink_quietly(thumb_path);
        return std::unexpected(std::move(!full ? full.error() : thumb.error()));
    }
    // Both files were written with by_caller, so this single flush covers their two folder
    // entries.
    flush_folder(folder);
    saved.bytes = size_on_disk(full_path);
    return saved;
}

std::expected<Bytes, std::string> read_image_file(std::int64_t item_id,
                                                  const std::filesystem::path& path) {
    auto content = read_regular_file(path, kMaxImageFileSize);
    if (!content) {
        return std::unexpected("读取失败: " + content.error());
    }
    // The content decides, not the name or the vault's state, so a plain file stays readable
    // without a key.
    if (classify_image_file(*content) == ImageFileKind::plain) {
        return std::move(*content);
    }
    const std::optional<VaultKey> key = current_vault_key();
    if (!key) {
        return std::unexpected(std::string(kLockedImage));
    }
    return open_image_content(*key, item_id, *content);
}

std::expected<Bytes, std::string> read_image_by_name(std::int64_t item_id, std::string_view name) {
    return read_image_file(item_id, image_path_for(name));
}

std::expected<std::string, std::string> image_file_data_url(std::int64_t item_id,
                                                            std::string_view name) {
    auto bytes = read_image_by_name(item_id, name);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    // The type is fixed because store_png writes nothing but PNG. Base64 adds a third: 3 MB of
    // image become 4 MB of text.
    return "data:image/png;base64," + base64_encode(*bytes);
}

std::expected<RgbaImage, std::string> decode_image_for_clipboard(std::int64_t item_id,
                                                                 std::string_view name) {
    auto bytes = read_image_by_name(item_id, name);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    auto picture = decode_image_limited(*bytes);
    if (!picture) {
        return std::unexpected(std::move(picture.error()));
    }
    return to_rgba8(*picture);
}

// Each name is judged on its own, so an empty or unusable one is skipped and the other file still
// goes.
void remove_image_files(std::string_view file, std::string_view thumb) {
    for (const std::string_view name : {file, thumb}) {
        if (const std::optional<std::string> component = stored_file_component(name)) {
            unlink_quietly(images_dir() / *component);
        }
    }
}

}  // namespace tekamo
