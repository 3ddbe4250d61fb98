/*
 * Checks which global hotkeys end up held, and what gets reported, when they are switched on,
 * switched off or pressed. A test takes the shared desktop, which that very call resets, then sets
 * obstacles such as taken hotkeys or a locked state and runs `apply_hotkeys` on the current
 * platform. Results are read back from the desktop's record of held hotkeys, the returned error,
 * stderr and the lines written. Lines pile up until they are taken, so a test drains them before
 * the step it wants to observe.
 */
#include "shell/hotkeys.h"

#include <gtest/gtest.h>

#include "tests/shell/headless_desktop.h"

namespace tekamo {
namespace {

using testing::SharedDesktop;
using Lines = std::vector<std::string>;
using Held = std::set<std::string>;

Held held_hotkeys(SharedDesktop& shared) {
    Held held;
    for (const auto& [accelerator, handler] : shared.desktop().hotkeys) {
        held.insert(accelerator);
    }
    return held;
}

std::string held_elsewhere(const std::string& accelerator) {
    return accelerator + " is held by another program";
}

// `error` is compared just for rows with `ok` false. `skipped_lines` counts the warnings on
// stderr, which can appear on success too: one taken quick hotkey is a warning, two are a failure.
struct Outcome {
    const char* name;
    Held taken;
    bool ok;
    std::string error;
    Held held;
    int skipped_lines;
};

TEST(ApplyHotkeys, OutcomesByWhatOtherProgramsHold) {
    // With both quick hotkeys taken the two reasons are joined by "; " in the order they are
    // tried. The "all taken" row expects this same text, so the retrieve hotkey is not mentioned
    // there.
    const std::string quick_failed = std::string(kNoQuickHotkey) + held_elsewhere("Ctrl+Alt+N") +
                                     "; " + held_elsewhere("Ctrl+Shift+Q");
    const Outcome outcomes[] = {
        {"all free", {}, true, "", {"Ctrl+Alt+N", "Ctrl+Shift+Q", "Ctrl+Alt+M"}, 0},
        {"one quick taken", {"Ctrl+Alt+N"}, true, "", {"Ctrl+Shift+Q", "Ctrl+Alt+M"}, 1},
        {"both quick taken", {"Ctrl+Alt+N", "Ctrl+Shift+Q"}, false, quick_failed, {}, 2},
        {"all taken", {"Ctrl+Alt+N", "Ctrl+Shift+Q", "Ctrl+Alt+M"}, false, quick_failed, {}, 2},
        {"retrieve taken",
         {"Ctrl+Alt+M"},
         false,
         std::string(kNoRetrieveHotkey) + held_elsewhere("Ctrl+Alt+M"),
         {},
         0},
    };
    for (const Outcome& outcome : outcomes) {
        // Taken again in each round, because the reset in `get()` frees the hotkeys that the
        // previous row held.
        SharedDesktop& shared = SharedDesktop::get();
        shared.desktop().taken_hotkeys = outcome.taken;
        ::testing::internal::CaptureStderr();
        const auto applied = apply_hotkeys(current_platform(), true);
        const std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(applied.has_value(), outcome.ok) << outcome.name;
        if (!outcome.ok) {
            EXPECT_EQ(applied.error(), outcome.error) << outcome.name;
        }
        // A failure must leave nothing half held: in the "retrieve taken" row both quick hotkeys
        // are free, yet none may remain held afterwards.
        EXPECT_EQ(held_hotkeys(shared), outcome.held) << outcome.name;
        int skipped = 0;
        // Resuming one character past the last match counts each warning once.
        for (std::size_t at = errors.find(kQuickHotkeySkipped); at != std::string::npos;
             at = errors.find(kQuickHotkeySkipped, at + 1)) {
            ++skipped;
        }
        EXPECT_EQ(skipped, outcome.skipped_lines) << outcome.name << ": " << errors;
    }
}

TEST(ApplyHotkeys, BothQuickTakenNeverTriesTheRetrieveHotkey) {
    SharedDesktop& shared = SharedDesktop::get();
    // Ctrl+Alt+M stays free, so trying it would succeed and then need undoing, which writes an
    // unregister line. No lines at all rules that out.
    shared.desktop().taken_hotkeys = {"Ctrl+Alt+N", "Ctrl+Shift+Q"};
    ::testing::internal::CaptureStderr();
    ASSERT_FALSE(apply_hotkeys(current_platform(), true));
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(shared.take_lines().empty());
}

TEST(ApplyHotkeys, DisabledReleasesWhatAnEarlierCallHeld) {
    SharedDesktop& shared = SharedDesktop::get();
    ASSERT_TRUE(apply_hotkeys(current_platform(), true));
    // Drops what the first call wrote, so that the comparison below sees the releases alone, in
    // their fixed order.
    shared.take_lines();
    ASSERT_TRUE(apply_hotkeys(current_platform(), false));
    EXPECT_TRUE(held_hotkeys(shared).empty());
    EXPECT_EQ(shared.take_lines(),
              (Lines{R"({"platform":"unregister-hotkey","accelerator":"Ctrl+Alt+N"})",
                     R"({"platform":"unregister-hotkey","accelerator":"Ctrl+Shift+Q"})",
                     R"({"platform":"unregister-hotkey","accelerator":"Ctrl+Alt+M"})"}));
}

TEST(ApplyHotkeys, TwiceInARowHoldsEachOnceAndAPressRunsOnce) {
    SharedDesktop& shared = SharedDesktop::get();
    ASSERT_TRUE(apply_hotkeys(current_platform(), true));
    ASSERT_TRUE(apply_hotkeys(current_platform(), true));
    // A set would hide a duplicate, so the single "quick-shown" after one press is what proves
    // that the handler was not installed twice.
    EXPECT_EQ(held_hotkeys(shared).size(), 3u);
    shared.take_lines();
    ASSERT_TRUE(press_hotkey(shared.desktop(), "Ctrl+Shift+Q"));
    const Lines lines = shared.take_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), R"({"event":"quick-shown","payload":null})"),
              1);
}

