#pragma once
// The three system-wide key combinations: two bring up the quick-capture window, one brings
// back the main window with its search box focused. `apply_hotkeys` is the only place that
// registers or releases them.
#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tekamo {

struct HotkeyRow {
    std::string_view accelerator;
    // The quick hotkeys may fail one by one; the retrieve hotkey may not.
    bool quick;
    void (*on_press)();
};

// Shows the quick-capture window; no state check, so it works while the vault is locked.
void on_quick_hotkey();
// Shows the main window, then asks its page to focus the search box.
void on_retrieve_hotkey();

// In registration order.
inline constexpr std::array<HotkeyRow, 3> kHotkeys{{
    {"Ctrl+Alt+N", true, on_quick_hotkey},
    {"Ctrl+Shift+Q", true, on_quick_hotkey},
    {"Ctrl+Alt+M", false, on_retrieve_hotkey},
}};

// Written to standard error, with the desktop's reason, for each quick hotkey that is held
// elsewhere.
inline constexpr std::string_view kQuickHotkeySkipped = "注册速记热键失败（跳过冲突热键）: ";
inline constexpr std::string_view kNoQuickHotkey = "注册全局热键失败（可能被其他程序占用）: ";
inline constexpr std::string_view kNoRetrieveHotkey = "注册取回热键失败（可能被其他程序占用）: ";
inline constexpr std::string_view kNoGlobalHotkeys =
    "注册全局热键失败（当前桌面会话不支持全局热键）: ";

// Releases all three, then with `enabled` registers them again. Succeeds when the retrieve
// hotkey and at least one quick hotkey are held; otherwise holds none and fails with a text
// for the user, as it does without a `platform`.
std::expected<void, std::string> apply_hotkeys(Platform* platform, bool enabled);

}  // namespace tekamo
