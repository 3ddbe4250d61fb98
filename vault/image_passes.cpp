/*
 * Converts the image files in bulk, several at a time, and collects failures per file. The staging
 * passes write each result beside its original under a staged name and leave the original alone.
 * finish_pending_image_change later renames the staged files over the originals if the pending
 * setting is in the database, and discards them if it is not, so that setting alone decides which
 * set of images counts. seal_plain_images works without the setting: it stages and renames each
 * file in turn.
 */
#include "vault/image_passes.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>
#include <system_error>

#include "common/file_io.h"
#include "common/parallel.h"
#include "common/text.h"
#include "crypto/image_seal.h"
#include "crypto/sealed_field.h"
#include "store/data_dir.h"
#include "store/db.h"
#include "vault/checkpoints.h"
#include "vault/item_passes.h"
#include "vault/vault_rows.h"

namespace tekamo {

namespace fs = std::filesystem;

namespace {

// Comes after ".png", so "a.png.vault-staged" has no png extension and list_png_paths passes it
// over.
constexpr std::string_view kStagedSuffix = ".vault-staged";
// Larger than any image file the program writes.
constexpr std::size_t kMaxImageFile = std::size_t{128} << 20;

std::string file_label(const fs::path& path) {
    return to_valid_utf8(path.filename().string());
}

// The comparison is case-sensitive, so "a.PNG" does not match. A dot at the very start begins no
// extension, so a file named just ".png" is refused.
bool has_png_extension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot != std::string::npos && dot != 0 &&
           name.compare(dot + 1, std::string::npos, "png") == 0;
}

// The files are independent, and reading, sealing and flushing hundreds of them one by one would
// keep a vault operation (and every command waiting for the database) busy for seconds.
template <typename Work>
void for_each_file(std::size_t count, Work work) {
    run_in_parallel(count, 8, work);
}

// Reads each file, asks `transform` for the new bytes (or a failure reason, already worded) and
// writes them to `destination(path)`; a failure of one file never stops the pass, and failures
// are reported in listing order.
template <typename Transform, typename Destination>
ImagePassResult run_image_pass(Transform transform, Destination destination) {
    const fs::path folder = images_dir();
    const std::vector<fs::path> paths = list_png_paths(folder);
    // One slot per file: each worker writes only its own element, so the workers need no lock.
    std::vector<std::optional<std::string>> failed(paths.size());
    for_each_file(paths.size(), [&](std::size_t i) {
        const fs::path& path = paths[i];
        auto content = read_regular_file(path, kMaxImageFile);
        if (!content) {
            failed[i] = file_label(path) + ": " + content.error();
            return;
        }
        auto next = transform(path, *content);
        if (!next) {
            failed[i] = file_label(path) + ": " + next.error();
            return;
        }
        if (auto written = write_file_atomic(destination(path), *next, FolderFlush::by_caller);
            !written) {
            failed[i] = file_label(path) + ": " + written.error();
            return;
        }
        vault_checkpoint("image-written");
    });
    // The writes above left the folder flush to their caller; one flush here covers all the new
    // names.
    flush_folder(folder);
    ImagePassResult result;
    for (std::optional<std::string>& failure : failed) {
        if (failure) {
            result.failures.push_back(std::move(*failure));
        } else {
            ++result.converted;
        }
    }
    return result;
}

// The item named by a version-2 file's stored "items:{id}:image", else 0.
std::int64_t item_id_from_aad(std::string_view aad) {
    constexpr std::string_view kPrefix = "items:";
    constexpr std::string_view kSuffix = ":image";
    // The length test refuses "items::image", which has no digits, and "items:image", where prefix
    // and suffix share a colon. For the latter the subtraction below would be 11 - 6 - 6 and wrap
    // around.
    if (!aad.starts_with(kPrefix) || !aad.ends_with(kSuffix) ||
        aad.size() <= kPrefix.size() + kSuffix.size()) {
        return 0;
    }
    // For "items:42:image" the length is 14 - 6 - 6 = 2, which leaves "42".
    const std::string_view digits =
        aad.substr(kPrefix.size(), aad.size() - kPrefix.size() - kSuffix.size());
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // from_chars stops at the first character it cannot use, so "12x" parses as 12 with `end`
    // short of the end; the comparison turns that into 0. A number too large for 64 bits also
    // gives 0.
    return error == std::errc() && end == digits.data() + digits.size() ? id : 0;
}

// Returns a finished list because the callers rename or remove the files, and whether a running
// directory iterator notices such changes is unspecified. A missing folder gives an empty list.
std::vector<fs::path> list_staged_paths(const fs::path& folder) {
    std::vector<fs::path> staged;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code type_ec;
        if (name.ends_with(".png" + std::string(kStagedSuffix)) && it->is_regular_file(type_ec) &&
            !it->is_symlink(type_ec)) {
            staged.push_back(it->path());
        }
    }
    return staged;
}

