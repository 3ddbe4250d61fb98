#pragma once
// The seam between the backend and the desktop: windows, events, dialogs, clipboard, opener,
// start at login, hotkeys, tray and exit. One record of functions, installed once per process;
// the GTK build and the headless driver each fill it in.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "imaging/rgba_image.h"

namespace tekamo {

using PlatformResult = std::expected<void, std::string>;

enum class DialogLevel { info, warning, error };

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct PhysicalRect {
    PhysicalPosition origin;
    PhysicalSize size;
};

// What a new window looks like; sizes and positions in logical pixels.
struct WindowSpec {
    std::string label;
    std::string url;  // page of the application, e.g. "sticky.html?id=5"
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> x;
    std::optional<double> y;
    bool resizable = true;
    bool decorations = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool shadow = true;
    bool visible = true;
    bool transparent = false;
    bool center = false;
    // The page's background in its default theme, shown until the page's first frame.
    std::uint32_t backdrop_rgb = 0x0f1218;
    bool dark_title_bar = false;
};

// Window events the desktop reports to the shell's window-event hook.
enum class WindowEventKind { destroyed, focused, blurred, close_requested };

// What the hook decides about a close request (other events ignore it).
enum class CloseDecision { allow, prevent };

using WindowEventHook =
    std::function<CloseDecision(const std::string& label, WindowEventKind kind)>;

struct TrayMenuItem {
    std::string id;
    std::string text;
};

// The tray icon: the program's own icon, a tooltip and a menu of plain items.
struct TraySpec {
    std::string id;
    std::string tooltip;
    std::vector<TrayMenuItem> items;
    // The item that the icon's own activation chooses (a middle click on an indicator).
    std::string activate_item;
};

// The classic script a page loads before its first paint: the user's theme and language.
inline constexpr std::string_view kPageBootAsset = "/boot-settings.js";

struct Platform {
    // Broadcast to every live window; may be called from any thread.
    std::function<PlatformResult(std::string_view name, const nlohmann::ordered_json& payload)>
        emit;

    // Windows, by label.
    std::function<std::vector<std::string>()> window_labels;
    std::function<bool(const std::string& label)> window_exists;
    std::function<PlatformResult(const WindowSpec& spec)> create_window;
    std::function<PlatformResult(const std::string& label)> show_window;
    std::function<PlatformResult(const std::string& label)> hide_window;
    std::function<PlatformResult(const std::string& label)> unminimize_window;
    std::function<PlatformResult(const std::string& label)> focus_window;
    std::function<PlatformResult(const std::string& label)> minimize_window;
    std::function<PlatformResult(const std::string& label)> close_window;
    std::function<PlatformResult(const std::string& label, bool on_top)> set_always_on_top;
    // 0..100, 100 fully opaque.
    std::function<PlatformResult(const std::string& label, int percent)> set_window_alpha;
    // The colour scheme of the program's native parts that pages open (a drop-down list's
    // pop-up): dark, light, or empty for the desktop's own choice. May be left unset.
    std::function<void(std::optional<bool> dark)> set_native_color_scheme;
    // The script a page runs before its first paint (kPageBootAsset), holding what the page
    // must know by then. Requests for it wait until the first one is given. May be left unset.
    std::function<void(std::string script)> set_page_boot_script;
    std::function<std::optional<PhysicalPosition>(const std::string& label)> outer_position;
    std::function<std::optional<PhysicalSize>(const std::string& label)> outer_size;
    std::function<std::optional<PhysicalSize>(const std::string& label)> inner_size;
    std::function<std::optional<double>(const std::string& label)> scale_factor;
    // The work area (the monitor less the desktop's panels) of the monitor showing the window;
    // may be left empty by a desktop that has no screen.
    std::function<std::optional<PhysicalRect>(const std::string& label)> work_area;
    std::function<PlatformResult(const std::string& label, double width, double height)>
        set_inner_size;

    // Dialogs: a message waits until the user closes it; the picker answers nothing on cancel.
    std::function<void(const std::string& title, const std::string& text, DialogLevel level)>
        message_dialog;
    std::function<std::optional<std::string>(const std::string& title)> pick_folder;

    // Clipboard; a sensitive text is marked so clipboard histories skip it.
    std::function<PlatformResult(const std::string& text, bool sensitive)> write_clipboard_text;
    std::function<std::optional<std::string>()> read_clipboard_text;
    std::function<PlatformResult(const RgbaImage& image)> write_clipboard_image;
    std::function<std::optional<RgbaImage>()> read_clipboard_image;
    std::function<PlatformResult()> clear_clipboard;

    // Data protection bound to the current user (the remembered vault key, the drive tokens):
    // the protected bytes are useless to another user or machine. Protecting fails when the
    // desktop offers no place for the user's wrapping key; nothing is then remembered.
    std::function<std::expected<std::vector<std::uint8_t>, std::string>(
        std::span<const std::uint8_t> plain)>
        protect_data;
    std::function<std::expected<std::vector<std::uint8_t>, std::string>(
        std::span<const std::uint8_t> sealed)>
        unprotect_data;

    // Opens a URL or a path with the desktop's handler; never through a shell.
    std::function<PlatformResult(const std::string& target)> open_with_system;

    // Start at login: whether the user's session starts the program when they log in.
    std::function<std::expected<bool, std::string>()> autostart_enabled;
    std::function<PlatformResult(bool enabled)> set_autostart;

    // Global hotkeys: `accelerator` like "Ctrl+Alt+N"; the handler runs on the event-loop
    // thread at each press. Registering fails with the desktop's reason when another program
    // holds the combination; unregistering one that is not registered fails too.
    std::function<PlatformResult(const std::string& accelerator, std::function<void()> handler)>
        register_hotkey;
    std::function<PlatformResult(const std::string& accelerator)> unregister_hotkey;
    // Fails with the reason when this session has no system-wide key grabs at all (Wayland).
    std::function<PlatformResult()> hotkeys_available;

    // The tray icon, built once; the handler gets the chosen item's id.
    std::function<PlatformResult(const TraySpec& spec,
                                 std::function<void(const std::string& id)> handler)>
        build_tray;
    // New texts for the built tray: its tooltip and, by id, its items' labels. May be left
    // unset.
    std::function<PlatformResult(const TraySpec& spec)> relabel_tray;
    // Whether the session shows tray icons at all (a StatusNotifier host or a system tray);
    // without one a window hidden to the tray could not be found again.
    std::function<bool()> tray_shown;

    // Runs `task` on the event-loop thread (at once when already there).
    std::function<void(std::function<void()> task)> run_on_main;
    // Ends the event loop; the exit hook then runs once.
    std::function<void(int code)> exit;
};

// The application handle: set once (a second install keeps the first); nullptr before.
bool install_platform(std::shared_ptr<Platform> platform);
Platform* current_platform();

// Emits through the installed platform; a failure or a missing platform is ignored.
void emit_event(std::string_view name, const nlohmann::ordered_json& payload = nullptr);
// Emits through `platform`; a failure or a missing platform is ignored.
void emit_event(Platform* platform, std::string_view name,
                const nlohmann::ordered_json& payload = nullptr);

}  // namespace tekamo
