/*
 * Checks the tray from its build to its menu choices by comparing the exact JSON lines that the
 * headless desktop records. The desktop is shared, so a test that needs a tray first drops the old
 * one, builds anew and drains the recorded lines before the action it measures. It then reads back
 * lines, window state or exit code. Lines from the clean-up thread are polled for, since they may
 * arrive after the menu call has returned.
 */
#include "shell/tray.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/shell/headless_desktop.h"

namespace tekamo {
namespace {

using testing::SharedDesktop;
using Lines = std::vector<std::string>;

Settings in_language(const char* language) {
    Settings settings;
    settings.language = language;
    return settings;
}

TEST(Tray, BuiltOnceWithItsIdTooltipAndMenuInOrderInTheInterfaceLanguage) {
    struct Case {
        const char* language;
        std::string line;
    };
    const Case cases[] = {
        {"zh", R"({"platform":"build-tray","id":"main-tray","tooltip":"塔卡墨","items":[)"
               R"({"id":"show","text":"打开主窗口"},{"id":"quick","text":"快速记录"},)"
               R"({"id":"clean","text":"立即清理图片缓存"},{"id":"quit","text":"退出"}],)"
               R"("activate_item":"show"})"},
        {"en", R"({"platform":"build-tray","id":"main-tray","tooltip":"Parvilo","items":[)"
               R"({"id":"show","text":"Open Main Window"},{"id":"quick","text":"Quick Capture"},)"
               R"({"id":"clean","text":"Clean Image Cache Now"},{"id":"quit","text":"Quit"}],)"
               R"("activate_item":"show"})"},
    };
    for (const Case& c : cases) {
        SharedDesktop& shared = SharedDesktop::get();
        // build_tray fails while a tray exists, so the one left by the previous case or test has
        // to go first.
        shared.desktop().tray.reset();
        ASSERT_TRUE(build_tray(in_language(c.language)));
        EXPECT_EQ(shared.take_lines(), Lines{c.line}) << c.language;
        EXPECT_FALSE(build_tray(in_language(c.language))) << "the desktop refuses a second tray";
    }
}

TEST(Tray, AutoFollowsTheLocaleAndAnExplicitChoiceWins) {
    struct Case {
        const char* setting;
        const char* locale;
        const TrayTexts* texts;
    };
    // Under "auto" the locale decides: zh_CN.UTF-8 and zh_TW both give the Chinese texts, while
    // en_US.UTF-8, C and an empty locale give English. The last two rows pair an explicit language
    // with a locale that would pick the other table.
    const Case cases[] = {
        {"auto", "zh_CN.UTF-8", &kTrayTextsZh},
        {"auto", "zh_TW", &kTrayTextsZh},
        {"auto", "en_US.UTF-8", &kTrayTextsEn},
        {"auto", "C", &kTrayTextsEn},
        {"auto", "", &kTrayTextsEn},
        {"zh", "C", &kTrayTextsZh},
        {"en", "zh_CN.UTF-8", &kTrayTextsEn},
    };
    for (const Case& c : cases) {
        // Addresses are compared, so tray_texts must return a reference to the table itself, not a
        // copy with equal texts.
        EXPECT_EQ(&tray_texts(c.setting, c.locale), c.texts) << c.setting << " " << c.locale;
    }
}

TEST(Tray, ALanguageChangeRelabelsTheBuiltTrayAtOnce) {
    SharedDesktop& shared = SharedDesktop::get();
    shared.desktop().tray.reset();
    ASSERT_TRUE(build_tray(in_language("zh")));
    shared.take_lines();

    // The settings before the change come first, those after it second. The single line written
    // keeps the four item ids and carries only new texts.
    relabel_tray(in_language("zh"), in_language("en"));
    EXPECT_EQ(
        shared.take_lines(),
        (Lines{R"({"platform":"relabel-tray","tooltip":"Parvilo","items":[)"
               R"({"id":"show","text":"Open Main Window"},{"id":"quick","text":"Quick Capture"},)"
               R"({"id":"clean","text":"Clean Image Cache Now"},{"id":"quit","text":"Quit"}]})"}));
    EXPECT_EQ(shared.desktop().tray->items.back().text, "Quit");
    EXPECT_EQ(shared.desktop().tray->tooltip, "Parvilo");

    // The test runs in the "C" locale, where "auto" reads as English: nothing to change.
    relabel_tray(in_language("en"), in_language("auto"));
    EXPECT_EQ(shared.take_lines(), Lines{});
}

const Lines kMainForward{R"({"platform":"show-window","label":"main"})",
                         R"({"platform":"unminimize-window","label":"main"})",
                         R"({"platform":"focus-window","label":"main"})"};

// The lines written until `last` arrives from the clean-up's own thread (bounded wait).
Lines lines_until(SharedDesktop& shared, const std::string& last) {
    Lines lines;
    // If `last` never comes, the loop ends here and the caller's comparison fails with the lines
    // gathered so far, instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        for (std::string& line : shared.take_lines()) {
            lines.push_back(std::move(line));
        }
        // Only the newest line is checked, after the whole batch is taken. A different line
        // written behind `last` therefore keeps the loop running and shows up in the caller's
        // comparison.
        if (!lines.empty() && lines.back() == last) {
            break;
        }
        std::this_thread::yield();
    }
    return lines;
}