// A staged write cut short leaves its temporary sibling "<name>.png.tmp.<time>".
void remove_unfinished_stagings(const fs::path& folder) {
    std::error_code ec;
    // Gathered first and removed after the walk, so the folder does not change under the iterator.
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->path().filename().string().find(".png.tmp.") != std::string::npos &&
            it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) {
            doomed.push_back(it->path());
        }
    }
    for (const fs::path& path : doomed) {
        fs::remove(path, ec);
    }
}

// Enough of a file to tell a sealed one from a plain one (a version-1 header needs 37 bytes).
constexpr std::size_t kClassifiedHead = 64;

// Puts a staged file in place; the failure worded as the passes word it.
std::optional<std::string> put_staged_in_place(const fs::path& staged, const fs::path& target) {
    std::error_code ec;
    // Both names are in the same folder, so this is a plain rename that replaces the target; until
    // then the original stays complete under its name.
    fs::rename(staged, target, ec);
    if (!ec) {
        return std::nullopt;
    }
    // Worded before the removal, which overwrites `ec`. The staged copy goes so that a later
    // finish_pending_image_change does not find it and put it in place after all.
    std::string failure = file_label(target) + ": 写入失败: " + ec.message();
    fs::remove(staged, ec);
    return failure;
}

// A plain file sealed under `key`; a sealed one opened and sealed again, version 2.
auto sealing_transform(const VaultKey& key) {
    // The key is captured by reference, so it must outlive the returned function.
    return [&key](const fs::path& path, const Bytes& content) -> std::expected<Bytes, std::string> {
        const std::int64_t file_id = image_file_item_id(path.filename().string());
        const ImageFileKind kind = classify_image_file(content);
        if (kind == ImageFileKind::plain) {
            return seal_image_blob(key, file_id, content);
        }
        auto opened = unseal_image_blob(key, content);
        if (!opened) {
            return std::unexpected(std::string("解不开，跳过"));
        }
        // A version-2 file keeps the item it was sealed for, whatever its name says now: one bound
        // to "items:7:image" but named "9_a.png" stays with 7. Other sealed files take the id from
        // the file name.
        const std::int64_t id = kind == ImageFileKind::sealed_v2
                                    ? item_id_from_aad(opened->aad.value_or(std::string()))
                                    : file_id;
        return seal_image_blob(key, id, opened->plain);
    };
}

}  // namespace

// The result comes in the file system's own order, unsorted. A missing folder gives an empty list.
std::vector<fs::path> list_png_paths(const fs::path& folder) {
    std::vector<fs::path> paths;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        // status follows links, so a link to a folder is skipped just as a folder is.
        const fs::file_status status = fs::status(it->path(), entry_ec);
        if (entry_ec || fs::is_directory(status)) {
            continue;
        }
        if (has_png_extension(it->path().filename().string())) {
            paths.push_back(it->path());
        }
    }
    return paths;
}

