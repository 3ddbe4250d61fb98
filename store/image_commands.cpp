/*
 * Answers the commands that save, show, copy, open, paste and clean up images. Each one passes
 * gate_refusal before it touches any data, then works through helpers that return either a value
 * or an error text, which the command turns into its Reply. look_up_image hands back a stored name
 * together with the held database lock: showing an image keeps that lock while the file is read,
 * while copying and opening release it first. Saved and pasted pictures both end in
 * add_image_item, and pasted text goes through type detection into insert_item.
 */
#include "store/image_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/base64.h"
#include "common/file_io.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "detect/detect.h"
#include "detect/meta.h"
#include "platform/platform.h"
#include "store/app_error.h"
#include "store/app_state.h"
#include "store/data_dir.h"
#include "store/image_cleanup.h"
#include "store/image_files.h"
#include "store/images.h"
#include "store/items.h"

namespace tekamo {

namespace {

constexpr std::string_view kNotAnImage = "该条目不是图片";
constexpr std::string_view kNoDesktop = "the desktop is not available";
constexpr std::string_view kNothingToPaste = "剪贴板里没有可粘贴的文字或图片";
constexpr std::string_view kNoPictureToPaste = "剪贴板里没有可粘贴的图片";

// The answer of a gate refusal: code and message joined by ": ".
std::optional<Reply> gate_refusal(const AppState& state) {
    if (auto passed = check_app_state(state); !passed) {
        return Reply::error_text(app_error_text(passed.error()));
    }
    return std::nullopt;
}

Reply answer_item(std::expected<Item, std::string> item) {
    if (!item) {
        return Reply::error_text(item.error());
    }
    return Reply::success(item_to_json(*item));
}

// The item's stored image name under `key`, with the database lock still held.
struct ImageLookup {
    // The lock lasts as long as this object. A caller that needs just the name moves it out and
    // lets the object go out of scope.
    DbGuard connection;
    std::string name;
};

std::expected<ImageLookup, std::string> look_up_image(AppState& state, std::int64_t id,
                                                      const char* key) {
    DbGuard connection = state.db_conn.lock();
    if (connection.poisoned()) {
        return std::unexpected(std::string(kPoisonedLockMessage));
    }
    auto item = fetch_item(*connection, id);
    if (!item) {
        return std::unexpected(db_error_text(item.error()));
    }
    const auto found = item->meta.find(key);
    // A missing key, a value that is not text and an empty name are all refused alike, so a
    // successful lookup never carries an empty name.
    if (found == item->meta.end() || !found->is_string() ||
        found->get_ref<const std::string&>().empty()) {
        return std::unexpected(std::string(kNotAnImage));
    }
    return ImageLookup{std::move(connection), found->get<std::string>()};
}

// lstat looks at the entry itself, so a symbolic link is refused even when it leads to a regular
// file, as are folders and devices.
bool is_regular_file_here(const std::filesystem::path& path) {
    struct stat info {};
    return !path.empty() && ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Up to the first 8 bytes, without following a link.
std::expected<std::string, std::string> read_head(const std::filesystem::path& path) {
    // The entry may have changed since is_regular_file_here looked at it. O_NOFOLLOW makes the
    // open fail on a link, and O_NONBLOCK keeps it from waiting on a pipe that has no writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        return std::unexpected(std::string(std::strerror(errno)));
    }
    std::string head(8, '\0');
    std::size_t filled = 0;
    // One read may bring fewer bytes than asked for, so it goes on until eight are there or the
    // file ends. A shorter file gives a shorter head, not an error.
    while (filled < head.size()) {
        const ssize_t got = ::read(fd.get(), head.data() + filled, head.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::unexpected(std::string(std::strerror(errno)));
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    head.resize(filled);
    return head;
}

// A viewer can show a plain PNG or JPEG file itself.
bool viewer_reads_directly(std::string_view head) {
    // The PNG signature is eight bytes long and must equal the whole head, so the size read by
    // read_head and this comparison have to change together. JPEG is known by its first three
    // bytes.
    return head == "\x89PNG\r\n\x1a\n" || head.starts_with("\xff\xd8\xff");
}

// A plain copy of a sealed picture in the private preview folder, under the file's own name.
std::expected<std::filesystem::path, std::string> write_preview(std::int64_t id,
                                                                std::string_view name,
                                                                const std::filesystem::path& path) {
    auto bytes = read_image_by_name(id, name);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    auto folder = ensure_preview_dir();
    if (!folder) {
        return std::unexpected("创建临时目录失败：" + folder.error());
    }
    const std::string file_name = path.filename().string();
    // An empty name or one that is not UTF-8 is replaced by a fixed one; the folder stays the
    // same.
    const std::filesystem::path preview =
        *folder / (file_name.empty() || !is_valid_utf8(file_name) ? "preview.png" : file_name);
    if (auto written = write_private_file(preview, *bytes); !written) {
        return std::unexpected("写入临时文件失败：" + written.error());
    }
    return preview;
}

// Gives the system viewer the stored file itself when its first bytes show a plain PNG or JPEG.
// Everything else, sealed or of another format, is read through write_preview, and the viewer gets
// the copy.
std::expected<void, std::string> open_in_viewer(Platform* platform, std::int64_t id,
                                                std::string_view name) {
    const std::filesystem::path path = image_path_for(name);
    if (!is_regular_file_here(path)) {
        return std::unexpected("图片文件不存在：" + path.string());
    }
    auto head = read_head(path);
    if (!head) {
        return std::unexpected("读取失败：" + head.error());
    }
    std::filesystem::path target = path;
    if (!viewer_reads_directly(*head)) {
        auto preview = write_preview(id, name, path);
        if (!preview) {
            return std::unexpected(std::move(preview.error()));
        }
        target = std::move(*preview);
    }
    if (platform == nullptr || !platform->open_with_system) {
        return std::unexpected(std::string(kNoDesktop));
    }
    return platform->open_with_system(target.string());
}

// Encodes raw clipboard pixels as PNG, so that they enter through add_image_item just as an
// uploaded file does.
std::expected<Item, std::string> paste_picture(AppState& state, RgbaImage image) {
    // Refused sizes get the intake's own message without the cost of an encode.
    if (std::string refusal = image_dimension_refusal(image.width, image.height);
        !refusal.empty()) {
        return std::unexpected(std::move(refusal));
    }
    // The pixel buffer is moved, not copied; `image` has no pixels left after this line.
    Picture picture{image.width, image.height, ColorType::rgba8, std::move(image.rgba)};
    auto png = encode_png(picture);
    if (!png) {
        return std::unexpected("剪贴板图片编码失败：" + png.error().description);
    }
    return add_image_item(state, *png);
}

// The clipboard's picture, when it holds one with pixels.
std::optional<RgbaImage> clipboard_picture(Platform* platform) {
    if (platform == nullptr || !platform->read_clipboard_image) {
        return std::nullopt;
    }
    std::optional<RgbaImage> image = platform->read_clipboard_image();
    // A picture without area counts as no picture, which lets paste_new_command go on to the
    // clipboard's text.
    if (!image || image->width == 0 || image->height == 0) {
        return std::nullopt;
    }
    return image;
}

std::expected<Item, std::string> paste_text(AppState& state, const std::string& text) {
    // Trimming serves this test alone: text of nothing but blanks is refused, while other text is
    // examined and stored with its outer blanks.
    if (trim(text).empty()) {
        return std::unexpected(std::string(kEmptyContent));
    }
    // Type, title and secrecy are worked out before the lock is taken, so the database is held
    // just for the check and the insert.
    DetectResult detected = detect_text_type(text);
    const bool secret = is_sensitive_item_type(detected.type);
    const std::string title = suggest_title(detected.type, detected.meta, text);
    DbGuard connection = state.db_conn.lock();
    if (connection.poisoned()) {
        return std::unexpected(std::string(kPoisonedLockMessage));
    }
    // The command's gate check ran before this lock was taken, and the state may have changed
    // since. It is asked again with the lock held, before the row is written.
    if (auto unlocked = require_unlocked(state, *connection); !unlocked) {
        return std::unexpected(app_error_text(unlocked.error()));
    }
    auto saved = insert_item(*connection, detected.type, title, text, detected.meta, secret);
    if (!saved) {
        return std::unexpected(std::move(saved.error().message));
    }
    return std::move(saved->item);
}

}  // namespace

Reply save_image_command(const CommandContext& context) {
    const std::string data = context.args.text("data");
    AppState& state = state_of(context);
    if (auto refused = gate_refusal(state)) {
        return *refused;
    }
    // Blanks and line ends around the data are dropped first, so they do not make the decoding
    // fail.
    auto bytes = base64_decode(trim(data));
    if (!bytes) {
        return Reply::error_text("base64 解码失败: " + describe_base64_error(bytes.error()));
    }
    return answer_item(add_image_item(state, *bytes));
}

// Only a `kind` of exactly "full" selects the original picture; a missing or different value gives
// the thumbnail.
Reply image_data_url_command(const CommandContext& context) {
    const std::int64_t id = arg_item_id(context.args, "id");
    const std::optional<std::string> kind = context.args.optional_text("kind");
    AppState& state = state_of(context);
    if (auto refused = gate_refusal(state)) {
        return *refused;
    }
    // The file is read under the database lock, as the intake writes it under the same lock.
    auto image = look_up_image(state, id, kind == "full" ? "file" : "thumb");
    if (!image) {
        return Reply::error_text(image.error());
    }
    // `image` still owns the lock here and must not be released earlier, or the read could overlap
    // a write of the same file.
    auto url = image_file_data_url(id, image->name);
    if (!url) {
        return Reply::error_text(url.error());
    }
    return Reply::success(std::move(*url));
}

Reply copy_image_command(const CommandContext& context) {
    const std::int64_t id = arg_item_id(context.args, "id");
    AppState& state = state_of(context);
    if (auto refused = gate_refusal(state)) {
        return *refused;
    }
    // The inner block ends the lookup and with it the lock, so decoding a large picture and
    // filling the clipboard do not hold up other users of the database.
    std::string name;
    {
        auto image = look_up_image(state, id, "file");
        if (!image) {
            return Reply::error_text(image.error());
        }
        name = std::move(image->name);
    }
    auto picture = decode_image_for_clipboard(id, name);
    if (!picture) {
        return Reply::error_text(picture.error());
    }
    Platform* platform = context.platform;
    // Both the platform and the single function may be absent, and calling an empty std::function
    // would throw.
    if (platform == nullptr || !platform->write_clipboard_image) {
        return Reply::error_text(kNoDesktop);
    }
    if (auto written = platform->write_clipboard_image(*picture); !written) {
        return Reply::error_text(written.error());
    }
    return Reply::success();
}

Reply open_image_command(const CommandContext& context) {
    const std::int64_t id = arg_item_id(context.args, "id");
    AppState& state = state_of(context);
    if (auto refused = gate_refusal(state)) {
        return *refused;
    }
    // As in copying, just the name leaves the block: reading the file, writing a preview and
    // starting the viewer all happen without the database lock.
    std::string name;
    {
        auto image = look_up_image(state, id, "file");
        if (!image) {
            return Reply::error_text(image.error());
        }
        name = std::move(image->name);
    }
    if (auto opened = open_in_viewer(context.platform, id, name); !opened) {
        return Reply::error_text(opened.error());
    }
    return Reply::success();
}

Reply cleanup_images_command(const CommandContext& context) {
    AppState& state = state_of(context);
    if (auto refused = gate_refusal(state)) {
        return *refused;
    }
    const std::int64_t days = settings_snapshot(state).image_cleanup_days;
    // Below 1 the cleanup is off, and the answer says so with "off" set to true. The command has
    // to stop here because cleanup_old_images does not refuse such a value itself.
    if (days < 1) {
        return Reply::success(cleanup_result_json(0, true));
    }
    auto removed = cleanup_old_images(state, days, std::chrono::system_clock::now());
    if (!removed) {
        return Reply::error_text(removed.error());
    }
    return Reply::success(cleanup_result_json(*removed, false));
}

Reply paste_new_command(const CommandContext& context) {
    AppState& state = state_of(context);
    if (auto refused = gate_refusal(state)) {
        return *refused;
    }
    Platform* platform = context.platform;
    // A picture wins over text when the clipboard offers both. Once there is one, its result is
    // final: if it is refused or cannot be encoded, that error is returned and the text is not
    // tried.
    if (std::optional<RgbaImage> image = clipboard_picture(platform)) {
        return answer_item(paste_picture(state, std::move(*image)));
    }
    // Stays empty when there is no platform or no way to read text, and then ends in the same
    // answer as an empty clipboard.
    std::optional<std::string> text;
    if (platform != nullptr && platform->read_clipboard_text) {
        text = platform->read_clipboard_text();
    }
    // Text that is not UTF-8 is no text a page could show.
    if (!text || !is_valid_utf8(*text)) {
        return Reply::error_text(kNothingToPaste);
    }
    return answer_item(paste_text(state, *text));
}

Reply paste_image_command(const CommandContext& context) {
    AppState& state = state_of(context);
    if (auto refused = gate_refusal(state)) {
        return *refused;
    }
    // Unlike paste_new_command, this one never falls back to text; a clipboard without a usable
    // picture is an error.
    std::optional<RgbaImage> image = clipboard_picture(context.platform);
    if (!image) {
        return Reply::error_text(kNoPictureToPaste);
    }
    return answer_item(paste_picture(state, std::move(*image)));
}

}  // namespace tekamo
