/*
 * Runs a session driven by JSON lines. run_session reads a line, handle_line turns it into a
 * Reply, and the reply is written before the next line is read. A line with "@" goes through the
 * driver table to a handler that changes or reports the in-memory desktop; another object becomes
 * a Request that the dispatcher answers. Handlers that set desktop fields directly check their
 * input first and then hold the desktop's mutex. LineWriter has a mutex of its own, so lines from
 * other threads can fall between answers but not inside one.
 */
#include "platform/headless/json_lines.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <set>
#include <string>
#include <thread>

#include "common/base64.h"
#include "common/text.h"
#include "ipc/json_input.h"
#include "platform/headless/headless_platform.h"

namespace tekamo {

namespace {

using nlohmann::json;

Reply sleep_op(const json& line, HeadlessSession& /*session*/) {
    const auto ms = line.find("ms");
    // The parser stores a JSON integer without a minus sign as unsigned, so -1, 1.5 and "5" are
    // refused here. 4294967295 passes and 4294967296 does not.
    if (ms == line.end() || !ms->is_number_unsigned() ||
        ms->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        return Reply::error_text("\"ms\" must be an integer 0..4294967295");
    }
    // Sleeps on the thread that reads the lines, so the next line waits. No lock is held, and
    // other threads can still write events meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms->get<std::uint64_t>()));
    return Reply::success();
}

// Never returns null: without a desktop it throws, and run_session turns that into an "internal
// failure" answer. A direct caller of handle_line gets the exception itself.
HeadlessDesktop* require_desktop(HeadlessSession& session) {
    if (session.desktop == nullptr) {
        throw std::runtime_error("this session has no desktop");
    }
    return session.desktop;
}

Reply clipboard_text_op(const json& line, HeadlessSession& session) {
    const auto text = line.find("text");
    if (text == line.end() || !text->is_string() ||
        !is_valid_utf8(text->get_ref<const std::string&>())) {
        return Reply::error_text("\"text\" must be a UTF-8 text");
    }
    HeadlessDesktop* desktop = require_desktop(session);
    std::lock_guard lock(desktop->mutex);
    desktop->clipboard_text = text->get<std::string>();
    // A new text replaces the whole clipboard: an earlier picture or sensitive mark must not
    // outlive it.
    desktop->clipboard_image.reset();
    desktop->clipboard_sensitive = false;
    return Reply::success();
}

// A driver may hand over a large picture, but not one that would take the session's memory.
constexpr std::uint64_t kMaxDriverPictureBytes = std::uint64_t{256} << 20;

// Decodes in libpng's two steps: the first reads only the header, so the size can be checked
// before the pixel buffer is allocated.
std::expected<RgbaImage, std::string> rgba_from_png(const std::vector<std::uint8_t>& png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
        return std::unexpected(std::string("not a readable PNG: ") + image.message);
    }
    // Set after the header is read, because that step fills in the file's own format. It makes
    // libpng convert each kind of PNG to four 8-bit channels, and PNG_IMAGE_SIZE below counts with
    // it.
    image.format = PNG_FORMAT_RGBA;
    // Widening the width first makes the product 64-bit. 8192 x 8192 x 4 is exactly 268435456
    // bytes and is accepted; one more row is refused.
    if (std::uint64_t{image.width} * image.height * 4 > kMaxDriverPictureBytes) {
        // Needed on this path only: libpng releases its state itself when the first step fails and
        // when the finishing step ends, whether or not that succeeds.
        png_image_free(&image);
        return std::unexpected(std::string("the picture is too large for the driver"));
    }
    RgbaImage out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    // Row stride 0 means tightly packed rows, top row first, which is the layout the buffer was
    // sized for.
    if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) {
        return std::unexpected(std::string("not a readable PNG: ") + image.message);
    }
    return out;
}

