/*
 * Checks where sticky windows are placed, how large they are when collapsed, how their labels map
 * to item ids, and how the commands open, list, collapse and close them. The first tests call
 * plain functions with tables of numbers; the later ones go through the dispatcher and compare
 * window records and written lines. The label ties the two halves together: opening builds it from
 * the item id, listing parses it back, and collapsing uses it to decide whether the caller is a
 * sticky at all. Opening depends on the application state and on the item being in the database,
 * while closing checks neither.
 */
#include "shell/sticky.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "tests/shell/headless_desktop.h"

namespace tekamo {
namespace {

using testing::SharedDesktop;
using Lines = std::vector<std::string>;
using nlohmann::json;

// Expected after an open and after a close. It carries no ids, so a reader of the event learns
// just that the set of stickies may have changed.
constexpr const char* kChanged = R"({"event":"stickies-changed","payload":null})";

// The place is main's corner and inner width divided by the scale, plus 14 across and 32 down,
// plus 28 both ways for each note already open, counted modulo 6. With main at (100, 50), width
// 900 and 2 open: 100 + 900 + 14 + 56 = 1070 and 50 + 32 + 56 = 138. The seventh note, with 6
// open, is back at the first place. Coordinates below 24 are then raised to 24, each on its own.
TEST(StickyCascade, SixPlacesRightOfMainScaledAndKeptOnScreen) {
    struct Case {
        std::size_t open;
        PhysicalPosition main;
        std::uint32_t width;
        double scale;
        double x;
        double y;
    };
    const Case cases[] = {
        {0, {100, 50}, 900, 1, 1014, 82},
        {1, {100, 50}, 900, 1, 1042, 110},
        {2, {100, 50}, 900, 1, 1070, 138},
        {3, {100, 50}, 900, 1, 1098, 166},
        {4, {100, 50}, 900, 1, 1126, 194},
        {5, {100, 50}, 900, 1, 1154, 222},
        {6, {100, 50}, 900, 1, 1014, 82},
        {7, {100, 50}, 900, 1, 1042, 110},
        {0, {0, 0}, 1200, 1.5, 814, 32},
        {1, {0, 0}, 1200, 1.5, 842, 60},
        {6, {0, 0}, 1200, 1.5, 814, 32},
        // A scale of 0 or less reads as 1.
        {0, {100, 50}, 900, 0, 1014, 82},
        {1, {100, 50}, 900, -2, 1042, 110},
        {0, {100, 50}, 900, std::numeric_limits<double>::quiet_NaN(), 1014, 82},
        // Left of the primary monitor: both coordinates raised to 24.
        {0, {-2000, -500}, 900, 1, 24, 24},
        {5, {-2000, -500}, 900, 1, 24, 24},
        // Only the coordinate below 24 is raised.
        {0, {-914, 100}, 900, 1, 24, 132},
        {0, {-904, -20}, 900, 1, 24, 24},
        {0, {-889, -7}, 900, 1, 25, 25},
    };
    for (const Case& c : cases) {
        const LogicalPoint point = sticky_cascade_position(c.open, c.main, c.width, c.scale);
        EXPECT_DOUBLE_EQ(point.x, c.x) << c.open << " " << c.main.x << " " << c.scale;
        EXPECT_DOUBLE_EQ(point.y, c.y) << c.open << " " << c.main.y << " " << c.scale;
    }
}

// Places are tried in order: right of main, left of it, then inside the work area at its right
// edge. A note is 320 by 270 with gaps of 14. Main at x 400 and 900 wide leaves no room on the
// right of a 1280 screen, as 1314 + 320 is 1634, but on the left 400 - 14 - 320 = 66 fits. Left of
// main and at the right edge, later notes step 28 to the left instead of the right, while still
// stepping down.
TEST(StickyPlacement, BesideMainWhileANoteFitsElseInsideTheWorkAreaClearOfTheToolbar) {
    struct Case {
        const char* what;
        std::size_t open;
        // The outer rectangle in physical pixels. Its height less `main_inner_height` gives the
        // title bar, 620 - 590 = 30, which is needed to find where the toolbar ends.
        PhysicalRect main;
        std::uint32_t main_inner_height;
        // Empty when the desktop cannot tell; the placement then falls back to the cascade without
        // checking for room.
        std::optional<PhysicalRect> work_area;
        double scale;
        double x;
        double y;
    };
    constexpr PhysicalRect kScreen{{0, 0}, {1280, 800}};
    constexpr PhysicalRect kWide{{0, 0}, {1920, 1080}};
    // Main with a 30-pixel title bar: its toolbar ends 85 below its outer top.
    const Case cases[] = {
        {"room right of main", 0, {{100, 50}, {900, 620}}, 590, kWide, 1, 1014, 82},
        {"room right, third place", 2, {{100, 50}, {900, 620}}, 590, kWide, 1, 1070, 138},
        {"room right, kept above the bottom",
         0,
         {{100, 900}, {900, 620}},
         590,
         kWide,
         1,
         1014,
         810},
        {"room only left of main", 0, {{400, 100}, {900, 620}}, 590, kScreen, 1, 66, 132},
        {"room only left, second place", 1, {{400, 100}, {900, 620}}, 590, kScreen, 1, 38, 160},
        {"no room beside main", 0, {{300, 60}, {900, 620}}, 590, kScreen, 1, 946, 159},
        {"no room beside main, third place", 2, {{300, 60}, {900, 620}}, 590, kScreen, 1, 890, 215},
        {"main maximised under a top panel",
         0,
         {{0, 32}, {1280, 768}},
         738,
         PhysicalRect{{0, 32}, {1280, 768}},
         1,
         946,
         131},
        {"twice the pixels",
         0,
         {{600, 120}, {1800, 1240}},
         1180,
         PhysicalRect{{0, 0}, {2560, 1600}},
         2,
         946,
         159},
        {"no room below the toolbar: above main",
         0,
         {{200, 500}, {1080, 300}},
         270,
         kScreen,
         1,
         946,
         216},
        {"no room anywhere: the top of the area",
         0,
         {{0, 0}, {1280, 200}},
         170,
         PhysicalRect{{0, 0}, {1280, 200}},
         1,
         946,
         0},
        {"work area unknown: the plain cascade",
         0,
         {{100, 50}, {900, 620}},
         590,
         std::nullopt,
         1,
         1014,
         82},
    };
    // With no room beside main, y starts 14 below the toolbar: 60 + 85 + 14 = 159. If 270 more
    // would pass the bottom, as in 500 + 85 + 14 + 270 = 869 on a height of 800, the note goes
    // above main at 500 - 14 - 270 = 216. In an area just 200 high neither fits, and the top edge
    // wins. The row with scale 2 has doubled pixels and must give the same logical place as the
    // plain one.
    for (const Case& c : cases) {
        const StickyScreen screen{c.main, c.main_inner_height, c.work_area, c.scale};
        const LogicalPoint point = sticky_position(c.open, screen);
        EXPECT_DOUBLE_EQ(point.x, c.x) << c.what;
        EXPECT_DOUBLE_EQ(point.y, c.y) << c.what;
    }
}

// Wherever main stands on the screen, a note lies inside the work area and off main's toolbar.
TEST(StickyPlacement, NeverCoversTheToolbarNorLeavesTheScreen) {
    constexpr PhysicalRect kScreen{{0, 0}, {1280, 800}};
    // The range pushes main partly off the left and right edges and low enough that its bottom
    // leaves the screen, so that the different placements all come into play.
    for (std::int32_t x = -200; x <= 1000; x += 50) {
        for (std::int32_t y = 0; y <= 500; y += 50) {
            for (std::size_t open = 0; open < 6; ++open) {
                // 510 outer less 480 inner height again means a title bar of 30. The scale is 1,
                // so pixels and logical units can be compared directly below.
                const StickyScreen screen{{{x, y}, {720, 510}}, 480, kScreen, 1};
                const LogicalPoint note = sticky_position(open, screen);
                EXPECT_GE(note.x, 0);
                EXPECT_GE(note.y, 0);
                EXPECT_LE(note.x + 320, 1280) << x << "," << y << " #" << open;
                EXPECT_LE(note.y + 270, 800) << x << "," << y << " #" << open;
                // Standing entirely to one side of main is enough by itself; the height then does
                // not matter.
                const bool beside = note.x >= x + 720 || note.x + 320 <= x;
                const bool clear_of_toolbar =
                    note.y >= y + 30 + kMainToolbarHeight || note.y + 270 <= y;
                // A note may cover the rest of main, but its toolbar must stay reachable: the note
                // starts below it or ends above main's top.
                EXPECT_TRUE(beside || clear_of_toolbar) << x << "," << y << " #" << open;
            }
        }
    }
}

// Collapsing changes the height to 44 and expanding to 270, while the width is kept: inner width
// over scale, at least 260. So 450 at 1.5 stays 300, but 300 at 1.5 would be 200 and becomes 260.
// If either the width or the scale is unknown, the width is 320.
TEST(StickyCollapse, HeightByStateWidthKeptWithFloorAndFallback) {
    struct Case {
        bool collapsed;
        std::optional<std::uint32_t> inner_width;
        std::optional<double> scale;
        double width;
        double height;
    };
    const Case cases[] = {
        {true, 300, 1.0, 300, 44},
        {false, 300, 1.0, 300, 270},
        {true, 200, 1.0, 260, 44},
        {true, 450, 1.5, 300, 44},
        {true, 300, 1.5, 260, 44},
        // Scales below 1 divide by 1.
        {false, 300, 0.5, 300, 270},
        {false, 300, 0.0, 300, 270},
        {true, std::nullopt, 1.0, 320, 44},
        {false, 300, std::nullopt, 320, 270},
    };
    for (const Case& c : cases) {
        const LogicalSize size = sticky_collapse_size(c.collapsed, c.inner_width, c.scale);
        EXPECT_DOUBLE_EQ(size.width, c.width) << c.inner_width.value_or(0);
        EXPECT_DOUBLE_EQ(size.height, c.height);
    }
}

// After the exact prefix "sticky-" comes at most one sign and then digits up to the end, with no
// spaces. One past the signed 64-bit maximum yields no id instead of wrapping round.
TEST(StickyLabels, IdsParseAsSigned64BitDecimals) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"sticky-5", 5},
        {"sticky--3", -3},
        {"sticky-+5", 5},
        {"sticky-007", 7},
        {"sticky-9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"sticky--9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"sticky-9223372036854775808", std::nullopt},
        {"sticky-", std::nullopt},
        {"sticky-x", std::nullopt},
        {"sticky-+", std::nullopt},
        {"sticky--", std::nullopt},
        {"sticky-+-5", std::nullopt},
        {"sticky- 5", std::nullopt},
        {"sticky-5 ", std::nullopt},
        {"sticky-5x", std::nullopt},
        {"sticky-0x10", std::nullopt},
        {"Sticky-5", std::nullopt},
        {"main", std::nullopt},
    };
    for (const auto& [label, id] : cases) {
        EXPECT_EQ(sticky_label_id(label), id) << label;
    }
    // The second dash is the minus sign. Formatting gives one spelling per id, whereas parsing
    // also accepts "+5" and "007".
    EXPECT_EQ(sticky_label(-12), "sticky--12");
}

