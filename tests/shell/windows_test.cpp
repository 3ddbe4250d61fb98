/*
 * Checks how window events, the show helpers and the quick-window commands act on a headless
 * desktop. A test puts settings, lock flags or windows into the state it needs, calls the function
 * or command, then compares the window state and the exact lines recorded, whose order is part of
 * the contract. Reading the lines also empties the record, so each comparison covers just what
 * happened since the previous one. Several tests erase a window to pin down what still happens
 * without it.
 */
#include "shell/windows.h"

#include <gtest/gtest.h>

#include "tests/shell/headless_desktop.h"

namespace tekamo {
namespace {

using testing::SharedDesktop;
using Lines = std::vector<std::string>;

// The guard returned by lock() is a temporary that lives to the end of the statement, so the whole
// copy is made under the lock and the lock is free again before an event handler needs the
// settings.
void set_settings(SharedDesktop& shared, const Settings& settings) {
    *shared.state().settings_cache.lock() = settings;
}

TEST(MainWindowOpacity, TranslucentOnlyWhenPinnedTranslucentAndUnfocused) {
    struct Case {
        bool always_on_top;
        bool blur_translucent;
        std::int64_t blur_opacity;
        bool focused;
        int opacity;
    };
    // All three conditions must hold for the window to be translucent, and the last three rows
    // break one each and get 100. Otherwise the stored percentage is clamped to 50 through 98: 30
    // and -5 become 50, 99 becomes 98, and 80 stays as it is.
    const Case cases[] = {
        {true, true, 80, false, 80},   {true, true, 30, false, 50},   {true, true, 99, false, 98},
        {true, true, 50, false, 50},   {true, true, 98, false, 98},   {true, true, -5, false, 50},
        {false, true, 80, false, 100}, {true, false, 80, false, 100}, {true, true, 80, true, 100},
    };
    for (const Case& c : cases) {
        Settings settings;
        settings.always_on_top = c.always_on_top;
        settings.blur_translucent = c.blur_translucent;
        settings.blur_opacity = c.blur_opacity;
        EXPECT_EQ(main_window_opacity(settings, c.focused), c.opacity)
            << c.always_on_top << c.blur_translucent << " " << c.blur_opacity << " " << c.focused;
    }
}

TEST(MainWindowEvents, FocusChangeSetsTheOpacityThenAnnouncesTheFlag) {
    SharedDesktop& shared = SharedDesktop::get();
    Settings settings;
    settings.always_on_top = true;
    // A value below the lower bound shows that the event path clamps too: 30 is applied as 50.
    // blur_translucent keeps its default, which has to be true for this result.
    settings.blur_opacity = 30;
    set_settings(shared, settings);

    EXPECT_EQ(on_window_event("main", WindowEventKind::blurred), CloseDecision::allow);
    EXPECT_EQ(shared.window_state("main").alpha_percent, 50);
    EXPECT_EQ(on_window_event("main", WindowEventKind::focused), CloseDecision::allow);
    EXPECT_EQ(shared.window_state("main").alpha_percent, 100);
    // The alpha line comes before the event for both changes, so a listener that hears of the
    // focus change finds the opacity already set. The extra parentheses keep the preprocessor from
    // splitting the braced list at its commas.
    EXPECT_EQ(shared.take_lines(),
              (Lines{R"({"platform":"set-window-alpha","percent":50,"label":"main"})",
                     R"({"event":"main-focus-changed","payload":false})",
                     R"({"platform":"set-window-alpha","percent":100,"label":"main"})",
                     R"({"event":"main-focus-changed","payload":true})"}));
}

TEST(MainWindowEvents, FocusChangeIsAnnouncedEvenWithoutTheWindow) {
    SharedDesktop& shared = SharedDesktop::get();
    // With no window there is no alpha to set, so that line is absent, but the event does not
    // depend on the window and must still go out.
    shared.desktop().windows.erase("main");
    on_window_event("main", WindowEventKind::blurred);
    EXPECT_EQ(shared.take_lines(), (Lines{R"({"event":"main-focus-changed","payload":false})"}));
}

TEST(MainWindowEvents, CloseGoesToTheTrayOrEndsTheProgram) {
    SharedDesktop& shared = SharedDesktop::get();
    // Default settings apply here, so the close request is turned into hiding: the decision is
    // prevent and no exit code is set.
    EXPECT_EQ(on_window_event("main", WindowEventKind::close_requested), CloseDecision::prevent);
    EXPECT_FALSE(shared.window_state("main").visible);
    EXPECT_FALSE(shared.desktop().exit_code.has_value());
    EXPECT_EQ(shared.take_lines(), (Lines{R"({"platform":"hide-window","label":"main"})"}));

    Settings settings;
    // With this off, the same request is allowed and also ends the program with code 0, rather
    // than just closing one window.
    settings.close_to_tray = false;
    set_settings(shared, settings);
    EXPECT_EQ(on_window_event("main", WindowEventKind::close_requested), CloseDecision::allow);
    EXPECT_EQ(shared.desktop().exit_code, 0);
    EXPECT_EQ(shared.take_lines(), (Lines{R"({"platform":"exit","code":0})"}));
}

TEST(MainWindowEvents, WithoutATrayToComeBackFromCloseMinimizesInstead) {
    SharedDesktop& shared = SharedDesktop::get();
    // Hiding main now would leave no tray icon to bring it back, so it is minimized and stays
    // visible to the desktop. The close is still prevented and the program keeps running.
    shared.desktop().tray_shown = false;
    EXPECT_EQ(on_window_event("main", WindowEventKind::close_requested), CloseDecision::prevent);
    EXPECT_TRUE(shared.window_state("main").visible);
    EXPECT_TRUE(shared.window_state("main").minimized);
    EXPECT_FALSE(shared.desktop().exit_code.has_value());
    EXPECT_EQ(shared.take_lines(), (Lines{R"({"platform":"minimize-window","label":"main"})"}));
}

TEST(MainWindowEvents, ClosingMainThroughTheDesktopAsksTheHookFirst) {
    SharedDesktop& shared = SharedDesktop::get();
    // The call reports success although the window is not destroyed: the hook answers prevent and
    // hides it, which is why the window still exists to be inspected afterwards.
    ASSERT_TRUE(current_platform()->close_window("main"));
    EXPECT_FALSE(shared.window_state("main").visible);
    EXPECT_EQ(shared.take_lines(), (Lines{R"({"platform":"hide-window","label":"main"})"}));
}

TEST(WindowEvents, DestroyedStickyWindowsAreAnnouncedAndOtherEventsIgnored) {
    SharedDesktop& shared = SharedDesktop::get();
    // The prefix "sticky-" alone decides, so an empty or non-numeric rest counts as well. Of the
    // three events sent per label, only destroyed writes a line.
    for (const char* label : {"sticky-5", "sticky-", "sticky-x"}) {
        EXPECT_EQ(on_window_event(label, WindowEventKind::destroyed), CloseDecision::allow);
        EXPECT_EQ(on_window_event(label, WindowEventKind::close_requested), CloseDecision::allow);
        on_window_event(label, WindowEventKind::focused);
        EXPECT_EQ(shared.take_lines(), (Lines{R"({"event":"stickies-changed","payload":null})"}))
            << label;
    }
    // These labels lack the full prefix, "stickyx" for want of the dash, so their destruction is
    // silent. Over all six calls the only line is the hide caused by the close request for main.
    for (const char* label : {"quick", "stickyx", "main"}) {
        // Both sides are booleans: prevent is expected for main and not for the others. The
        // string_view makes the label compare by its characters instead of by pointer.
        EXPECT_EQ(
            on_window_event(label, WindowEventKind::close_requested) == CloseDecision::prevent,
            std::string_view(label) == "main");
        on_window_event(label, WindowEventKind::destroyed);
    }
    EXPECT_EQ(shared.take_lines(), (Lines{R"({"platform":"hide-window","label":"main"})"}));
}

TEST(ShowWindows, MainIsShownUnminimizedAndFocusedInThatOrder) {
    SharedDesktop& shared = SharedDesktop::get();
    shared.change_window("main", [](HeadlessWindow& w) {
        w.visible = false;
        w.minimized = true;
    });
    // The arguments and the directory of the second start have no effect on the result: main is
    // brought forward just the same.
    on_second_instance({"--anything"}, "/elsewhere");
    const HeadlessWindow main = shared.window_state("main");
    EXPECT_TRUE(main.visible);
    EXPECT_FALSE(main.minimized);
    EXPECT_TRUE(main.focused);
    EXPECT_EQ(shared.take_lines(), (Lines{R"({"platform":"show-window","label":"main"})",
                                          R"({"platform":"unminimize-window","label":"main"})",
                                          R"({"platform":"focus-window","label":"main"})"}));

    // A missing main window is skipped quietly, with no lines and no failure.
    shared.desktop().windows.erase("main");
    show_main_window(current_platform());
    EXPECT_TRUE(shared.take_lines().empty());
}

TEST(ShowWindows, QuickIsShownFocusedAndAnnouncedOnlyWhenItExists) {
    SharedDesktop& shared = SharedDesktop::get();
    show_quick_window(current_platform());
    // Unlike main, quick gets no unminimize step. The event comes last, once the window is shown
    // and focused.
    EXPECT_EQ(shared.take_lines(), (Lines{R"({"platform":"show-window","label":"quick"})",
                                          R"({"platform":"focus-window","label":"quick"})",
                                          R"({"event":"quick-shown","payload":null})"}));
    shared.desktop().windows.erase("quick");
    show_quick_window(current_platform());
    EXPECT_TRUE(shared.take_lines().empty());
}

TEST(QuickCommands, OpenQuickPassesTheStateGate) {
    SharedDesktop& shared = SharedDesktop::get();
    shared.state().locked = true;
    Reply reply = shared.call("open_quick");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "LOCKED: 已锁定，请先输入口令解锁");
    // The locked flag is still set here, so this shows that a database move is reported ahead of
    // the lock when both apply.
    shared.state().db_switching = true;
    EXPECT_EQ(shared.call("open_quick").value, "DB_SWITCHING: 数据库正在迁移位置，请稍候重试");
    // Both refusals must come before any window work, so nothing is shown and nothing is written.
    EXPECT_FALSE(shared.window_state("quick").visible);
    EXPECT_TRUE(shared.take_lines().empty());