// The clipboard then holds the picture, and the text when one is given.
Reply clipboard_image_op(const json& line, HeadlessSession& session) {
    const auto encoded = line.find("png_base64");
    if (encoded == line.end() || !encoded->is_string()) {
        return Reply::error_text("\"png_base64\" must be the Base64 of a PNG file");
    }
    const auto text = line.find("text");
    if (text != line.end() &&
        (!text->is_string() || !is_valid_utf8(text->get_ref<const std::string&>()))) {
        return Reply::error_text("\"text\" must be a UTF-8 text");
    }
    auto png = base64_decode(encoded->get_ref<const std::string&>());
    if (!png) {
        return Reply::error_text("\"png_base64\" is not Base64: " +
                                 describe_base64_error(png.error()));
    }
    auto image = rgba_from_png(*png);
    if (!image) {
        return Reply::error_text(image.error());
    }
    // Reached only once the text, the Base64 and the picture have all proved good, so a refused
    // line leaves the clipboard as it was.
    HeadlessDesktop* desktop = require_desktop(session);
    std::lock_guard lock(desktop->mutex);
    desktop->clipboard_image = std::move(*image);
    desktop->clipboard_text =
        text != line.end() ? std::optional(text->get<std::string>()) : std::nullopt;
    desktop->clipboard_sensitive = false;
    return Reply::success();
}

// Queues the answer for one later folder picker. "path" must be present: null queues a cancel,
// while a missing key is an error, so a misspelt key does not pass as a cancel.
Reply pick_folder_op(const json& line, HeadlessSession& session) {
    const auto path = line.find("path");
    if (path == line.end() || !(path->is_null() || path->is_string())) {
        return Reply::error_text("\"path\" must be a text or null");
    }
    HeadlessDesktop* desktop = require_desktop(session);
    std::lock_guard lock(desktop->mutex);
    desktop->folder_answers.push_back(path->is_null() ? std::nullopt
                                                      : std::optional(path->get<std::string>()));
    return Reply::success();
}

Reply windows_op(const json& /*line*/, HeadlessSession& session) {
    return Reply::success(require_desktop(session)->windows_json());
}

// The text under `key`, or nothing when it is missing or not UTF-8 text.
std::optional<std::string> text_field(const json& line, std::string_view key) {
    const auto found = line.find(key);
    if (found == line.end() || !found->is_string() ||
        !is_valid_utf8(found->get_ref<const std::string&>())) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

Reply hotkey_op(const json& line, HeadlessSession& session) {
    const auto accelerator = text_field(line, "accelerator");
    if (!accelerator) {
        return Reply::error_text("\"accelerator\" must be a text");
    }
    // A false result means no such hotkey is held, and the driver gets an error instead of a
    // silent success.
    if (!press_hotkey(*require_desktop(session), *accelerator)) {
        return Reply::error_text("no hotkey is registered for " + *accelerator);
    }
    return Reply::success();
}

Reply tray_op(const json& line, HeadlessSession& session) {
    const auto item = text_field(line, "item");
    if (!item) {
        return Reply::error_text("\"item\" must be a text");
    }
    if (!choose_tray_item(*require_desktop(session), *item)) {
        return Reply::error_text("the tray has no item " + *item);
    }
    return Reply::success();
}

// The combinations other programs hold from now on (replacing the earlier list).
Reply hotkeys_taken_op(const json& line, HeadlessSession& session) {
    const auto list = line.find("accelerators");
    if (list == line.end() || !list->is_array() ||
        !std::all_of(list->begin(), list->end(), [](const json& entry) {
            return entry.is_string() && is_valid_utf8(entry.get_ref<const std::string&>());
        })) {
        return Reply::error_text("\"accelerators\" must be an array of texts");
    }
    HeadlessDesktop* desktop = require_desktop(session);
    std::lock_guard lock(desktop->mutex);
    // Duplicates collapse in the set, and an empty array frees every combination. Hotkeys already
    // held in the desktop are not touched.
    desktop->taken_hotkeys = list->get<std::set<std::string>>();
    return Reply::success();
}

// Start at login as another program (or the user) has set it.
Reply system_autostart_op(const json& line, HeadlessSession& session) {
    const auto enabled = line.find("enabled");
    if (enabled == line.end() || !enabled->is_boolean()) {
        return Reply::error_text("\"enabled\" must be true or false");
    }
    HeadlessDesktop* desktop = require_desktop(session);
    std::lock_guard lock(desktop->mutex);
    // Changes the stored state only; a failure text set in autostart_failure stays in force.
    desktop->autostart = enabled->get<bool>();
    return Reply::success();
}

// Maps each "@" name to its handler. An operation without a row here is answered as unknown.
constexpr std::array kDriverOps{
    DriverOp{"sleep", sleep_op},
    DriverOp{"clipboard-text", clipboard_text_op},
    DriverOp{"clipboard-image", clipboard_image_op},
    DriverOp{"pick-folder", pick_folder_op},
    DriverOp{"windows", windows_op},
    DriverOp{"hotkey", hotkey_op},
    DriverOp{"tray", tray_op},
    DriverOp{"hotkeys-taken", hotkeys_taken_op},
    DriverOp{"system-autostart", system_autostart_op},
};

Reply run_driver_op(const json& line, HeadlessSession& session) {
    // Indexing a const object requires the key to exist; handle_line has checked that before
    // calling.
    const json& op = line["@"];
    if (!op.is_string()) {
        return Reply::error_text("\"@\" must name a driver operation");
    }
    const auto& name = op.get_ref<const std::string&>();
    for (const DriverOp& row : driver_ops()) {
        if (row.name == name) {
            return row.run(line, session);
        }
    }
    return Reply::error_text("unknown driver operation: " + name);
}

Reply run_command_line(const json& line, HeadlessSession& session) {
    const auto command = line.find("cmd");
    if (command == line.end() || !command->is_string()) {
        return Reply::error_text("the line has no \"cmd\" text");
    }
    Request request;
    request.command = command->get<std::string>();
    if (const auto window = line.find("window"); window != line.end()) {
        // Unlike "args", a null "window" is refused. Leaving the key out keeps the Request's
        // default window.
        if (!window->is_string()) {
            return Reply::error_text("\"window\" must be a window label");
        }
        request.window = window->get<std::string>();
    }
    // A payload that is not an object reaches the command as sent: each key it reads is missing.
    if (const auto args = line.find("args"); args != line.end() && !args->is_null()) {
        request.args = *args;
    }
    return invoke_and_wait(session.dispatcher, std::move(request));
}

}  // namespace

