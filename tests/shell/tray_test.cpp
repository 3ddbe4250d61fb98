#include "shell/tray.h"

#include <gtest/gtest.h>

#include "tests/shell/headless_desktop.h"

namespace tekamo {
namespace {

using testing::SharedDesktop;
using Lines = std::vector<std::string>;

TEST(Tray, BuiltOnceWithItsIdTooltipAndMenuInOrder) {
    SharedDesktop& shared = SharedDesktop::get();
    shared.desktop().tray.reset();
    ASSERT_TRUE(build_tray());
    EXPECT_EQ(shared.take_lines(),
              (Lines{R"({"platform":"build-tray","id":"main-tray","tooltip":"塔卡墨","items":[)"
                     R"({"id":"show","text":"打开主窗口"},{"id":"quick","text":"快速记录"},)"
                     R"({"id":"clean","text":"立即清理图片缓存"},{"id":"quit","text":"退出"}],)"
                     R"("activate_item":"show"})"}));
    EXPECT_FALSE(build_tray()) << "the desktop refuses a second tray";
}

TEST(Tray, ShowAndCleanBringMainForward) {
    SharedDesktop& shared = SharedDesktop::get();
    shared.desktop().tray.reset();
    ASSERT_TRUE(build_tray());
    const Lines main_forward{R"({"platform":"show-window","label":"main"})",
                             R"({"platform":"unminimize-window","label":"main"})",
                             R"({"platform":"focus-window","label":"main"})"};
    for (const char* item : {"show", "clean"}) {
        shared.change_window("main", [](HeadlessWindow& w) { w.visible = false; });
        shared.take_lines();
        ASSERT_TRUE(choose_tray_item(shared.desktop(), item));
        EXPECT_TRUE(shared.window_state("main").visible) << item;
        EXPECT_EQ(shared.take_lines(), main_forward) << item;
    }
}

TEST(Tray, QuickWorksWhileLockedAndQuitEndsWithZero) {
    SharedDesktop& shared = SharedDesktop::get();
    shared.desktop().tray.reset();
    ASSERT_TRUE(build_tray());
    shared.take_lines();
    shared.state().locked = true;
    ASSERT_TRUE(choose_tray_item(shared.desktop(), "quick"));
    EXPECT_TRUE(shared.window_state("quick").visible);
    EXPECT_EQ(shared.take_lines().back(), R"({"event":"quick-shown","payload":null})");

    ASSERT_TRUE(choose_tray_item(shared.desktop(), "quit"));
    EXPECT_EQ(shared.desktop().exit_code, 0);
    on_tray_menu_event("settings");
    EXPECT_EQ(shared.take_lines(), (Lines{R"({"platform":"exit","code":0})"}));
}

}  // namespace
}  // namespace tekamo
