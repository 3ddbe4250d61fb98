/*
 * Checks that `update_settings` carries a whole settings object to the system, the database, the
 * cache, the pages and the tray, and what remains when a step fails. Start at login is switched
 * first and the hotkeys follow; storing comes after both, so a failure in either leaves database
 * and cache as they were. Window changes, the announcement and the tray labels follow a successful
 * store. Most tests begin with `start_from`, which brings cache, database and desktop into
 * agreement, and then set up the one difference or failure they are about.
 */
#include "shell/settings_apply.h"

#include <gtest/gtest.h>

#include "shell/hotkeys.h"
#include "tests/shell/headless_desktop.h"

namespace tekamo {
namespace {

using testing::SharedDesktop;
using Lines = std::vector<std::string>;
using nlohmann::json;

// Reads the database afresh, so a test can tell what was stored from what is merely cached.
Settings stored(SharedDesktop& shared) {
    return load_settings(*shared.state().db_conn.lock());
}

// The cache, the database and the desktop as a successful earlier call left them.
void start_from(SharedDesktop& shared, const Settings& settings) {
    *shared.state().settings_cache.lock() = settings;
    // A failed ASSERT here leaves this helper only; the calling test is marked as failed but runs
    // on.
    ASSERT_TRUE(save_settings(*shared.state().db_conn.lock(), settings));
    // Overwrites the system's switch with the setting, so a test that wants the two to differ must
    // change the desktop after this helper has run.
    shared.desktop().autostart = settings.autostart;
    if (settings.hotkey_enabled) {
        // Needs the hotkeys to be free. Tests that mark some as taken therefore do so afterwards.
        ASSERT_TRUE(apply_hotkeys(current_platform(), true));
    }
    shared.take_lines();
}

// Looks at the start of the line alone, so the announcement is found whatever settings it carries.
bool settings_announced(const Lines& lines) {
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with(R"({"event":"settings-changed")");
    });
}

// The object given replaces the settings and is not merged into them: with just `theme` sent,
// `backup_keep` falls from 30 to its default and `autostart` from true to false, which also
// switches it off in the system.
TEST(UpdateSettings, MissingKeysTakeTheirDefaultsAndSwitchAutostartOff) {
    SharedDesktop& shared = SharedDesktop::get();
    Settings before;
    before.autostart = true;
    before.backup_keep = 30;
    before.language = "en";
    start_from(shared, before);

    const Reply reply = shared.call("update_settings", {{"cfg", {{"theme", "light"}}}});
    ASSERT_TRUE(reply.ok) << reply.value;
    Settings expected;
    expected.theme = "light";
    EXPECT_EQ(reply.value, serialize_settings(expected));
    EXPECT_EQ(stored(shared), expected);
    EXPECT_EQ(*shared.state().settings_cache.lock(), expected);
    EXPECT_FALSE(shared.desktop().autostart);
    // The hotkeys were on before and are on by default, so they stay untouched: no release shows
    // up among the lines. The main window is unpinned by default, hence the return to 100 percent.
    EXPECT_EQ(shared.take_lines(),
              (Lines{R"({"platform":"set-autostart","enabled":false})",
                     R"({"platform":"set-window-alpha","percent":100,"label":"main"})",
                     nlohmann::ordered_json{{"event", "settings-changed"}, {"payload", reply.value}}
                         .dump()}));
}

TEST(UpdateSettings, ValuesOutOfRangeAreStoredNormalised) {
    SharedDesktop& shared = SharedDesktop::get();
    // Out-of-range numbers are pulled to the nearest limit instead of being refused: 120 becomes
    // 98 and -5 becomes 0. The reply shows the corrected values, not the ones sent.
    const Reply reply = shared.call(
        "update_settings", {{"cfg", {{"blur_opacity", 120}, {"clipboard_clear_secs", -5}}}});
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value["blur_opacity"], 98);
    EXPECT_EQ(reply.value["clipboard_clear_secs"], 0);
    EXPECT_EQ(stored(shared).blur_opacity, 98);
    EXPECT_EQ(shared.state().settings_cache.lock()->clipboard_clear_secs, 0);
}