void LineWriter::write(const nlohmann::ordered_json& line) {
    // Replacing stray bytes keeps a writer that is called from anywhere from ever throwing.
    std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
    // The newline joins the text before the single write under the lock, so two threads cannot
    // split each other's lines.
    text.push_back('\n');
    std::lock_guard lock(mutex_);
    if (failed_) {
        return;
    }
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    out_.flush();
    // Checked after the flush, since a buffered stream may report a lost reader only then. Once
    // true it stays true, because write returns early from then on.
    failed_ = !out_.good();
}

bool LineWriter::failed() {
    std::lock_guard lock(mutex_);
    return failed_;
}

nlohmann::ordered_json event_line(std::string_view name, nlohmann::ordered_json payload) {
    nlohmann::ordered_json line;
    line["event"] = name;
    line["payload"] = std::move(payload);
    return line;
}

// The ordered object keeps "platform" first and the fields in their given order: op "x" with
// {"a":1} gives {"platform":"x","a":1}. A field itself called "platform" would replace the op.
nlohmann::ordered_json platform_line(std::string_view op, const nlohmann::ordered_json& fields) {
    nlohmann::ordered_json line;
    line["platform"] = op;
    for (const auto& [key, value] : fields.items()) {
        line[key] = value;
    }
    return line;
}

std::span<const DriverOp> driver_ops() {
    // The table has static storage, so the span stays valid for the whole run.
    return kDriverOps;
}

Reply handle_line(HeadlessSession& session, std::string_view line) {
    auto read = parse_json_input(line);
    if (!read) {
        return Reply::error_text("the line is " + read.error());
    }
    const json parsed = std::move(*read);
    if (!parsed.is_object()) {
        return Reply::error_text("the line is not a JSON object");
    }
    // "@" is tested first, so a line with both "@" and "cmd" is a driver line and its "cmd" is
    // ignored.
    if (parsed.contains("@")) {
        return run_driver_op(parsed, session);
    }
    return run_command_line(parsed, session);
}

void run_session(HeadlessSession& session, std::istream& in) {
    std::string line;
    // The output is tested before reading, so no further input is taken once it has failed. Blank
    // lines are not skipped; they get an answer too.
    while (!session.output.failed() && std::getline(in, line)) {
        Reply reply;
        // An exception costs only its own line: it becomes that line's answer and the loop goes
        // on, keeping one answer per input line.
        try {
            reply = handle_line(session, line);
        } catch (const std::exception& error) {
            reply = Reply::error_text(std::string("internal failure: ") + error.what());
        }
        session.output.write(reply_envelope(reply));
    }
}

}  // namespace tekamo