// Takes the number before the first underscore: "42_shot.png" gives 42. Without an underscore the
// whole name is parsed, so "42.png" leaves ".png" unread and gives 0.
std::int64_t image_file_item_id(std::string_view file_name) {
    std::string_view head = file_name.substr(0, file_name.find('_'));
    // from_chars does not accept a plus sign, so one is removed: "+7_a.png" gives 7. What follows
    // must not be a minus sign, or "+-7" would pass as -7.
    if (head.starts_with('+')) {
        head.remove_prefix(1);
        if (head.starts_with('-')) {
            return 0;
        }
    }
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(head.data(), head.data() + head.size(), id);
    return !head.empty() && error == std::errc() && end == head.data() + head.size() ? id : 0;
}

// Quotes at most the first three failures and drops the rest without a count; an empty list gives
// an empty text.
std::string failure_summary(const std::vector<std::string>& failures) {
    std::string summary;
    for (std::size_t i = 0; i < failures.size() && i < 3; ++i) {
        if (i > 0) {
            summary += "；";
        }
        summary += failures[i];
    }
    return summary;
}

// Changes nothing on disk: the opened content is thrown away and only success counts. An empty
// result means that every listed image opened, or that there was none.
std::vector<std::string> check_images_open(const VaultKey& key) {
    const std::vector<fs::path> paths = list_png_paths(images_dir());
    std::vector<std::optional<std::string>> failed(paths.size());
    for_each_file(paths.size(), [&](std::size_t i) {
        auto content = read_regular_file(paths[i], kMaxImageFile);
        if (!content) {
            failed[i] = file_label(paths[i]) + ": " + content.error();
        } else if (!unseal_image_blob(key, *content)) {
            failed[i] = file_label(paths[i]) + ": 解不开（密钥不对、文件损坏或 AAD 校验失败）";
        }
    });
    std::vector<std::string> failures;
    for (std::optional<std::string>& failure : failed) {
        if (failure) {
            failures.push_back(std::move(*failure));
        }
    }
    return failures;
}

// An image that is already sealed must open under this same key; otherwise it is reported as a
// failure and gets no staged copy.
ImagePassResult stage_encrypted_images(const VaultKey& key) {
    return run_image_pass(sealing_transform(key), staged_image_path);
}

fs::path staged_image_path(const fs::path& image) {
    fs::path staged = image;
    // += extends the file name itself, where /= would add a path component: "a.png" becomes
    // "a.png.vault-staged" in the same folder.
    staged += kStagedSuffix;
    return staged;
}

ImagePassResult stage_reencrypted_images(const VaultKey& old_key, const VaultKey& new_key) {
    auto transform = [&](const fs::path& path,
                         const Bytes& content) -> std::expected<Bytes, std::string> {
        auto opened = unseal_image_blob(old_key, content);
        if (!opened) {
            return std::unexpected("解密或重加密失败 (" +
                                   std::string(seal_error_name(opened.error())) + ")");
        }
        // Associated data found in the file is carried over unchanged, so the image stays bound to
        // the same item under the new key. Only a file without any gets it from its name.
        if (opened->aad) {
            return seal_image_blob_with_aad(new_key, *opened->aad, opened->plain);
        }
        return seal_image_blob(new_key, image_file_item_id(path.filename().string()),
                               opened->plain);
    };
    return run_image_pass(transform, staged_image_path);
}

// The staged copies hold the plain image bytes, so from this pass on the folder contains readable
// images until they are put in place or discarded.
ImagePassResult stage_decrypted_images(const VaultKey& key) {
    auto transform = [&key](const fs::path&,
                            const Bytes& content) -> std::expected<Bytes, std::string> {
        auto opened = unseal_image_blob(key, content);
        if (!opened) {
            return std::unexpected("解密失败 (" + std::string(seal_error_name(opened.error())) +
                                   ")");
        }
        return std::move(opened->plain);
    };
    return run_image_pass(transform, staged_image_path);
}

