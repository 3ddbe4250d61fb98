#pragma once
// The tray icon and its menu: the way back to a hidden main window, quick capture, an
// immediate clean-up of old image items, and quitting.
#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "store/settings.h"

namespace tekamo {

inline constexpr std::string_view kTrayId = "main-tray";

struct TrayItemRow {
    std::string_view id;
    std::string_view text;
};

// The tooltip and the menu in one interface language. In menu order: an indicator has no click
// of its own to open the main window, so the item that does leads the menu and is also what the
// icon's middle click chooses.
struct TrayTexts {
    std::string_view tooltip;
    std::array<TrayItemRow, 4> items;
};

inline constexpr TrayTexts kTrayTextsZh{"塔卡墨",
                                        {{
                                            {"show", "打开主窗口"},
                                            {"quick", "快速记录"},
                                            {"clean", "立即清理图片缓存"},
                                            {"quit", "退出"},
                                        }}};

inline constexpr TrayTexts kTrayTextsEn{"Parvilo",
                                        {{
                                            {"show", "Open Main Window"},
                                            {"quick", "Quick Capture"},
                                            {"clean", "Clean Image Cache Now"},
                                            {"quit", "Quit"},
                                        }}};

// The texts for the language setting; "auto" follows the locale's character type as the pages
// do (a Chinese locale gives Chinese, anything else English).
const TrayTexts& tray_texts(std::string_view language_setting, std::string_view locale);

// Called on the event-loop thread with the chosen item's id; an unknown id does nothing.
void on_tray_menu_event(const std::string& id);

// Builds the tray once, at the end of the start-up; a failure is the start-up's failure.
std::expected<void, std::string> build_tray(const Settings& settings);

// After a settings change: the tray's texts follow a changed interface language. A failure
// leaves the old texts, which is all it costs.
void relabel_tray(const Settings& old_settings, const Settings& new_settings);

}  // namespace tekamo