TEST(UpdateSettings, AHotkeyFailureKeepsTheAutostartChangeAndStoresNothing) {
    SharedDesktop& shared = SharedDesktop::get();
    Settings before;
    // Hotkeys start off, so that the request has to acquire them and runs into the taken one.
    before.hotkey_enabled = false;
    start_from(shared, before);
    shared.desktop().taken_hotkeys = {"Ctrl+Alt+M"};

    const Reply reply =
        shared.call("update_settings", {{"cfg", {{"autostart", true}, {"hotkey_enabled", true}}}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value,
              std::string(kNoRetrieveHotkey) + "Ctrl+Alt+M is held by another program");
    EXPECT_TRUE(shared.desktop().autostart) << "start at login stays switched";
    // The two quick hotkeys were free, so an empty record shows that they were given back after
    // the third failed.
    EXPECT_TRUE(shared.desktop().hotkeys.empty());
    // The database still says that start at login is off although the system now has it on; a
    // failed call does not roll the switch back.
    EXPECT_EQ(stored(shared), before);
    EXPECT_EQ(*shared.state().settings_cache.lock(), before);
    EXPECT_FALSE(settings_announced(shared.take_lines()));
}

TEST(UpdateSettings, AFailedAutostartSwitchStoresNothing) {
    SharedDesktop& shared = SharedDesktop::get();
    start_from(shared, Settings{});
    shared.desktop().autostart_failure = "read-only folder";

    const Reply reply = shared.call("update_settings", {{"cfg", {{"autostart", true}}}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, std::string(kAutostartSwitchFailed) + "read-only folder");
    EXPECT_FALSE(stored(shared).autostart);
    // No line at all means that the call stopped at this first step, before hotkeys, windows or
    // pages were reached.
    EXPECT_TRUE(shared.take_lines().empty());
}

TEST(UpdateSettings, AutostartAlreadyOnInTheSystemIsOnlyStored) {
    SharedDesktop& shared = SharedDesktop::get();
    start_from(shared, Settings{});
    // The stored setting is still off while the system is already on. No switch is expected, so
    // the decision rests on the system's real state and not on the old setting.
    shared.desktop().autostart = true;
    const Reply reply = shared.call("update_settings", {{"cfg", {{"autostart", true}}}});
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_TRUE(stored(shared).autostart);
    for (const std::string& line : shared.take_lines()) {
        EXPECT_FALSE(line.starts_with(R"({"platform":"set-autostart")")) << line;
    }
}

TEST(UpdateSettings, HotkeysOffReleasesAllThree) {
    SharedDesktop& shared = SharedDesktop::get();
    start_from(shared, Settings{});
    // Guards the premise that hotkeys are on by default; without it the empty record below would
    // prove nothing.
    ASSERT_EQ(shared.desktop().hotkeys.size(), 3u);
    const Reply reply = shared.call("update_settings", {{"cfg", {{"hotkey_enabled", false}}}});
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_TRUE(shared.desktop().hotkeys.empty());
    EXPECT_FALSE(stored(shared).hotkey_enabled);
}

TEST(UpdateSettings, PinningFollowsAChangeAndTranslucencyOffMakesMainOpaque) {
    SharedDesktop& shared = SharedDesktop::get();
    start_from(shared, Settings{});
    ASSERT_TRUE(shared.call("update_settings", {{"cfg", {{"always_on_top", true}}}}).ok);
    EXPECT_TRUE(shared.window_state("main").always_on_top);
    EXPECT_EQ(shared.take_lines().front(),
              R"({"platform":"set-always-on-top","on_top":true,"label":"main"})")
        << "translucency on and pinned: the focus decides the opacity";

    // Stands in for a window that has turned translucent, so that 100 afterwards has to come from
    // the call.
    shared.change_window("main", [](HeadlessWindow& w) { w.alpha_percent = 80; });
    // `always_on_top` is repeated because leaving it out would mean its default and unpin the
    // window.
    ASSERT_TRUE(shared
                    .call("update_settings",
                          {{"cfg", {{"always_on_top", true}, {"blur_translucent", false}}}})
                    .ok);
    EXPECT_EQ(shared.window_state("main").alpha_percent, 100);
    EXPECT_TRUE(shared.window_state("main").always_on_top);
}

TEST(UpdateSettings, ALanguageChangeRelabelsTheTrayOnceStored) {
    SharedDesktop& shared = SharedDesktop::get();
    Settings before;
    before.language = "zh";
    start_from(shared, before);
    // This failure stays in place for the rest of the test. The second request leaves `autostart`
    // out, so it asks for off, which is what the system has, and no switch is attempted that could
    // fail.
    shared.desktop().autostart_failure = "read-only folder";
    ASSERT_FALSE(
        shared.call("update_settings", {{"cfg", {{"language", "en"}, {"autostart", true}}}}).ok);
    EXPECT_TRUE(shared.take_lines().empty()) << "a refused change keeps the tray as it is";

    ASSERT_TRUE(shared.call("update_settings", {{"cfg", {{"language", "en"}}}}).ok);
    const Lines lines = shared.take_lines();
    ASSERT_FALSE(lines.empty());
    // The relabelling is the last line written. Only its beginning is compared, up to the tooltip.
    EXPECT_TRUE(lines.back().starts_with(R"({"platform":"relabel-tray","tooltip":"Parvilo",)"))
        << lines.back();
    EXPECT_EQ(shared.desktop().tray->tooltip, "Parvilo");
}

TEST(UpdateSettings, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        json args;
        std::string error;
    };
    // The argument rows fail while `cfg` is being read, before anything is applied.
    // 18446744073709551615 is the largest unsigned 64-bit number and does not fit a signed one, so
    // it is refused as a value, while 2.5 is refused as a type.
    const Case cases[] = {
        {"wrong type",
         {{"cfg", {{"close_to_tray", "yes"}}}},
         "invalid args `cfg` for command `update_settings`: invalid type: string, expected a "
         "boolean for field `close_to_tray`"},
        {"fraction",
         {{"cfg", {{"backup_keep", 2.5}}}},
         "invalid args `cfg` for command `update_settings`: invalid type: floating point 2.5, "
         "expected i64 for field `backup_keep`"},
        {"too large",
         {{"cfg", {{"backup_keep", 18446744073709551615ull}}}},
         "invalid args `cfg` for command `update_settings`: invalid value: integer "
         "18446744073709551615, expected i64 for field `backup_keep`"},
        {"not an object",
         {{"cfg", json::array()}},
         "invalid args `cfg` for command `update_settings`: invalid type: array, expected struct "
         "Settings"},
        {"missing", json::object(),
         "invalid args `cfg` for command `update_settings`: command update_settings missing "
         "required key cfg"},
    };
    for (const Case& c : cases) {
        SharedDesktop& shared = SharedDesktop::get();
        const Reply reply = shared.call("update_settings", c.args);
        EXPECT_FALSE(reply.ok) << c.name;
        EXPECT_EQ(reply.value, c.error) << c.name;
        EXPECT_TRUE(shared.take_lines().empty()) << c.name;
    }

    SharedDesktop& shared = SharedDesktop::get();
    shared.state().locked = true;
    const Reply locked = shared.call("update_settings", {{"cfg", {{"autostart", true}}}});
    EXPECT_EQ(locked.value, "LOCKED: 已锁定，请先输入口令解锁");
    // Unlocked again so that the next refusal can be blamed on the database move alone.
    shared.state().locked = false;
    shared.state().db_switching = true;
    // An empty object is valid, since missing keys take their defaults, so this refusal comes from
    // the state and not from the arguments.
    const Reply moving = shared.call("update_settings", {{"cfg", json::object()}});
    EXPECT_EQ(moving.value, "DB_SWITCHING: 数据库正在迁移位置，请稍候重试");
    EXPECT_FALSE(shared.desktop().autostart);
    EXPECT_TRUE(shared.take_lines().empty());
}

TEST(UpdateSettings, UnknownKeysAreIgnored) {
    SharedDesktop& shared = SharedDesktop::get();
    const Reply reply =
        shared.call("update_settings", {{"cfg", {{"theme", "system"}, {"colour", 3}}}});
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value["theme"], "system");
    // The unknown key is dropped, not carried through to the reply.
    EXPECT_FALSE(reply.value.contains("colour"));
}

}  // namespace
}  // namespace tekamo