TEST(StickyWindows, ListSortsIdsAndSkipsLabelsThatDoNotParse) {
    SharedDesktop& shared = SharedDesktop::get();
    // With no sticky open the reply is an empty array, not null.
    EXPECT_EQ(shared.call("list_open_stickies").value, json::array());
    for (const char* label :
         {"sticky-12", "sticky-3", "sticky-", "sticky-x", "sticky-7", "sticky--4", "sticky-+5"}) {
        WindowSpec spec;
        spec.label = label;
        ASSERT_TRUE(current_platform()->create_window(spec));
    }
    const Reply reply = shared.call("list_open_stickies");
    ASSERT_TRUE(reply.ok);
    // Sorted as numbers, since as text 12 would come before 3. Two of the seven labels have no id
    // and are left out without an error.
    EXPECT_EQ(reply.value.dump(), "[-4,3,5,7,12]");
}

TEST(StickyWindows, OpenCreatesOnceThenPulses) {
    SharedDesktop& shared = SharedDesktop::get();
    shared.add_item(5);
    // Gives the first cascade place a known value: 100 + 900 + 14 = 1014 and 50 + 32 = 82.
    shared.change_window("main", [](HeadlessWindow& w) {
        w.position = {100, 50};
        w.inner = {900, 700};
    });
    Reply reply = shared.call("open_sticky_window", {{"itemId", 5}});
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value, nullptr);
    EXPECT_EQ(shared.take_lines(),
              (Lines{R"({"platform":"create-window","label":"sticky-5","url":"sticky.html?id=5",)"
                     R"("x":1014.0,"y":82.0})",
                     kChanged}));
    const WindowSpec spec = shared.window_state("sticky-5").spec;
    EXPECT_EQ(spec.title, "Parvilo 便签");
    EXPECT_EQ(spec.width, 320);
    EXPECT_EQ(spec.height, 270);
    // The smallest size equals the narrowest width and the height of a collapsed note, so the
    // window's own limits do not stop it from collapsing.
    EXPECT_EQ(spec.min_width, 260);
    EXPECT_EQ(spec.min_height, 44);
    EXPECT_TRUE(spec.resizable);
    EXPECT_FALSE(spec.decorations);
    EXPECT_TRUE(spec.always_on_top);
    EXPECT_TRUE(spec.skip_taskbar);
    EXPECT_TRUE(spec.shadow);
    EXPECT_TRUE(spec.visible);

    // Minimised so that the second open has to bring the window back, not merely focus it.
    shared.change_window("sticky-5", [](HeadlessWindow& w) { w.minimized = true; });
    reply = shared.call("open_sticky_window", {{"itemId", 5}});
    ASSERT_TRUE(reply.ok) << reply.value;
    // An existing window is reused: it is shown, restored, focused and told to pulse. There is no
    // "stickies-changed", because the set of open notes is the same.
    EXPECT_EQ(shared.take_lines(), (Lines{R"({"platform":"show-window","label":"sticky-5"})",
                                          R"({"platform":"unminimize-window","label":"sticky-5"})",
                                          R"({"platform":"focus-window","label":"sticky-5"})",
                                          R"({"event":"sticky-pulse","payload":null})"}));
    EXPECT_EQ(shared.call("list_open_stickies").value.dump(), "[5]");
}

