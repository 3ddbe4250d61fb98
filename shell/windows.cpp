/*
 * Brings the main and quick windows forward and answers the desktop's window events.
 * on_window_event sorts an event by label: sticky notes only report that they are gone, while
 * "main" gets its opacity updated on focus changes and its close request turned into hiding,
 * minimizing or exit. Calls on the two windows go through platform_with_window or follow an event
 * of the window itself. The handlers fetch the registered state and platform anew each time,
 * because either can still be null.
 */
#include "shell/windows.h"

#include <algorithm>
#include <optional>

#include "ipc/events.h"
#include "shell/opacity.h"
#include "store/app_error.h"
#include "store/app_state.h"

namespace tekamo {

namespace {

constexpr std::string_view kStickyPrefix = "sticky-";

// `platform` when it has a window with `label`; a missing window is never an error here.
Platform* platform_with_window(Platform* platform, std::string_view label) {
    if (platform == nullptr || !platform->window_exists(std::string(label))) {
        return nullptr;
    }
    return platform;
}

void on_main_focus_changed(bool focused) {
    AppState* state = registered_app_state();
    Platform* platform = current_platform();
    // Before the start-up registered the state the settings are the defaults: opaque.
    const Settings settings = state != nullptr ? settings_snapshot(*state) : Settings{};
    // Only the opacity needs the window to exist; the event below is sent either way.
    if (platform_with_window(platform, kMainLabel) != nullptr) {
        (void)set_window_alpha(platform, std::string(kMainLabel),
                               main_window_opacity(settings, focused));
    }
    emit_event(platform, kMainFocusChanged, focused);
}

CloseDecision on_main_close_requested() {
    Platform* platform = current_platform();
    if (platform == nullptr) {
        return CloseDecision::allow;
    }
    AppState* state = registered_app_state();
    // Before the start-up there is no tray to come back from, so a close ends the program.
    if (state != nullptr && settings_snapshot(*state).close_to_tray) {
        // Hidden with no tray icon to come back from, the window would be lost to the user
        // while the program goes on running: then it goes to the taskbar instead.
        if (platform->tray_shown()) {
            (void)platform->hide_window(std::string(kMainLabel));
        } else {
            (void)platform->minimize_window(std::string(kMainLabel));
        }
        // Preventing the close keeps the window in existence, which show_main_window relies on to
        // bring it back.
        return CloseDecision::prevent;
    }
    platform->exit(0);
    return CloseDecision::allow;
}

}  // namespace

void apply_native_color_scheme_setting(Platform& platform, const std::string& theme) {
    if (!platform.set_native_color_scheme) {
        return;
    }
    // Left empty for "system" and any other text, so the platform is told neither dark nor light.
    std::optional<bool> dark;
    if (theme == "dark" || theme == "light") {
        dark = theme == "dark";
    }
    platform.set_native_color_scheme(dark);
}

std::string page_boot_script(const Settings& settings) {
    const nlohmann::ordered_json boot{{"theme", settings.theme}, {"language", settings.language}};
    // Theme "dark" and language "en" give window.__TEKAMO_BOOT__ =
    // {"theme":"dark","language":"en"}; and a line end. The replace handler matters because the
    // default one throws on invalid UTF-8, while this one puts U+FFFD in its place.
    return "window.__TEKAMO_BOOT__ = " +
           boot.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + ";\n";
}

void publish_page_boot(Platform& platform, const Settings& settings) {
    if (platform.set_page_boot_script) {
        platform.set_page_boot_script(page_boot_script(settings));
    }
}

void show_main_window(Platform* desktop) {
    Platform* platform = platform_with_window(desktop, kMainLabel);
    if (platform == nullptr) {
        return;
    }
    const std::string label(kMainLabel);
    (void)platform->show_window(label);
    (void)platform->unminimize_window(label);
    (void)platform->focus_window(label);
}

void show_quick_window(Platform* desktop) {
    Platform* platform = platform_with_window(desktop, kQuickLabel);
    if (platform == nullptr) {
        return;
    }
    const std::string label(kQuickLabel);
    (void)platform->show_window(label);
    (void)platform->focus_window(label);
    // Sent after the show and focus calls, whatever they answered.
    emit_event(platform, kQuickShown);
}

int main_window_opacity(const Settings& settings, bool focused) {
    if (settings.blur_translucent && settings.always_on_top && !focused) {
        // All three conditions must hold, otherwise the window is opaque. A stored 30 becomes 50,
        // 75 stays 75 and 100 becomes 98; the clamp comes before the narrowing to int, so the cast
        // cannot lose anything.
        return static_cast<int>(std::clamp<std::int64_t>(settings.blur_opacity, 50, 98));
    }
    return 100;
}

CloseDecision on_window_event(const std::string& label, WindowEventKind kind) {
    if (label.starts_with(kStickyPrefix)) {
        // A close request changes nothing yet; the set of open notes differs only once the window
        // is destroyed, so that is when the pages are told.
        if (kind == WindowEventKind::destroyed) {
            emit_event(kStickiesChanged);
        }
        return CloseDecision::allow;
    }
    if (label != kMainLabel) {
        return CloseDecision::allow;
    }
    switch (kind) {
        case WindowEventKind::focused:
        case WindowEventKind::blurred:
            on_main_focus_changed(kind == WindowEventKind::focused);
            return CloseDecision::allow;
        case WindowEventKind::close_requested:
            return on_main_close_requested();
        case WindowEventKind::destroyed:
            break;
    }
    return CloseDecision::allow;
}

void on_second_instance(const std::vector<std::string>& /*arguments*/,
                        const std::string& /*working_folder*/) {
    show_main_window(current_platform());
}

Reply open_quick_command(const CommandContext& context) {
    // While the data is locked or being moved the command answers with an error and the window
    // stays as it was.
    if (auto passed = check_app_state(state_of(context)); !passed) {
        return Reply::error_text(app_error_text(passed.error()));
    }
    show_quick_window(context.platform);
    return Reply::success();
}

Reply hide_quick_command(const CommandContext& context) {
    // Hiding has no state check, so it also works while locked, and an absent window still counts
    // as success.
    if (Platform* platform = platform_with_window(context.platform, kQuickLabel)) {
        (void)platform->hide_window(std::string(kQuickLabel));
    }
    return Reply::success();
}

}  // namespace tekamo
