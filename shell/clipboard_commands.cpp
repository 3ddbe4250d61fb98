/*
 * Serves two page commands along much the same path: read the arguments, refuse unless the
 * application state passes its check, make sure the desktop offers the function, call it, and turn
 * a failure into an error reply. Copying ends by arming a timed clear for sensitive text; opening
 * checks the URL before the desktop is reached.
 */
#include "shell/clipboard_commands.h"

#include <string>

#include "common/url.h"
#include "platform/clipboard_guard.h"
#include "platform/platform.h"
#include "store/app_error.h"
#include "store/app_state.h"

namespace tekamo {

namespace {

constexpr std::string_view kNoDesktop = "the desktop is not available";

}  // namespace

Reply copy_text_command(const CommandContext& context) {
    const std::string text = context.args.text("text");
    const bool sensitive = context.args.flag("sensitive");
    AppState& state = state_of(context);
    if (auto passed = check_app_state(state); !passed) {
        return Reply::error_text(app_error_text(passed.error()));
    }
    Platform* platform = context.platform;
    if (platform == nullptr || !platform->write_clipboard_text) {
        return Reply::error_text(kNoDesktop);
    }
    if (auto written = platform->write_clipboard_text(text, sensitive); !written) {
        return Reply::error_text(written.error());
    }
    const std::int64_t delay = settings_snapshot(state).clipboard_clear_secs;
    // Reached only after a successful write. The test for a positive delay also guards the cast:
    // -1 would become 4294967295 seconds.
    if (sensitive && delay > 0) {
        arm_clipboard_clear(text, static_cast<std::uint32_t>(delay));
    }
    return Reply::success();
}

Reply open_url_command(const CommandContext& context) {
    const std::string url = context.args.text("url");
    if (auto passed = check_app_state(state_of(context)); !passed) {
        return Reply::error_text(app_error_text(passed.error()));
    }
    const auto checked = validate_url(url);
    if (!checked) {
        return Reply::error_text(checked.error());
    }
    Platform* platform = context.platform;
    if (platform == nullptr || !platform->open_with_system) {
        return Reply::error_text(kNoDesktop);
    }
    // Passes on the string that validate_url returned, not the page's own text.
    if (auto opened = platform->open_with_system(*checked); !opened) {
        return Reply::error_text(opened.error());
    }
    return Reply::success();
}

}  // namespace tekamo
