// Hotkeys, tray and start at login as the driver sees them: what the start-up holds, what the
// settings command switches, and the portable copy that leaves the user's session alone.
#include <gtest/gtest.h>

#include <algorithm>

#include "shell/settings_apply.h"
#include "store/db.h"
#include "tests/store/temp_dir.h"
#include "tests/support/headless_process.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Reads the setting straight from the database file after the driver has exited, so a test sees
// what was stored and not only what was answered. "(none)" stands for a missing row or a failed
// step; a row holding NULL gives the empty string, so the two stay apart.
std::string stored_value(const fs::path& database, const std::string& key) {
    auto connection = open_database(database);
    EXPECT_TRUE(connection);
    auto row = connection->prepare("SELECT v FROM settings WHERE k = ?1");
    EXPECT_TRUE(row && row->bind_text(1, key));
    auto has_row = row->step();
    return has_row && *has_row ? std::string(row->column_text(0).value_or("")) : "(none)";
}

// Has to run before the driver is started, because the start-up is what must find these rows. The
// SQL can insert at once without creating a table, as open_database is relied on to set up the
// schema. The result is void because the ASSERT macros compile only in functions that return
// nothing.
void seed(const fs::path& database, const std::string& sql) {
    fs::create_directories(database.parent_path());
    auto connection = open_database(database);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->exec(sql));
}

bool has(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// With no input, the run shows the start-up alone. Both hotkeys must be registered before the tray
// is built, so the fixed positions matter: entries 0 and 2 are the registrations and the last of
// the four is the tray.
TEST(DesktopSession, StartHoldsTheHotkeysAndBuildsTheTrayLast) {
    testing::TempDir dir;
    const auto run = testing::run_headless("", dir.path() / "appdata");
    ASSERT_EQ(run.exit_code, 0) << run.error_output;
    ASSERT_EQ(run.start_lines.size(), 4u);
    EXPECT_EQ(run.start_lines[0], R"({"platform":"register-hotkey","accelerator":"Ctrl+Alt+N"})");
    EXPECT_EQ(run.start_lines[2], R"({"platform":"register-hotkey","accelerator":"Ctrl+Alt+M"})");
    // Compared by its beginning only, so the rest of the tray's description can change without
    // breaking this test.
    EXPECT_TRUE(run.start_lines[3].starts_with(R"({"platform":"build-tray","id":"main-tray")"));
}

// Ctrl+Alt+M is taken by another program after the start. Switching the hotkeys off succeeds,
// switching them on again fails at that key, and the key press and the two tray items that follow
// show the state this failure leaves behind.
TEST(DesktopSession, HotkeysAndTrayItemsActAsTheUserChoseThem) {
    testing::TempDir dir;
    const auto run =
        testing::run_headless(R"({"@":"hotkeys-taken","accelerators":["Ctrl+Alt+M"]})"
                              "\n"
                              R"({"cmd":"update_settings","args":{"cfg":{"hotkey_enabled":false}}})"
                              "\n"
                              R"({"cmd":"update_settings","args":{"cfg":{"hotkey_enabled":true}}})"
                              "\n"
                              R"({"@":"hotkey","accelerator":"Ctrl+Alt+N"})"
                              "\n"
                              R"({"@":"tray","item":"quick"})"
                              "\n"
                              R"({"@":"tray","item":"quit"})"
                              "\n",
                              dir.path() / "appdata");
    ASSERT_EQ(run.exit_code, 0) << run.error_output;
    // The answer joins the settings command's own message to the platform's reason, and the reason
    // names the accelerator that could not be had.
    EXPECT_TRUE(has(run.lines, R"({"ok":false,"error":")" +
                                   std::string("注册取回热键失败（可能被其他程序占用）: ") +
                                   R"(Ctrl+Alt+M is held by another program"})"));
    // Ctrl+Alt+N was free all along, so only a rollback of the whole switch explains why pressing
    // it finds no registration.
    EXPECT_TRUE(has(run.lines, R"({"ok":false,"error":"no hotkey is registered for Ctrl+Alt+N"})"))
        << "a failed switch leaves none held";
    // Exactly one, from the tray item "quick". The refused key press before it must not have added
    // another.
    EXPECT_EQ(
        std::count(run.lines.begin(), run.lines.end(), R"({"event":"quick-shown","payload":null})"),
        1);
    EXPECT_TRUE(has(run.lines, R"({"platform":"exit","code":0})"));
    // The first update stored "0". The second failed while registering, so its "1" must not reach
    // the database, or the setting would claim hotkeys that are not held.
    EXPECT_EQ(stored_value(dir.path() / "appdata" / "Tekamo" / "data.db", "hotkey_enabled"), "0");
}