TEST(Tray, ShowBringsMainForward) {
    SharedDesktop& shared = SharedDesktop::get();
    shared.desktop().tray.reset();
    ASSERT_TRUE(build_tray(Settings{}));
    shared.change_window("main", [](HeadlessWindow& w) { w.visible = false; });
    shared.take_lines();
    ASSERT_TRUE(choose_tray_item(shared.desktop(), "show"));
    EXPECT_TRUE(shared.window_state("main").visible);
    EXPECT_EQ(shared.take_lines(), kMainForward);
}

TEST(Tray, CleanBringsMainForwardThenReportsThePassByEvents) {
    struct Case {
        const char* name;
        bool locked;
        std::string last;
    };
    const Case cases[] = {
        {"cleanup off", false, R"({"event":"cleanup-off","payload":null})"},
        {"locked", true, R"({"event":"cleanup-error","payload":"已锁定，解锁后再清理"})"},
    };
    for (const Case& c : cases) {
        SharedDesktop& shared = SharedDesktop::get();
        shared.desktop().tray.reset();
        ASSERT_TRUE(build_tray(Settings{}));
        shared.state().locked = c.locked;
        shared.take_lines();
        ASSERT_TRUE(choose_tray_item(shared.desktop(), "clean"));
        // The window lines must all come before the report, so each case expects exactly four
        // lines with the event at the end.
        Lines expected = kMainForward;
        expected.push_back(c.last);
        EXPECT_EQ(lines_until(shared, c.last), expected) << c.name;
    }
}

TEST(Tray, QuickWorksWhileLockedAndQuitEndsWithZero) {
    SharedDesktop& shared = SharedDesktop::get();
    shared.desktop().tray.reset();
    ASSERT_TRUE(build_tray(Settings{}));
    shared.take_lines();
    // The lock must not stop the tray's quick item, unlike the open_quick command, which is
    // refused in this state.
    shared.state().locked = true;
    ASSERT_TRUE(choose_tray_item(shared.desktop(), "quick"));
    EXPECT_TRUE(shared.window_state("quick").visible);
    EXPECT_EQ(shared.take_lines().back(), R"({"event":"quick-shown","payload":null})");

    ASSERT_TRUE(choose_tray_item(shared.desktop(), "quit"));
    EXPECT_EQ(shared.desktop().exit_code, 0);
    // No menu item has this id, so it must add nothing: the exit line from the quit choice stays
    // the only one.
    on_tray_menu_event("settings");
    EXPECT_EQ(shared.take_lines(), (Lines{R"({"platform":"exit","code":0})"}));
}

}  // namespace
}  // namespace tekamo
