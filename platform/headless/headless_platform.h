#pragma once
// The platform for tests and tekamo-headless: an in-memory desktop that records what it is
// asked. Every request is written as a {"platform":OP,...} line, every event as an event line.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/headless/json_lines.h"
#include "platform/platform.h"

namespace tekamo {

struct HeadlessWindow {
    WindowSpec spec;
    bool visible = true;
    bool minimized = false;
    bool focused = false;
    bool always_on_top = false;
    int alpha_percent = 100;
    PhysicalPosition position;
    PhysicalSize inner;
    double scale = 1.0;
};

// The state behind the headless platform, shared with the "@" driver lines.
struct HeadlessDesktop {
    std::mutex mutex;
    std::map<std::string, HeadlessWindow> windows;
    std::optional<std::string> clipboard_text;
    std::optional<RgbaImage> clipboard_image;
    bool clipboard_sensitive = false;
    // Every path or URL handed to the opener, in order.
    std::vector<std::string> opened;
    // Answers of the next folder pickers, in order; nullopt cancels. Empty queue: cancel.
    std::deque<std::optional<std::string>> folder_answers;
    bool autostart = false;
    std::optional<int> exit_code;
    // The shell's window-event hook, called for window events the desktop produces itself.
    WindowEventHook window_event_hook;

    nlohmann::ordered_json windows_json();
};

// A platform writing its lines to `output`, with the two configured windows "main" (visible)
// and "quick" (hidden) already created.
std::shared_ptr<Platform> make_headless_platform(std::shared_ptr<HeadlessDesktop> desktop,
                                                 LineWriter& output);

}  // namespace tekamo
