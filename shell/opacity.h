#pragma once
// Window translucency and pinning the main window on top.
#include <cstdint>
#include <string>

#include "ipc/dispatcher.h"
#include "platform/platform.h"

namespace tekamo {

// Below this a window would be hard to find again.
inline constexpr int kMinimumOpacityPercent = 35;

// The percentage a window is actually given: 100 for anything from 100 up (opaque), else at
// least the minimum.
int effective_opacity_percent(int percent);
// The 0..255 alpha of a translucent window: max(percent, 35) * 255 / 100, rounded down.
std::uint8_t window_alpha_byte(int percent);

// Fails only when the desktop cannot reach the window, with the desktop's text.
PlatformResult set_window_alpha(Platform* platform, const std::string& label, int percent);

Reply set_window_opacity_command(const CommandContext& context);
Reply set_main_always_on_top_command(const CommandContext& context);

}  // namespace tekamo
