/*
 * Opens, lists, folds and closes the note windows, one per item. The item id is part of the window
 * label, so the open notes are read back from the desktop's window labels and no list is kept
 * here. Opening checks the application state and the item's row, then either brings the existing
 * note forward or works out a place beside the main window and creates one. Placement turns
 * physical pixels into logical units and tries right of main, left of main, then the right edge of
 * the work area.
 */
#include "shell/sticky.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "common/text.h"
#include "ipc/events.h"
#include "shell/windows.h"
#include "store/app_error.h"
#include "store/app_state.h"
#include "store/items.h"

namespace tekamo {

namespace {

constexpr double kStickyWidth = 320;
constexpr double kStickyHeight = 270;
constexpr double kStickyMinWidth = 260;
constexpr double kStickyCollapsedHeight = 44;

// Steps repeat after six notes: counts 0 to 5 shift a note by 0 to 140, and count 6 starts at 0
// again.
constexpr std::size_t kCascadePlaces = 6;
constexpr double kCascadeStep = 28;
constexpr double kCascadeOffsetX = 14;
constexpr double kCascadeOffsetY = 32;
constexpr double kCascadeMinCoordinate = 24;

WindowSpec sticky_window_spec(std::int64_t item_id) {
    WindowSpec spec;
    spec.label = sticky_label(item_id);
    spec.url = "sticky.html?id=" + std::to_string(item_id);
    spec.title = "Parvilo 便签";
    spec.width = kStickyWidth;
    spec.height = kStickyHeight;
    spec.min_width = kStickyMinWidth;
    // The folded height is the minimum, so that `set_sticky_collapsed` can shrink the note to it.
    spec.min_height = kStickyCollapsedHeight;
    spec.resizable = true;
    spec.decorations = false;      // the page drags the window itself
    spec.backdrop_rgb = 0x0f131c;  // the note page's nearly opaque background over a dark window
    spec.always_on_top = true;
    spec.skip_taskbar = true;
    spec.shadow = true;
    return spec;
}

// Only proves that the item exists (items in the recycle bin count), without opening its fields.
DbResult<> find_item_row(Connection& connection, std::int64_t item_id) {
    auto statement = connection.prepare("SELECT 1 FROM items WHERE id = ?1");
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    if (auto bound = statement->bind_int64(1, item_id); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    auto has_row = statement->step();
    if (!has_row) {
        return std::unexpected(std::move(has_row.error()));
    }
    if (!*has_row) {
        // The code tells a missing row from a real database failure; `require_existing_item` picks
        // its text by it.
        return std::unexpected(DbError{SQLITE_NOTFOUND, item_missing_text(item_id)});
    }
    return {};
}

std::expected<void, std::string> require_existing_item(AppState& state, std::int64_t item_id) {
    // Held only until this function returns, so the window calls that follow do not run under the
    // database lock.
    auto connection = state.db_conn.lock();
    if (connection.poisoned()) {
        return std::unexpected(std::string(kPoisonedLockMessage));
    }
    if (auto found = find_item_row(*connection, item_id); !found) {
        if (found.error().code == SQLITE_NOTFOUND) {
            return std::unexpected(db_error_text(found.error()));
        }
        return std::unexpected("条目不存在: " + found.error().message);
    }
    return {};
}

std::size_t count_sticky_windows(Platform& platform) {
    const std::vector<std::string> labels = platform.window_labels();
    // Goes by the prefix alone. It is called before the new note is created, so the first note
    // gets count 0 and no shift.
    return static_cast<std::size_t>(std::ranges::count_if(
        labels, [](const std::string& label) { return label.starts_with(kStickyLabelPrefix); }));
}

// Nothing when "main" is absent or any of its position, size and scale cannot be read.
std::optional<LogicalPoint> cascade_next_to_main(Platform& platform, std::size_t open_count) {
    const std::string main(kMainLabel);
    if (!platform.window_exists(main)) {
        return std::nullopt;
    }
    const auto position = platform.outer_position(main);
    const auto size = platform.outer_size(main);
    const auto scale = platform.scale_factor(main);
    if (!position || !size || !scale) {
        return std::nullopt;
    }
    StickyScreen screen;
    screen.main = PhysicalRect{*position, *size};
    const auto inner = platform.inner_size(main);
    // An unreadable inner height falls back to the outer one, which makes the frame height zero.
    // The minimum keeps the frame from becoming negative.
    screen.main_inner_height = inner ? std::min(inner->height, size->height) : size->height;
    // `work_area` is an optional callback; without it, or without an answer from it,
    // `sticky_position` falls back to the plain cascade.
    screen.work_area = platform.work_area ? platform.work_area(main) : std::nullopt;
    screen.scale = *scale;
    return sticky_position(open_count, screen);
}

struct NoteRect {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
};

NoteRect logical_note_rect(const PhysicalRect& rect, double scale) {
    // At scale 1.5 an origin of 1500 and a width of 900 give left 1000 and right 1600.
    const double left = rect.origin.x / scale;
    const double top = rect.origin.y / scale;
    return {left, top, left + rect.size.width / scale, top + rect.size.height / scale};
}

// The top of a note that starts at `wanted`, moved up or down into the work area as far as it
// can (to the top when the note is taller than the area).
double note_top_inside(double wanted, const NoteRect& area) {
    // In an area from 0 to 1040, a wanted top of 900 becomes 770. The maximum is applied last, so
    // the area's top wins when both limits cannot be met.
    return std::max(std::min(wanted, area.bottom - kStickyHeight), area.top);
}

// No room beside main: at the work area's right edge, stepping left and down from just below
// main's toolbar. Where no note fits below the toolbar, above main if it fits there.
LogicalPoint note_below_toolbar(double step, const NoteRect& main, double toolbar_bottom,
                                const NoteRect& area) {
    // With the area ending at 1920 the first note starts at 1586 and the second at 1558.
    const double x = std::max(area.right - kStickyWidth - kCascadeOffsetX - step, area.left);
    const double below = toolbar_bottom + kCascadeOffsetX + step;
    if (below + kStickyHeight <= area.bottom) {
        return {x, below};
    }
    // Has no step, so notes placed above main share one top and differ only in `x`.
    const double above = main.top - kStickyHeight - kCascadeOffsetX;
    if (above >= area.top) {
        return {x, above};
    }
    // Neither place fits, so the note moves up until its bottom meets the area's, even if it then
    // covers the toolbar.
    return {x, note_top_inside(below, area)};
}

// Each call is made whatever the one before it answered; a note that cannot be focused is still
// shown.
void bring_forward(Platform& platform, const std::string& label) {
    (void)platform.show_window(label);
    (void)platform.unminimize_window(label);
    (void)platform.focus_window(label);
}

Reply answer(const std::expected<void, std::string>& outcome) {
    return outcome ? Reply::success() : Reply::error_text(outcome.error());
}

Platform& require_platform(Platform* platform) {
    if (platform == nullptr) {
        throw std::runtime_error("the desktop is not ready");
    }
    return *platform;
}

}  // namespace

std::string sticky_label(std::int64_t item_id) {
    return std::string(kStickyLabelPrefix) + std::to_string(item_id);
}

std::optional<std::int64_t> sticky_label_id(std::string_view label) {
    if (!label.starts_with(kStickyLabelPrefix)) {
        return std::nullopt;
    }
    std::string_view rest = label.substr(kStickyLabelPrefix.size());
    // from_chars takes a "-" but not a "+".
    if (!rest.empty() && rest.front() == '+') {
        // "+5" is read as 5. "+-5" has to be refused here, since without its plus sign it would
        // pass as -5.
        rest.remove_prefix(1);
        if (!rest.empty() && rest.front() == '-') {
            return std::nullopt;
        }
    }
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    // The whole rest must be one number: an empty rest, "12a" and a value too large for 64 bits
    // are all refused.
    if (rest.empty() || error != std::errc() || end != rest.data() + rest.size()) {
        return std::nullopt;
    }
    return id;
}

std::vector<std::int64_t> open_sticky_ids(Platform* platform) {
    std::vector<std::int64_t> ids;
    if (platform == nullptr) {
        return ids;
    }
    for (const std::string& label : platform->window_labels()) {
        if (const auto id = sticky_label_id(label)) {
            ids.push_back(*id);
        }
    }
    return ids;
}

LogicalPoint sticky_cascade_position(std::size_t open_count, PhysicalPosition main_position,
                                     std::uint32_t main_width, double scale) {
    // Also catches a scale that is not a number.
    if (!(scale > 0)) {
        scale = 1;
    }
    const double step = kCascadeStep * static_cast<double>(open_count % kCascadePlaces);
    const double right = static_cast<double>(main_position.x) + static_cast<double>(main_width);
    // With main at 100, 1200 wide and scale 1.25, the right edge is 1300 / 1.25 = 1040. The first
    // note starts at 1054 and the third, shifted by 56, at 1110.
    const double x = right / scale + kCascadeOffsetX + step;
    const double y = static_cast<double>(main_position.y) / scale + kCascadeOffsetY + step;
    // Keeps the note at 24 or more when main lies left of or above the origin.
    return {std::max(x, kCascadeMinCoordinate), std::max(y, kCascadeMinCoordinate)};
}

LogicalPoint sticky_position(std::size_t open_count, const StickyScreen& screen) {
    // A scale that is zero, negative or not a number counts as 1, which keeps the divisions below
    // valid.
    const double scale = screen.scale > 0 ? screen.scale : 1;
    if (!screen.work_area) {
        return sticky_cascade_position(open_count, screen.main.origin, screen.main.size.width,
                                       scale);
    }
    const NoteRect main = logical_note_rect(screen.main, scale);
    const NoteRect area = logical_note_rect(*screen.work_area, scale);
    const double step = kCascadeStep * static_cast<double>(open_count % kCascadePlaces);
    // Shared by the places right and left of main, so notes step down on either side until the
    // work area's bottom stops them.
    const double top = note_top_inside(main.top + kCascadeOffsetY + step, area);
    const double right_of_main = main.right + kCascadeOffsetX + step;
    // The step counts towards the fit, so notes can change sides. With main ending at 1500 and the
    // area at 1920, the fourth note ends at 1918 and fits; the fifth would end at 1946 and is
    // tried on the left.
    if (right_of_main + kStickyWidth <= area.right) {
        return {std::max(right_of_main, area.left), top};
    }
    // Here the step moves notes further left, away from main. With main starting at 400 the first
    // note starts at 66.
    const double left_of_main = main.left - kCascadeOffsetX - step - kStickyWidth;
    if (left_of_main >= area.left) {
        return {left_of_main, top};
    }
    // The outer height less the inner one is what the window frame takes, here in logical units.
    // It is added to main's top to find where the toolbar ends.
    const double frame = (static_cast<double>(screen.main.size.height) -
                          static_cast<double>(screen.main_inner_height)) /
                         scale;
    return note_below_toolbar(step, main, main.top + std::max(frame, 0.0) + kMainToolbarHeight,
                              area);
}

LogicalSize sticky_collapse_size(bool collapsed, std::optional<std::uint32_t> inner_width,
                                 std::optional<double> scale) {
    const double height = collapsed ? kStickyCollapsedHeight : kStickyHeight;
    // A physical width means nothing without its scale, so if either is missing the note gets its
    // default width.
    if (!inner_width || !scale) {
        return {kStickyWidth, height};
    }
    // Folding keeps the width the user gave the note: 600 pixels at scale 1.5 stay 400. 300 pixels
    // would be 200 and are raised to 260. A scale below 1 counts as 1.
    const double divisor = *scale > 1 ? *scale : 1;
    return {std::max(static_cast<double>(*inner_width) / divisor, kStickyMinWidth), height};
}

std::expected<void, std::string> open_sticky_window(AppState& state, Platform* desktop,
                                                    std::int64_t item_id) {
    if (auto passed = check_app_state(state); !passed) {
        return std::unexpected(app_error_text(passed.error()));
    }
    // Comes before the window check, so a note still open for an item that no longer exists is not
    // brought forward; the caller gets the error.
    if (auto found = require_existing_item(state, item_id); !found) {
        return found;
    }
    Platform& platform = require_platform(desktop);
    WindowSpec spec = sticky_window_spec(item_id);
    if (platform.window_exists(spec.label)) {
        bring_forward(platform, spec.label);
        // The set of open notes is unchanged, so this event is sent instead of `kStickiesChanged`.
        emit_event(&platform, kStickyPulse);
        return {};
    }
    // Without a place, `x` and `y` keep the defaults of the spec; the note is created all the
    // same.
    if (const auto place = cascade_next_to_main(platform, count_sticky_windows(platform))) {
        spec.x = place->x;
        spec.y = place->y;
    }
    if (auto created = platform.create_window(spec); !created) {
        return created;
    }
    emit_event(&platform, kStickiesChanged);
    return {};
}

std::expected<void, std::string> close_sticky_window(Platform* desktop, std::int64_t item_id) {
    Platform& platform = require_platform(desktop);
    const std::string label = sticky_label(item_id);
    // A note that is not open is no error: the event is still sent and the call succeeds, so
    // closing twice is harmless.
    if (platform.window_exists(label)) {
        if (auto closed = platform.close_window(label); !closed) {
            return closed;
        }
    }
    emit_event(&platform, kStickiesChanged);
    return {};
}

std::expected<void, std::string> set_sticky_collapsed(Platform* desktop, const std::string& label,
                                                      bool collapsed) {
    // Only a note folds; another window asking would be resized to a note's height.
    if (!label.starts_with(kStickyLabelPrefix)) {
        return std::unexpected("只有便签窗口可以折叠: " + to_valid_utf8(label));
    }
    Platform& platform = require_platform(desktop);
    // A failed size or scale query does not stop the fold; `sticky_collapse_size` then uses the
    // default width.
    const auto inner = platform.inner_size(label);
    const auto scale = platform.scale_factor(label);
    const LogicalSize size =
        sticky_collapse_size(collapsed, inner ? std::optional(inner->width) : std::nullopt, scale);
    return platform.set_inner_size(label, size.width, size.height);
}

Reply open_sticky_window_command(const CommandContext& context) {
    const std::int64_t item_id = context.args.id("itemId");
    return answer(open_sticky_window(state_of(context), context.platform, item_id));
}

Reply list_open_stickies_command(const CommandContext& context) {
    std::vector<std::int64_t> ids = open_sticky_ids(context.platform);
    // Gives pages ascending ids whatever order the desktop lists its windows in. Without a desktop
    // the answer is an empty list.
    std::ranges::sort(ids);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const std::int64_t id : ids) {
        list.push_back(id);
    }
    return Reply::success(std::move(list));
}

Reply close_sticky_window_command(const CommandContext& context) {
    return answer(close_sticky_window(context.platform, context.args.id("itemId")));
}

Reply set_sticky_collapsed_command(const CommandContext& context) {
    // The calling window's own label is used, so a note can fold only itself.
    const std::string window(context.window);
    return answer(set_sticky_collapsed(context.platform, window, context.args.flag("collapsed")));
}

}  // namespace tekamo
