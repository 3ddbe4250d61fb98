#pragma once
// Sticky notes: one small always-on-top window per item, labelled "sticky-" and the item id.
// The label is the only record of which items have a note open.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/dispatcher.h"
#include "platform/platform.h"
#include "store/app_state.h"

namespace tekamo {

inline constexpr std::string_view kStickyLabelPrefix = "sticky-";

struct LogicalPoint {
    double x = 0;
    double y = 0;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
};

std::string sticky_label(std::int64_t item_id);
// The id in a sticky label: a decimal signed 64-bit integer with an optional sign after the
// prefix; nothing for any other label.
std::optional<std::int64_t> sticky_label_id(std::string_view label);
// The ids of every open sticky window on `platform`, in the desktop's order.
std::vector<std::int64_t> open_sticky_ids(Platform* platform);

// Where the next note goes when `open_count` notes are open: right of the main window's outer
// rectangle (physical pixels, `scale` physical per logical; 0 or less reads as 1), stepping
// down-right through six places and never closer than 24 to the top-left screen corner.
LogicalPoint sticky_cascade_position(std::size_t open_count, PhysicalPosition main_position,
                                     std::uint32_t main_width, double scale);
// What the placement of a new note knows of the screen, in physical pixels.
struct StickyScreen {
    // The main window's outer rectangle, and the height of its inside (the outer height less
    // the window manager's frame).
    PhysicalRect main;
    std::uint32_t main_inner_height = 0;
    // Nothing when the desktop cannot tell.
    std::optional<PhysicalRect> work_area;
    double scale = 1;
};

// The main page's top bar: 54 pixels and its 1-pixel border, under the frame's title bar.
inline constexpr double kMainToolbarHeight = 55;

// Where the next note goes: the cascade right of main while a note fits there inside the work
// area; else the same cascade left of main; else inside the work area at its right edge, below
// main's toolbar, so that the note never covers it. Kept inside the work area whenever it is
// known; without it, as sticky_cascade_position.
LogicalPoint sticky_position(std::size_t open_count, const StickyScreen& screen);
// The size a note toggles to; the width kept from its current inner width (physical) when the
// width and the scale can both be read.
LogicalSize sticky_collapse_size(bool collapsed, std::optional<std::uint32_t> inner_width,
                                 std::optional<double> scale);

// The failure texts are the ones the page shows; without a `platform` they fail as the desktop
// not being ready.
std::expected<void, std::string> open_sticky_window(AppState& state, Platform* platform,
                                                    std::int64_t item_id);
std::expected<void, std::string> close_sticky_window(Platform* platform, std::int64_t item_id);
std::expected<void, std::string> set_sticky_collapsed(Platform* platform, const std::string& label,
                                                      bool collapsed);

Reply open_sticky_window_command(const CommandContext& context);
Reply list_open_stickies_command(const CommandContext& context);
Reply close_sticky_window_command(const CommandContext& context);
Reply set_sticky_collapsed_command(const CommandContext& context);

}  // namespace tekamo