std::vector<fs::path> list_plain_images() {
    const std::vector<fs::path> paths = list_png_paths(images_dir());
    // char instead of bool: vector<bool> packs neighbouring elements into shared bytes, and
    // workers writing them in parallel would race.
    std::vector<char> plain(paths.size(), 0);
    for_each_file(paths.size(), [&](std::size_t i) {
        // Only the head is read, which keeps the listing cheap for large images. A file whose head
        // cannot be read is left out of the list.
        auto head = read_file_head(paths[i], kClassifiedHead);
        plain[i] = head && classify_image_file(*head) == ImageFileKind::plain ? 1 : 0;
    });
    std::vector<fs::path> found;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (plain[i] != 0) {
            found.push_back(paths[i]);
        }
    }
    return found;
}

ImagePassResult seal_plain_images(const VaultKey& key) {
    const fs::path folder = images_dir();
    const std::vector<fs::path> plain = list_plain_images();
    std::vector<std::optional<std::string>> failed(plain.size());
    std::vector<char> sealed(plain.size(), 0);
    for_each_file(plain.size(), [&](std::size_t i) {
        const fs::path& path = plain[i];
        auto content = read_regular_file(path, kMaxImageFile);
        if (!content) {
            failed[i] = file_label(path) + ": " + content.error();
            return;
        }
        // The listing saw only the head, and some time ago. Without this second look at the full
        // content, an image sealed in between would be sealed twice.
        if (classify_image_file(*content) != ImageFileKind::plain) {
            return;  // sealed meanwhile by another process
        }
        const Bytes next =
            seal_image_blob(key, image_file_item_id(path.filename().string()), *content);
        // The sealed bytes are written out completely under the staged name first, so an
        // interruption during the write leaves the plain original intact.
        const fs::path staged = staged_image_path(path);
        if (auto written = write_file_atomic(staged, next, FolderFlush::by_caller); !written) {
            failed[i] = file_label(path) + ": " + written.error();
            return;
        }
        vault_checkpoint("plain-image-staged");
        failed[i] = put_staged_in_place(staged, path);
        sealed[i] = failed[i] ? 0 : 1;
    });
    flush_folder(folder);
    ImagePassResult result;
    // A file skipped by the second look has neither a failure nor a mark in `sealed`, so it is not
    // counted. With five plain files, one failing and one skipped, the result is three converted
    // and one failure.
    for (std::size_t i = 0; i < plain.size(); ++i) {
        if (failed[i]) {
            result.failures.push_back(std::move(*failed[i]));
        }
        result.converted += sealed[i] != 0 ? 1 : 0;
    }
    return result;
}

void discard_staged_images() {
    for (const fs::path& staged : list_staged_paths(images_dir())) {
        std::error_code ignored;
        fs::remove(staged, ignored);
    }
    remove_unfinished_stagings(images_dir());
}

// Can be repeated after an interruption: a file already renamed has lost its suffix, so the next
// run picks up only those still staged.
void finish_pending_image_change(Connection& connection) {
    if (!read_setting(connection, kImageChangePendingKey)) {
        discard_staged_images();
        return;
    }
    const fs::path folder = images_dir();
    const std::vector<fs::path> staged = list_staged_paths(folder);
    // Shared by all workers, hence atomic. It only ever goes from true to false, so the order in
    // which they finish does not matter.
    std::atomic<bool> all_in_place{true};
    for_each_file(staged.size(), [&](std::size_t i) {
        std::string target = staged[i].string();
        // list_staged_paths returns only names that end in the suffix, so the cut cannot go below
        // zero: "a.png.vault-staged" becomes "a.png".
        target.resize(target.size() - kStagedSuffix.size());
        std::error_code ec;
        fs::rename(staged[i], target, ec);
        if (ec) {
            all_in_place = false;
        }
        vault_checkpoint("image-renamed");
    });
    remove_unfinished_stagings(folder);
    // Must come before the setting is deleted. If power failed with the deletion on disk but the
    // renames lost, the next run would find no setting and discard the staged files.
    flush_folder(folder);
    // After a failed rename the setting stays, so the next call tries the remaining files again
    // instead of discarding them.
    if (all_in_place) {
        delete_setting(connection, kImageChangePendingKey);
    }
}

}  // namespace tekamo