TEST(StickyWindows, CascadeCountsEveryStickyLabelAndNeedsTheMainWindow) {
    SharedDesktop& shared = SharedDesktop::get();
    for (const std::int64_t id : {1, 2, -9}) {
        shared.add_item(id);
    }
    WindowSpec odd;
    // This label has no id, yet it takes a place in the cascade. The first real note therefore
    // gets the second place: 1200 / 1.5 + 14 + 28 = 842 and 32 + 28 = 60.
    odd.label = "sticky-x";
    ASSERT_TRUE(current_platform()->create_window(odd));
    shared.change_window("main", [](HeadlessWindow& w) {
        w.position = {0, 0};
        w.inner = {1200, 800};
        w.scale = 1.5;
    });
    ASSERT_TRUE(shared.call("open_sticky_window", {{"itemId", 1}}).ok);
    EXPECT_EQ(shared.window_state("sticky-1").spec.x, 842);
    EXPECT_EQ(shared.window_state("sticky-1").spec.y, 60);

    shared.desktop().windows.erase("main");
    ASSERT_TRUE(shared.call("open_sticky_window", {{"itemId", -9}}).ok);
    // Without main there is nothing to place the note against, so it is created with no position
    // at all, and opening still succeeds.
    EXPECT_FALSE(shared.window_state("sticky--9").spec.x.has_value());
    EXPECT_EQ(shared.window_state("sticky--9").spec.url, "sticky.html?id=-9");
}

