/*
 * Checks how a requested opacity becomes a window's alpha, and how pinning the main window changes
 * the desktop, the stored settings and the pages. The first test covers the plain arithmetic; the
 * others send commands through the dispatcher under a window label and compare the reply with the
 * window record, the settings cache, the database and the lines written. The order of those lines
 * shows the order of the steps: the window is changed first and the settings are announced last.
 * Opacity needs no unlocked state, while pinning does.
 */
#include "shell/opacity.h"

#include <gtest/gtest.h>

#include "tests/shell/headless_desktop.h"

namespace tekamo {
namespace {

using testing::SharedDesktop;
using Lines = std::vector<std::string>;
using nlohmann::json;

// The percent is held between 35 and 100 before it is scaled, and the byte is cut down, not
// rounded: 50 gives 50 * 255 / 100 = 127.5, so 127, and 0 is first raised to 35, giving 89.25, so
// 89.
TEST(WindowAlpha, PercentIsRaisedToTheMinimumAndOpaqueFromHundred) {
    const std::pair<int, int> percents[] = {{0, 35},  {10, 35},   {35, 35},   {36, 36},
                                            {99, 99}, {100, 100}, {101, 100}, {255, 100}};
    for (const auto& [asked, given] : percents) {
        EXPECT_EQ(effective_opacity_percent(asked), given) << asked;
    }
    const std::pair<int, int> alphas[] = {{0, 89},   {35, 89},  {50, 127}, {72, 183},
                                          {80, 204}, {98, 249}, {99, 252}, {100, 255}};
    for (const auto& [percent, alpha] : alphas) {
        EXPECT_EQ(window_alpha_byte(percent), alpha) << percent;
    }
}

TEST(SetWindowOpacity, ActsOnTheCallingWindowWithoutStateCheck) {
    SharedDesktop& shared = SharedDesktop::get();
    WindowSpec spec;
    spec.label = "sticky-4";
    ASSERT_TRUE(current_platform()->create_window(spec));
    // Removes the line about creating the window, since `front()` below must be the first opacity
    // change.
    shared.take_lines();
    // Set after the window exists; the calls must still succeed while locked.
    shared.state().locked = true;
    const std::pair<int, int> cases[] = {{0, 35},  {10, 35},   {35, 35},   {72, 72},
                                         {80, 80}, {100, 100}, {101, 100}, {255, 100}};
    for (const auto& [asked, given] : cases) {
        const Reply reply = shared.call("set_window_opacity", {{"alphaPct", asked}}, "sticky-4");
        ASSERT_TRUE(reply.ok) << asked << reply.value;
        EXPECT_EQ(reply.value, nullptr);
        EXPECT_EQ(shared.window_state("sticky-4").alpha_percent, given) << asked;
    }
    // The label passed with the call picks the window, so the main window keeps its full opacity.
    EXPECT_EQ(shared.window_state("main").alpha_percent, 100);
    // The first case asked for 0, and the line carries the raised value, 35, not the one
    // requested.
    EXPECT_EQ(shared.take_lines().front(),
              R"({"platform":"set-window-alpha","percent":35,"label":"sticky-4"})");
}

TEST(SetWindowOpacity, ValuesOutsideAByteFailExtractionAndChangeNothing) {
    SharedDesktop& shared = SharedDesktop::get();
    // 256 and -1 lie just outside a byte; the rest are a fraction, a string and null. They are
    // refused instead of being raised or lowered into range, unlike 255, which is a valid byte and
    // counts as 100.
    for (const json& value : {json(256), json(-1), json(50.5), json("80"), json(nullptr)}) {
        const Reply reply = shared.call("set_window_opacity", {{"alphaPct", value}});
        EXPECT_FALSE(reply.ok);
        // Only the start is compared, because the rest of the text depends on the value.
        EXPECT_TRUE(reply.value.get<std::string>().starts_with(
            "invalid args `alphaPct` for command `set_window_opacity`: "))
            << reply.value;
    }
    EXPECT_TRUE(shared.take_lines().empty());
}

TEST(SetWindowOpacity, AMissingWindowFailsWithTheDesktopsText) {
    SharedDesktop& shared = SharedDesktop::get();
    // 80 is a valid percent, so the failure can come from the window lookup alone.
    const Reply reply = shared.call("set_window_opacity", {{"alphaPct", 80}}, "sticky-77");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "window not found: sticky-77");
}

TEST(SetMainAlwaysOnTop, PinsStoresCachesAndAnnounces) {
    SharedDesktop& shared = SharedDesktop::get();
    const Reply reply = shared.call("set_main_always_on_top", {{"enabled", true}});
    ASSERT_TRUE(reply.ok) << reply.value;
    Settings expected;
    expected.always_on_top = true;
    EXPECT_EQ(reply.value, serialize_settings(expected));
    EXPECT_TRUE(shared.window_state("main").always_on_top);
    EXPECT_TRUE(shared.state().settings_cache.lock()->always_on_top);
    EXPECT_TRUE(load_settings(*shared.state().db_conn.lock()).always_on_top);
    // The payload is built from the reply, so pages must receive exactly the settings that the
    // caller got back.
    EXPECT_EQ(shared.take_lines(),
              (Lines{R"({"platform":"set-always-on-top","on_top":true,"label":"main"})",
                     nlohmann::ordered_json{{"event", "settings-changed"}, {"payload", reply.value}}
                         .dump()}));
}

TEST(SetMainAlwaysOnTop, UnpinningMakesTheMainWindowOpaque) {
    SharedDesktop& shared = SharedDesktop::get();
    // Starts pinned and at 80, so that both assertions further down need a real change to hold.
    shared.change_window("main", [](HeadlessWindow& w) {
        w.always_on_top = true;
        w.alpha_percent = 80;
    });
    const Reply reply = shared.call("set_main_always_on_top", {{"enabled", false}});
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value["always_on_top"], false);
    EXPECT_FALSE(shared.window_state("main").always_on_top);
    EXPECT_EQ(shared.window_state("main").alpha_percent, 100);
    const Lines lines = shared.take_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], R"({"platform":"set-window-alpha","percent":100,"label":"main"})");
    EXPECT_TRUE(lines[2].starts_with(R"({"event":"settings-changed","payload":{)")) << lines[2];
    EXPECT_NE(lines[2].find(R"("always_on_top":false)"), std::string::npos);
}

