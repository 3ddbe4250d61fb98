#pragma once
// The two configured windows: bringing them forward, the quick-capture commands, and the
// window-event hook that decides what closing "main" means and keeps its opacity in step with
// its focus.
#include <string>
#include <vector>

#include "ipc/dispatcher.h"
#include "platform/platform.h"
#include "store/settings.h"

namespace tekamo {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kQuickLabel = "quick";

// Show, un-minimize and focus "main" on `platform`; nothing when it is absent; failures are
// ignored.
void show_main_window(Platform* platform);
// Show and focus "quick", then emit "quick-shown"; nothing at all when it is absent.
void show_quick_window(Platform* platform);

// The program's native pop-ups (a page's drop-down lists) follow the pages' theme setting
// ("dark", "light" or "system"); nothing on a desktop that cannot change them.
void apply_native_color_scheme_setting(Platform& platform, const std::string& theme);

// The script a page loads before its first paint: the theme and language settings, so that its
// first frame is already in them.
std::string page_boot_script(const Settings& settings);
// Hands the pages that script; nothing on a desktop without the hook.
void publish_page_boot(Platform& platform, const Settings& settings);

// The opacity of "main" after a focus change: translucent only while pinned on top with
// translucency on and the focus lost; the percentage kept within 50..98.
int main_window_opacity(const Settings& settings, bool focused);

// Installed as the desktop's window-event hook; runs on the event-loop thread.
CloseDecision on_window_event(const std::string& label, WindowEventKind kind);

// The running instance's answer to a second launch; the launch's arguments are not used.
void on_second_instance(const std::vector<std::string>& arguments,
                        const std::string& working_folder);

Reply open_quick_command(const CommandContext& context);
Reply hide_quick_command(const CommandContext& context);

}  // namespace tekamo