    shared.state().locked = false;
    shared.state().db_switching = false;
    reply = shared.call("open_quick");
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.value, nullptr);
    EXPECT_TRUE(shared.window_state("quick").visible);
    EXPECT_EQ(shared.take_lines().back(), R"({"event":"quick-shown","payload":null})");

    // A missing window is not an error for the command: it still answers ok, but no quick-shown
    // event goes out.
    shared.desktop().windows.erase("quick");
    reply = shared.call("open_quick");
    EXPECT_TRUE(reply.ok);
    EXPECT_TRUE(shared.take_lines().empty());
}

TEST(QuickCommands, HideQuickAnswersNullWhetherShownHiddenOrGone) {
    SharedDesktop& shared = SharedDesktop::get();
    shared.state().locked = true;  // no state check
    shared.change_window("quick", [](HeadlessWindow& w) { w.visible = true; });
    EXPECT_TRUE(shared.call("hide_quick").ok);
    EXPECT_FALSE(shared.window_state("quick").visible);
    EXPECT_TRUE(shared.call("hide_quick").ok);
    shared.desktop().windows.erase("quick");
    const Reply reply = shared.call("hide_quick");
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.value, nullptr);
    // Three calls leave two lines: hiding is requested again for a window already hidden, and only
    // the erased window is passed over.
    EXPECT_EQ(shared.take_lines(), (Lines{R"({"platform":"hide-window","label":"quick"})",
                                          R"({"platform":"hide-window","label":"quick"})"}));
}

}  // namespace
}  // namespace tekamo
