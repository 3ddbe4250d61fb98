#pragma once
// How a window looks before and around its page: the colour shown until the page's first
// frame, the title bar's theme, and the shadow drawn around a frameless window where a
// compositor can show it.
#include <cstdint>
#include <optional>

#include "platform/gtk/host_state.h"

namespace tekamo {

// A 0xRRGGBB colour, opaque.
GdkRGBA rgb_to_gdk(std::uint32_t rgb);

// Room around a frameless window for its shadow, in logical pixels.
inline constexpr int kShadowMargin = 12;

// The room a window's shadow takes now on each side (0 when none is drawn).
inline int shadow_room(const HostWindow& window) {
    return window.drawn_shadow ? window.shadow_margin : 0;
}

// Opacity of the shadow `distance` pixels (from 0) outside the page's edge of a shadow
// `spread` pixels wide: darkest beside the page, nothing at the far edge.
double shadow_alpha(int distance, int spread);

// Sets up the window's look before it is first shown: visual, backdrop, shadow room, and the
// handlers that keep them. The window's record must be complete but its size not yet given.
void prepare_window_look(HostWindow& window, const WindowSpec& spec);

// Gives the window's view, once it exists, the backdrop until its page paints, and its place
// inside the shadow room.
void prepare_view_look(HostWindow& window);

// The size limits of the window manager's hints: the configured minimum, or the fixed size of
// a window that is not resizable, each with the shadow room added.
void apply_size_hints(HostWindow& window);

// From now on a compositor that starts or stops adds or removes the shadows.
void follow_compositing();

// The theme variant of the program's own widgets (the pop-ups the engine draws for a page's
// drop-down lists follow it): dark, light, or empty for what the desktop chose.
void apply_native_color_scheme(std::optional<bool> dark);

}  // namespace tekamo
