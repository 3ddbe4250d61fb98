/*
 * Registers the system-wide key combinations of `kHotkeys` with the desktop and handles their
 * presses. Each `apply_hotkeys` call first releases every row, then, when enabled, takes the quick
 * rows one by one and the retrieve row last, giving the quick ones back if that fails. The press
 * handlers get no arguments, so they look up the current platform at each press.
 */
#include "shell/hotkeys.h"

#include <cstdio>
#include <vector>

#include "common/text.h"
#include "ipc/events.h"
#include "platform/platform.h"
#include "shell/windows.h"

namespace tekamo {

namespace {

void release(Platform& platform, bool quick_only) {
    for (const HotkeyRow& row : kHotkeys) {
        if (row.quick || !quick_only) {
            // Not being registered is the usual reason to fail here, and harmless.
            (void)platform.unregister_hotkey(std::string(row.accelerator));
        }
    }
}

}  // namespace

void on_quick_hotkey() {
    show_quick_window(current_platform());
}

void on_retrieve_hotkey() {
    Platform* platform = current_platform();
    show_main_window(platform);
    if (platform != nullptr && platform->window_exists(std::string(kMainLabel))) {
        emit_event(platform, kFocusSearch);
    }
}

std::expected<void, std::string> apply_hotkeys(Platform* platform, bool enabled) {
    if (platform == nullptr) {
        return std::unexpected(std::string(kNoGlobalHotkeys) + "no desktop");
    }
    // Runs before the exits below, so disabling and each later failure start from released
    // hotkeys.
    release(*platform, false);
    if (!enabled) {
        return {};
    }
    if (auto available = platform->hotkeys_available(); !available) {
        return std::unexpected(std::string(kNoGlobalHotkeys) + available.error());
    }
    std::vector<std::string> quick_failures;
    int quick_held = 0;
    for (const HotkeyRow& row : kHotkeys) {
        if (!row.quick) {
            continue;
        }
        if (auto held = platform->register_hotkey(std::string(row.accelerator), row.on_press)) {
            ++quick_held;
        } else {
            std::fprintf(stderr, "%.*s%s\n", static_cast<int>(kQuickHotkeySkipped.size()),
                         kQuickHotkeySkipped.data(), held.error().c_str());
            quick_failures.push_back(held.error());
        }
    }
    // One quick hotkey is enough: with Ctrl+Alt+N refused and Ctrl+Shift+Q accepted, `quick_held`
    // is 1 and the retrieve hotkey is tried.
    if (quick_held == 0) {
        return std::unexpected(std::string(kNoQuickHotkey) + join_texts(quick_failures, "; "));
    }
    // Relies on the retrieve row being the last in the table; a row added after it would be
    // registered here instead.
    const HotkeyRow& retrieve = kHotkeys.back();
    if (auto held = platform->register_hotkey(std::string(retrieve.accelerator), retrieve.on_press);
        !held) {
        // The retrieve hotkey was just refused, so only the quick ones need releasing.
        release(*platform, true);
        return std::unexpected(std::string(kNoRetrieveHotkey) + held.error());
    }
    return {};
}

}  // namespace tekamo
