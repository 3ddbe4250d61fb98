#pragma once
// The tray icon and its menu: the way back to a hidden main window, quick capture, an
// immediate clean-up of old image items, and quitting.
#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace tekamo {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTrayTooltip = "塔卡墨";

struct TrayItemRow {
    std::string_view id;
    std::string_view text;
};

// In menu order. An indicator has no click of its own to open the main window, so the item
// that does leads the menu and is also what the icon's middle click chooses.
inline constexpr std::array<TrayItemRow, 4> kTrayItems{{
    {"show", "打开主窗口"},
    {"quick", "快速记录"},
    {"clean", "立即清理图片缓存"},
    {"quit", "退出"},
}};

// Called on the event-loop thread with the chosen item's id; an unknown id does nothing.
void on_tray_menu_event(const std::string& id);

// Builds the tray once, at the end of the start-up; a failure is the start-up's failure.
std::expected<void, std::string> build_tray();

}  // namespace tekamo
