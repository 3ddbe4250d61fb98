/*
 * Sets the translucency of windows and pins the main window. Every opacity change here goes
 * through `set_window_alpha`, which raises low percentages to the minimum before the desktop sees
 * them. The pin command works on a copy of the settings: it changes the window first, then stores
 * the copy and answers with it.
 */
#include "shell/opacity.h"

#include <algorithm>

#include "shell/windows.h"
#include "store/app_error.h"
#include "store/app_state.h"
#include "store/settings_commands.h"

namespace tekamo {

namespace {

// Pins or unpins "main" when it exists; an unpinned main window is never left translucent.
PlatformResult pin_main_window(Platform* platform, bool enabled) {
    const std::string main(kMainLabel);
    if (platform == nullptr || !platform->window_exists(main)) {
        return {};
    }
    if (auto pinned = platform->set_always_on_top(main, enabled); !pinned) {
        return pinned;
    }
    // A failed reset is ignored, because the unpinning itself has already succeeded.
    if (!enabled) {
        (void)set_window_alpha(platform, main, 100);
    }
    return {};
}

}  // namespace

int effective_opacity_percent(int percent) {
    // 20 becomes 35, 60 stays 60 and 120 becomes 100.
    return percent >= 100 ? 100 : std::max(percent, kMinimumOpacityPercent);
}

std::uint8_t window_alpha_byte(int percent) {
    const int clamped = std::clamp(percent, kMinimumOpacityPercent, 100);
    // 50 gives 12750 / 100 = 127. The clamp keeps the result between 89 and 255, so it fits the
    // byte.
    return static_cast<std::uint8_t>(clamped * 255 / 100);
}

PlatformResult set_window_alpha(Platform* platform, const std::string& label, int percent) {
    if (platform == nullptr) {
        return std::unexpected("window not found: " + label);
    }
    return platform->set_window_alpha(label, effective_opacity_percent(percent));
}

Reply set_window_opacity_command(const CommandContext& context) {
    const std::string window(context.window);
    const std::uint8_t percent = context.args.byte("alphaPct");
    if (auto applied = set_window_alpha(context.platform, window, percent); !applied) {
        return Reply::error_text(applied.error());
    }
    return Reply::success();
}

Reply set_main_always_on_top_command(const CommandContext& context) {
    const bool enabled = context.args.flag("enabled");
    AppState& state = state_of(context);
    if (auto passed = check_app_state(state); !passed) {
        return Reply::error_text(app_error_text(passed.error()));
    }
    Settings settings = settings_snapshot(state);
    settings.always_on_top = enabled;
    // Comes before the store, so a refusal by the desktop leaves the stored settings as they were.
    // With no main window this step succeeds and the choice is still stored.
    if (auto pinned = pin_main_window(context.platform, enabled); !pinned) {
        return Reply::error_text(pinned.error());
    }
    if (auto committed = commit_settings(state, context.platform, settings); !committed) {
        return Reply::error_text(committed.error());
    }
    return Reply::success(serialize_settings(settings));
}

}  // namespace tekamo
