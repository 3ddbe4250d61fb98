#pragma once
// A changed settings record from the settings sheet: normalised, the settings that act on the
// system or the windows applied at once (start at login, global hotkeys, pinning and opacity of
// the main window), then stored, cached and sent to every page.
#include <string_view>

#include "ipc/dispatcher.h"

namespace tekamo {

inline constexpr std::string_view kPortableAutostartRefused =
    "便携模式下不支持修改系统开机自启注册表，请移除 portable.flag 后再修改。";
inline constexpr std::string_view kAutostartSwitchFailed = "设置开机自启失败: ";

// `cfg`: the whole record. Answers the stored record, or the text of the first failure; what
// was applied to the system before a failure stays applied, and nothing is stored.
Reply update_settings_command(const CommandContext& context);

}  // namespace tekamo