// The database says 1 while the system has no registration. The start must believe the system, so
// the answer is false and the stored row is corrected from "1" to "0".
TEST(DesktopSession, StartTakesStartAtLoginFromTheSystem) {
    testing::TempDir dir;
    const fs::path database = dir.path() / "appdata" / "Tekamo" / "data.db";
    seed(database, "INSERT INTO settings(k, v) VALUES ('autostart', '1')");
    const auto run = testing::run_headless(R"({"cmd":"get_settings"})"
                                           "\n",
                                           dir.path() / "appdata");
    ASSERT_EQ(run.exit_code, 0) << run.error_output;
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_NE(run.lines[0].find(R"("autostart":false)"), std::string::npos) << run.lines[0];
    EXPECT_EQ(stored_value(database, "autostart"), "0");
}

// Here the stored 1 must survive, unlike in a normal start, because a portable copy does not ask
// the system. Its database lies in "data" beside the program, so that one is seeded and read back,
// although an appdata folder is passed as well.
TEST(DesktopSession, APortableCopyNeverTouchesStartAtLogin) {
    testing::TempDir dir;
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    // The program finds "portable.flag" beside its own file: a link of it in a folder of ours.
    const fs::path built = fs::path(TEKAMO_BINARY_DIR) / "tekamo-headless";
    // With an error code the link call does not throw. A hard link cannot cross file systems, so
    // when the temporary folder is on another one the program is copied instead.
    std::error_code not_linked;
    fs::create_hard_link(built, bin / "tekamo-headless", not_linked);
    if (not_linked) {
        fs::copy_file(built, bin / "tekamo-headless");
    }
    // The file is empty because its presence is what counts. The temporary stream closes at the
    // end of the statement, so the flag exists before the driver starts.
    std::ofstream(bin / "portable.flag") << "";
    const fs::path database = bin / "data" / "data.db";
    seed(database, "INSERT INTO settings(k, v) VALUES ('autostart', '1')");

    // The first update would turn the stored true into false and is refused. The second repeats
    // true, which changes nothing about the login, so its theme goes through.
    const auto run = testing::run_headless(
        R"({"cmd":"get_settings"})"
        "\n"
        R"({"cmd":"update_settings","args":{"cfg":{"autostart":false,"theme":"light"}}})"
        "\n"
        R"({"cmd":"update_settings","args":{"cfg":{"autostart":true,"theme":"system"}}})"
        "\n",
        dir.path() / "appdata", testing::Output::collected, bin / "tekamo-headless");
    ASSERT_EQ(run.exit_code, 0) << run.error_output;
    // A lower bound only, since an accepted update may print further lines. The first two answers
    // still stand at 0 and 1, because neither a read nor a refused update prints anything before
    // its answer.
    ASSERT_GE(run.lines.size(), 3u);
    EXPECT_NE(run.lines[0].find(R"("autostart":true)"), std::string::npos)
        << "the system's registration is not read";
    EXPECT_EQ(run.lines[1],
              R"({"ok":false,"error":")" + std::string(kPortableAutostartRefused) + R"("})");
    EXPECT_EQ(stored_value(database, "theme"), "system") << "other settings still change";
    EXPECT_EQ(stored_value(database, "autostart"), "1");
    // The prefix ends before the value, so a request to switch on and one to switch off are both
    // caught.
    for (const std::string& line : run.lines) {
        EXPECT_FALSE(line.starts_with(R"({"platform":"set-autostart")")) << line;
    }
}

}  // namespace
}  // namespace tekamo
