// Windows as the driver sees them: the start pins the main window, notes open and close with
// their events, and every command answers in its page form.
#include <gtest/gtest.h>

#include <algorithm>

#include "store/db.h"
#include "tests/store/temp_dir.h"
#include "tests/support/headless_process.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;
using OutputLines = std::vector<std::string>;

// Any SQL will do, and the sticky note test adds items with it. It must run before the driver
// starts, as the main window is pinned during the start-up.
void seed_settings(const fs::path& appdata, const std::string& sql) {
    fs::create_directories(appdata / "Tekamo");
    auto connection = open_database(appdata / "Tekamo" / "data.db");
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->exec(sql));
}

TEST(HeadlessWindows, StartPinsTheMainWindowWhenTheSettingIsOn) {
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    seed_settings(appdata, "INSERT INTO settings(k, v) VALUES ('always_on_top', '1')");
    const auto run = testing::run_headless("{\"@\":\"windows\"}\n", appdata);
    ASSERT_EQ(run.exit_code, 0) << run.error_output;
    // Searched for anywhere among the start lines, so the test does not depend on what else the
    // start-up prints or in which order.
    EXPECT_NE(std::find(run.start_lines.begin(), run.start_lines.end(),
                        R"({"platform":"set-always-on-top","on_top":true,"label":"main"})"),
              run.start_lines.end());
    ASSERT_EQ(run.lines.size(), 1u);
    // The fields are matched as one run of text, so the pinned state is known to belong to the
    // main window and not to another one in the list.
    EXPECT_NE(run.lines[0].find(R"("label":"main","url":"index.html","visible":true,)"
                                R"("focused":false,"always_on_top":true)"),
              std::string::npos)
        << run.lines[0];
}

TEST(HeadlessWindows, StickyNotesOpenListAndCloseWithTheirEvents) {
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    // Item 4 is left out on purpose of the test for a missing item. The notes are opened as 12,
    // then 3, so the listed [3,12] shows sorting by id and not the order of opening.
    seed_settings(
        appdata,
        "INSERT INTO items(id, created_at, updated_at) VALUES (12, 'x', 'x'), (3, 'x', 'x')");
    const auto run = testing::run_headless(
        R"({"cmd":"open_sticky_window","args":{"itemId":12}})"
        "\n"
        R"({"cmd":"open_sticky_window","args":{"itemId":3}})"
        "\n"
        R"({"cmd":"open_sticky_window","args":{"itemId":4}})"
        "\n"
        R"({"cmd":"list_open_stickies"})"
        "\n"
        R"({"cmd":"set_sticky_collapsed","window":"sticky-3","args":{"collapsed":true}})"
        "\n"
        R"({"cmd":"close_sticky_window","args":{"itemId":12}})"
        "\n"
        R"({"cmd":"list_open_stickies"})"
        "\n",
        appdata);
    ASSERT_EQ(run.exit_code, 0) << run.error_output;
    const std::string changed = R"({"event":"stickies-changed","payload":null})";
    // The complete output is compared, so order and number of lines count. Opening prints the
    // window, the event, then the answer, and the second note stands 28 further right and down
    // (914 to 942, 32 to 60). The missing item gives an error alone. Collapsing acts on the window
    // named in the request and sends no event, while closing sends the event twice before its
    // answer.
    EXPECT_EQ(
        run.lines,
        (OutputLines{R"({"platform":"create-window","label":"sticky-12","url":"sticky.html?id=12",)"
                     R"("x":914.0,"y":32.0})",
                     changed, R"({"ok":true,"value":null})",
                     R"({"platform":"create-window","label":"sticky-3","url":"sticky.html?id=3",)"
                     R"("x":942.0,"y":60.0})",
                     changed, R"({"ok":true,"value":null})",
                     R"({"ok":false,"error":"ITEM_NOT_FOUND: 条目 4 不存在"})",
                     R"({"ok":true,"value":[3,12]})",
                     R"({"platform":"set-inner-size","width":320.0,"height":44.0,)"
                     R"("label":"sticky-3"})",
                     R"({"ok":true,"value":null})",
                     R"({"platform":"close-window","label":"sticky-12"})", changed, changed,
                     R"({"ok":true,"value":null})", R"({"ok":true,"value":[3]})"}));
}

// Two opacity values test two different limits. 256 does not fit in eight bits and is refused as
// an argument, with no request to the desktop. 10 is a valid argument but is raised to 35 before
// the window is changed.
TEST(HeadlessWindows, QuickAndOpacityCommandsAnswerAsPagesSeeThem) {
    testing::TempDir dir;
    const auto run = testing::run_headless(R"({"cmd":"open_quick"})"
                                           "\n"
                                           R"({"cmd":"hide_quick"})"
                                           "\n"
                                           R"({"cmd":"set_window_opacity","args":{"alphaPct":256}})"
                                           "\n"
                                           R"({"cmd":"set_window_opacity","args":{"alphaPct":10}})"
                                           "\n",
                                           dir.path() / "appdata");
    ASSERT_EQ(run.exit_code, 0) << run.error_output;
    ASSERT_EQ(run.lines.size(), 9u);
    EXPECT_EQ(run.lines[2], R"({"event":"quick-shown","payload":null})");
    EXPECT_EQ(run.lines[3], R"({"ok":true,"value":null})");
    EXPECT_EQ(run.lines[4], R"({"platform":"hide-window","label":"quick"})");
    EXPECT_TRUE(run.lines[6].starts_with(
        R"({"ok":false,"error":"invalid args `alphaPct` for command `set_window_opacity`: )"))
        << run.lines[6];
    EXPECT_EQ(run.lines[7], R"({"platform":"set-window-alpha","percent":35,"label":"main"})");
}

}  // namespace
}  // namespace tekamo