TEST(SetMainAlwaysOnTop, WithoutAMainWindowTheSettingIsStillStored) {
    SharedDesktop& shared = SharedDesktop::get();
    // Here a missing window is no error, in contrast to `set_window_opacity`: the pin step is
    // passed over and the setting is still stored and announced.
    shared.desktop().windows.erase("main");
    ASSERT_TRUE(shared.call("set_main_always_on_top", {{"enabled", true}}).ok);
    EXPECT_TRUE(shared.state().settings_cache.lock()->always_on_top);
    const Lines lines = shared.take_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(R"({"event":"settings-changed")"));
}

TEST(SetMainAlwaysOnTop, StateGateChangesNothing) {
    SharedDesktop& shared = SharedDesktop::get();
    shared.state().locked = true;
    const Reply reply = shared.call("set_main_always_on_top", {{"enabled", true}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "LOCKED: 已锁定，请先输入口令解锁");
    // The state is checked before the window is touched, so a refusal leaves no pin behind.
    EXPECT_FALSE(shared.window_state("main").always_on_top);
    EXPECT_FALSE(shared.state().settings_cache.lock()->always_on_top);
    EXPECT_TRUE(shared.take_lines().empty());
}

TEST(SetMainAlwaysOnTop, AFailedStoreLeavesCacheAndPagesAlone) {
    SharedDesktop& shared = SharedDesktop::get();
    // A cache that came from a failed read is never written back.
    shared.state().settings_cache.lock()->from_fallback = true;
    const Reply reply = shared.call("set_main_always_on_top", {{"enabled", true}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, kFallbackSettingsNotSaved);
    // The pin comes before the store and is not taken back when the store fails, so window and
    // cache differ afterwards. No "settings-changed" goes out.
    EXPECT_TRUE(shared.window_state("main").always_on_top);
    EXPECT_FALSE(shared.state().settings_cache.lock()->always_on_top);
    EXPECT_EQ(shared.take_lines(),
              (Lines{R"({"platform":"set-always-on-top","on_top":true,"label":"main"})"}));
}

}  // namespace
}  // namespace tekamo
