#pragma once
// The platform for tests and tekamo-headless: an in-memory desktop that records what it is
// asked. Every request is written as a {"platform":OP,...} line, every event as an event line.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/data_protection.h"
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
    // Start at login as the system has it; with a failure text every query and switch fails.
    bool autostart = false;
    std::optional<std::string> autostart_failure;
    // Global hotkeys held now, combinations another program holds, and the reason when the
    // session has no global hotkeys at all.
    std::map<std::string, std::function<void()>> hotkeys;
    std::set<std::string> taken_hotkeys;
    std::optional<std::string> hotkeys_unavailable;
    // The tray once built, and whether the session shows tray icons.
    std::optional<TraySpec> tray;
    std::function<void(const std::string& id)> tray_handler;
    bool tray_shown = true;
    std::optional<int> exit_code;
    // Data protection: what the environment chose at start (headless_data_protector), or a
    // test's own fake; read at each call.
    DataProtector protector;
    // The shell's window-event hook, called for window events the desktop produces itself.
    WindowEventHook window_event_hook;

    nlohmann::ordered_json windows_json();
};

// Acts as the user: presses a held hotkey, or chooses an item of the tray's menu. False when
// there is no such hotkey or item.
bool press_hotkey(HeadlessDesktop& desktop, const std::string& accelerator);
bool choose_tray_item(HeadlessDesktop& desktop, const std::string& id);

// The driver's data protection, chosen by TEKAMO_DATA_PROTECTION so that a test never reaches
// the keyring of the user who runs it: "secret-service" uses the real layer (the session's
// Secret Service), "memory" a key held by this process only; unset or anything else protects
// nothing.
DataProtector headless_data_protector();

// A platform writing its lines to `output`, with `start_windows` (the application's "main" and
// "quick") already created.
std::shared_ptr<Platform> make_headless_platform(std::shared_ptr<HeadlessDesktop> desktop,
                                                 LineWriter& output,
                                                 std::span<const WindowSpec> start_windows);

}  // namespace tekamo
