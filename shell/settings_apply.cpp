/*
 * Takes a whole settings record from a page, compares it with the cached one and acts on the
 * differences before storing it. Start at login and the hotkeys come first, because either can end
 * the command with an error; window look, colour scheme and page data follow. The commit comes
 * after them, and the tray is relabelled only once it has succeeded.
 */
#include "shell/settings_apply.h"

#include <expected>
#include <string>

#include "platform/platform.h"
#include "shell/hotkeys.h"
#include "shell/opacity.h"
#include "shell/tray.h"
#include "shell/windows.h"
#include "store/app_error.h"
#include "store/app_state.h"
#include "store/data_dir.h"
#include "store/settings_commands.h"

namespace tekamo {

namespace {

// Switches start at login when the system differs from what is asked; a failed query counts
// as off.
std::expected<void, std::string> apply_autostart(Platform& platform, bool enabled) {
    // Refuses switching off as well as on. The command calls this only when the setting differs,
    // so a portable copy can still save its other settings.
    if (detect_portable_dir()) {
        // A portable copy leaves the user's session alone.
        return std::unexpected(std::string(kPortableAutostartRefused));
    }
    // After a failed query, asking for off changes nothing and succeeds, while asking for on still
    // tries the switch.
    const auto system = platform.autostart_enabled();
    const bool system_on = system.has_value() && *system;
    if (system_on == enabled) {
        return {};
    }
    if (auto switched = platform.set_autostart(enabled); !switched) {
        return std::unexpected(std::string(kAutostartSwitchFailed) + switched.error());
    }
    return {};
}

void apply_main_window_look(Platform& platform, const Settings& old_settings,
                            const Settings& new_settings) {
    const std::string main(kMainLabel);
    if (!platform.window_exists(main)) {
        return;
    }
    // The result is ignored, so a window that cannot be pinned does not keep the settings from
    // being stored.
    if (new_settings.always_on_top != old_settings.always_on_top) {
        (void)platform.set_always_on_top(main, new_settings.always_on_top);
    }
    // Also when nothing changed: a main window left translucent is made opaque again.
    if (!new_settings.always_on_top || !new_settings.blur_translucent) {
        (void)set_window_alpha(&platform, main, 100);
    }
}

}  // namespace

Reply update_settings_command(const CommandContext& context) {
    Settings settings = read_settings_arg(context, "cfg");
    AppState& state = state_of(context);
    if (auto passed = check_app_state(state); !passed) {
        return Reply::error_text(app_error_text(passed.error()));
    }
    // Before the comparisons below, so that they see the same values that are stored and answered.
    normalize_settings(settings);
    // Taken before the commit; it is the reference for each "has this changed" test and for the
    // tray labels.
    const Settings old_settings = settings_snapshot(state);
    Platform* platform = context.platform;
    if (platform == nullptr) {
        return Reply::error_text("no desktop");
    }
    // Compared with the stored setting here and with the system inside `apply_autostart`, so the
    // switch happens only when both differ from the request.
    if (settings.autostart != old_settings.autostart) {
        if (auto applied = apply_autostart(*platform, settings.autostart); !applied) {
            return Reply::error_text(applied.error());
        }
    }
    if (settings.hotkey_enabled != old_settings.hotkey_enabled) {
        if (auto applied = apply_hotkeys(platform, settings.hotkey_enabled); !applied) {
            return Reply::error_text(applied.error());
        }
    }
    apply_main_window_look(*platform, old_settings, settings);
    if (settings.theme != old_settings.theme) {
        apply_native_color_scheme_setting(*platform, settings.theme);
    }
    if (settings.theme != old_settings.theme || settings.language != old_settings.language) {
        publish_page_boot(*platform, settings);
    }
    if (auto committed = commit_settings(state, platform, settings); !committed) {
        return Reply::error_text(committed.error());
    }
    relabel_tray(old_settings, settings);
    return Reply::success(serialize_settings(settings));
}

}  // namespace tekamo