TEST(ApplyHotkeys, ASessionWithoutGlobalHotkeysSaysSoAndHoldsNone) {
    SharedDesktop& shared = SharedDesktop::get();
    shared.desktop().hotkeys_unavailable = "no global grabs here";
    const auto applied = apply_hotkeys(current_platform(), true);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), std::string(kNoGlobalHotkeys) + "no global grabs here");
    EXPECT_TRUE(held_hotkeys(shared).empty());
    EXPECT_TRUE(apply_hotkeys(current_platform(), false)) << "switching them off needs no grabs";
}

TEST(HotkeyPresses, QuickHotkeyShowsTheQuickWindowEvenWhileLocked) {
    SharedDesktop& shared = SharedDesktop::get();
    // Must follow `get()`, whose reset unlocks the state.
    shared.state().locked = true;
    ASSERT_TRUE(apply_hotkeys(current_platform(), true));
    shared.take_lines();
    ASSERT_TRUE(press_hotkey(shared.desktop(), "Ctrl+Alt+N"));
    EXPECT_TRUE(shared.window_state("quick").visible);
    EXPECT_EQ(shared.take_lines(), (Lines{R"({"platform":"show-window","label":"quick"})",
                                          R"({"platform":"focus-window","label":"quick"})",
                                          R"({"event":"quick-shown","payload":null})"}));
}

TEST(HotkeyPresses, RetrieveHotkeyBringsBackAMinimizedMainThenFocusesSearch) {
    SharedDesktop& shared = SharedDesktop::get();
    shared.change_window("main", [](HeadlessWindow& w) { w.minimized = true; });
    ASSERT_TRUE(apply_hotkeys(current_platform(), true));
    shared.take_lines();
    ASSERT_TRUE(press_hotkey(shared.desktop(), "Ctrl+Alt+M"));
    EXPECT_FALSE(shared.window_state("main").minimized);
    EXPECT_EQ(shared.take_lines(), (Lines{R"({"platform":"show-window","label":"main"})",
                                          R"({"platform":"unminimize-window","label":"main"})",
                                          R"({"platform":"focus-window","label":"main"})",
                                          R"({"event":"focus-search","payload":null})"}));

    shared.desktop().windows.erase("main");
    // Called directly, without a press. The earlier lines were already taken, so an empty list
    // means that neither a window action nor the event was sent.
    on_retrieve_hotkey();
    EXPECT_TRUE(shared.take_lines().empty()) << "no main page to focus";
}

}  // namespace
}  // namespace tekamo