TEST(StickyWindows, OpenFailsOnTheStateGateAndOnAMissingItem) {
    SharedDesktop& shared = SharedDesktop::get();
    // Item 5 exists, so the refusal while locked cannot be due to a missing item.
    shared.add_item(5);
    shared.state().locked = true;
    EXPECT_EQ(shared.call("open_sticky_window", {{"itemId", 5}}).value,
              "LOCKED: 已锁定，请先输入口令解锁");
    // Unlocked so that the next failure comes from looking up the item.
    shared.state().locked = false;
    const Reply reply = shared.call("open_sticky_window", {{"itemId", 6}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "ITEM_NOT_FOUND: 条目 6 不存在");
    EXPECT_TRUE(shared.call("open_sticky_window", {{"itemId", "5"}})
                    .value.get<std::string>()
                    .starts_with("invalid args `itemId` for command `open_sticky_window`: "));
    // None of the three refusals may leave a window or an announcement behind.
    EXPECT_TRUE(shared.take_lines().empty());
    EXPECT_EQ(shared.call("list_open_stickies").value, json::array());
}

TEST(StickyWindows, ItemsInTheRecycleBinStillOpen) {
    SharedDesktop& shared = SharedDesktop::get();
    shared.add_item(8);
    // The row stays in the table with `deleted_at` set, so the check for a missing item must not
    // filter on that column.
    ASSERT_TRUE(shared.state().db_conn.lock()->exec(
        "UPDATE items SET deleted_at = 'yesterday' WHERE id = 8"));
    EXPECT_TRUE(shared.call("open_sticky_window", {{"itemId", 8}}).ok);
}

// The item is added before the lock is marked as failed, since adding it takes the same lock. The
// child reports its verdict through the exit code, 0 when the reply and the silence were both as
// expected, and `_Exit` ends it without running static destructors.
TEST(StickyWindows, OpenFailsWhenTheConnectionLockIsPoisoned) {
    // A broken lock cannot be mended, so it is broken in a child process only.
    EXPECT_EXIT(
        {
            SharedDesktop& shared = SharedDesktop::get();
            shared.add_item(5);
            shared.state().db_conn.mark_failed();
            const Reply reply = shared.call("open_sticky_window", {{"itemId", 5}});
            const bool expected = !reply.ok &&
                                  reply.value == "poisoned lock: another task failed inside" &&
                                  shared.take_lines().empty();
            std::_Exit(expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(StickyWindows, CloseAnnouncesAlsoWhenNothingWasOpen) {
    SharedDesktop& shared = SharedDesktop::get();
    shared.state().locked = true;  // no state check
    // Closing a note that is not open counts as success and still announces, so a caller need not
    // check first.
    Reply reply = shared.call("close_sticky_window", {{"itemId", 42}});
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.value, nullptr);
    EXPECT_EQ(shared.take_lines(), Lines{kChanged});

    WindowSpec spec;
    spec.label = "sticky-42";
    ASSERT_TRUE(current_platform()->create_window(spec));
    // Drops the line from creating the window, so that what follows belongs to the close command.
    shared.take_lines();
    reply = shared.call("close_sticky_window", {{"itemId", 42}});
    EXPECT_TRUE(reply.ok);
    // The destroyed window announces itself, then the command does.
    EXPECT_EQ(shared.take_lines(),
              (Lines{R"({"platform":"close-window","label":"sticky-42"})", kChanged, kChanged}));
    EXPECT_EQ(shared.call("list_open_stickies").value, json::array());
}

TEST(StickyWindows, CollapseResizesTheCallingWindow) {
    SharedDesktop& shared = SharedDesktop::get();
    WindowSpec spec;
    spec.label = "sticky-3";
    spec.width = 300;
    spec.height = 270;
    ASSERT_TRUE(current_platform()->create_window(spec));
    shared.take_lines();

    EXPECT_TRUE(shared.call("set_sticky_collapsed", {{"collapsed", true}}, "sticky-3").ok);
    EXPECT_TRUE(shared.call("set_sticky_collapsed", {{"collapsed", false}}, "sticky-3").ok);
    // Narrows the window below the minimum by hand; the next collapse must widen it to 260 instead
    // of keeping 200.
    shared.change_window("sticky-3", [](HeadlessWindow& w) { w.inner.width = 200; });
    EXPECT_TRUE(shared.call("set_sticky_collapsed", {{"collapsed", true}}, "sticky-3").ok);
    // The first two calls leave the width at 300 and change the height alone, 44 and then 270.
    EXPECT_EQ(
        shared.take_lines(),
        (Lines{R"({"platform":"set-inner-size","width":300.0,"height":44.0,"label":"sticky-3"})",
               R"({"platform":"set-inner-size","width":300.0,"height":270.0,"label":"sticky-3"})",
               R"({"platform":"set-inner-size","width":260.0,"height":44.0,"label":"sticky-3"})"}));

    // A window the desktop cannot find: the fallback width, then the desktop's error text.
    const Reply reply = shared.call("set_sticky_collapsed", {{"collapsed", true}}, "sticky-99");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "window not found: sticky-99");
    // The window exists here, so what fails is the missing argument.
    EXPECT_EQ(shared.call("set_sticky_collapsed", json::object(), "sticky-3").value,
              "invalid args `collapsed` for command `set_sticky_collapsed`: command "
              "set_sticky_collapsed missing required key collapsed");
}

TEST(StickyWindows, CollapseIsRefusedToEveryOtherWindow) {
    SharedDesktop& shared = SharedDesktop::get();
    shared.take_lines();
    // The prefix must stand at the very start, in lower case and with its dash. The last three
    // labels belong to no window, yet the answer is this refusal and not "window not found", so
    // the label is checked before the window is looked up.
    for (const std::string caller : {"main", "quick", "sticky", "Sticky-3", "xsticky-3"}) {
        const Reply reply = shared.call("set_sticky_collapsed", {{"collapsed", true}}, caller);
        EXPECT_FALSE(reply.ok) << caller;
        EXPECT_EQ(reply.value, "只有便签窗口可以折叠: " + caller);
    }
    // No window was resized.
    EXPECT_EQ(shared.take_lines(), Lines{});
}

}  // namespace
}  // namespace tekamo
