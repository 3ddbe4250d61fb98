// Start-up as a user sees it: a fresh folder, a locked vault, a database from a newer format.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "shell/setup.h"
#include "store/db.h"
#include "store/sqlite.h"
#include "tests/store/temp_dir.h"
#include "tests/support/headless_process.h"
#include "tests/support/ordinary_user.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;

// Runs the headless driver as a separate process on a temporary data folder and judges the start
// by its exit code, answer lines and error output. Each case first shapes the folder: left absent,
// seeded with settings rows through the store's own code, blocked by a file or by permissions, or
// filled by an earlier run. One case skips the process and checks the version comparison directly,
// and the barrier case then shows the same rule stopping a real start. File modes are read with
// stat, where a path that cannot be read gives 0 and so fails the comparison with the expected
// mode.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

// Goes through open_database, so the settings table is there for the inserts without the test
// creating it. The connection is local and goes out of scope before the caller starts the driver.
// The ASSERT macros need a function that returns void.
void seed_settings(const fs::path& appdata,
                   const std::vector<std::pair<std::string, std::string>>& rows) {
    fs::create_directories(appdata / "Tekamo");
    auto connection = open_database(appdata / "Tekamo" / "data.db");
    ASSERT_TRUE(connection);
    for (const auto& [key, value] : rows) {
        auto statement = connection->prepare("INSERT INTO settings(k, v) VALUES (?1, ?2)");
        ASSERT_TRUE(statement);
        ASSERT_TRUE(statement->bind_all({key, value}));
        ASSERT_TRUE(statement->run());
    }
}

TEST(Startup, FreshFolderAnswersDefaultsAndKeepsFilesPrivate) {
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    // One JSON request per line; the answers come back in the same order, so lines[0] belongs to
    // get_settings and lines[1] to security_status.
    const auto run = testing::run_headless(
        "{\"cmd\":\"get_settings\"}\n{\"cmd\":\"security_status\"}\n", appdata);
    ASSERT_EQ(run.exit_code, 0) << run.error_output;
    ASSERT_EQ(run.lines.size(), 2u);
    // Compares the whole line, so a new setting, a changed default or a different field order
    // fails here and has to be entered in this text.
    EXPECT_EQ(run.lines[0],
              R"({"ok":true,"value":{"image_cleanup_days":0,"clipboard_clear_secs":30,)"
              R"("close_to_tray":true,"autostart":false,"hotkey_enabled":true,)"
              R"("quick_hide_after_save":true,"backup_dir":"","backup_keep":7,"backup_auto":false,)"
              R"("backup_auto_hours":24,"language":"auto","theme":"dark","always_on_top":false,)"
              R"("blur_translucent":true,"blur_opacity":80,"sticky_privacy_blur":true}})");
    EXPECT_EQ(run.lines[1],
              R"({"ok":true,"value":{"enabled":false,"unlocked":false,"remembered":false,)"
              R"("warning":null}})");
    // Exact octal comparison: owner-only access to the folder and the file. A group-readable
    // folder, 0750, would fail as well.
    EXPECT_EQ(mode_of(appdata / "Tekamo"), 0700u);
    EXPECT_EQ(mode_of(appdata / "Tekamo" / "data.db"), 0600u);
}

TEST(Startup, ConfiguredVaultStartsLockedButSettingsStillAnswer) {
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    // The rows only have to make the vault count as configured: no unlock is sent, so no
    // passphrase is ever tried against them.
    seed_settings(appdata, {{"enc_salt", "AAAAAAAAAAAAAAAAAAAAAA=="},
                            {"enc_verifier", "enc:v2:AAAA"},
                            {"theme", "light"}});
    const auto run = testing::run_headless(
        "{\"cmd\":\"security_status\"}\n{\"cmd\":\"get_settings\"}\n", appdata);
    ASSERT_EQ(run.exit_code, 0) << run.error_output;
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[0],
              R"({"ok":true,"value":{"enabled":true,"unlocked":false,"remembered":false,)"
              R"("warning":null}})");
    // "light" differs from the default "dark", so finding it proves that the stored row was read
    // while the vault was locked.
    EXPECT_NE(run.lines[1].find(R"("theme":"light")"), std::string::npos) << run.lines[1];
}

// The start-up error names the database and what is in its way, not only SQLite's
// "unable to open database file".
void expect_start_refused(const fs::path& appdata, const std::string& cause) {
    const auto run = testing::run_headless("{\"cmd\":\"get_settings\"}\n", appdata);
    EXPECT_NE(run.exit_code, 0);
    // The request was already waiting on the input, yet it must get no answer at all.
    EXPECT_TRUE(run.lines.empty());
    const std::string expected = "tekamo-headless: start-up failed: cannot open the database " +
                                 (appdata / "Tekamo" / "data.db").string() + ": " + cause + "\n";
    // A search rather than an equality, so other error output may surround the message. The
    // newline that ends the expected text still pins the cause to the end of its line.
    EXPECT_NE(run.error_output.find(expected), std::string::npos) << run.error_output;
}

TEST(Startup, AFileWhereTheApplicationFolderBelongsIsNamed) {
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    fs::create_directories(appdata);
    // The stream is a temporary, destroyed at the end of this statement, so the file is written
    // and closed before the driver starts.
    std::ofstream(appdata / "Tekamo") << "a file, not a folder";
    expect_start_refused(appdata, (appdata / "Tekamo").string() + " is a file, not a folder");
}

TEST(Startup, AFolderWithoutWritePermissionIsNamed) {
    // Root is not held back by permission bits, so the refusal below can only be seen as an
    // ordinary user. When the helper returns true, this process has nothing left to check.
    if (testing::rerun_as_ordinary_user()) {
        return;
    }
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    fs::create_directories(appdata / "Tekamo");
    // 0500 leaves reading and searching but takes away writing: the folder can be entered, but no
    // database can be created in it.
    ASSERT_EQ(::chmod((appdata / "Tekamo").c_str(), 0500), 0);
    expect_start_refused(
        appdata, "no permission to create files in the folder " + (appdata / "Tekamo").string());
    ::chmod((appdata / "Tekamo").c_str(), 0700);
}

TEST(Startup, AadVersionNewerThanTwoIsRefused) {
    // The comparison is by number: "10" is newer than 2 although it sorts before "2" as text, and
    // "02" equals 2. Text that is no plain integer is pinned too: "2.5" and "abc" count as newer,
    // while an empty value and "1x" do not.
    const std::pair<const char*, bool> cases[] = {
        {"3", true},  {"+3", true},  {"10", true}, {"2.5", true}, {"abc", true},
        {"2", false}, {"02", false}, {"", false},  {"1x", false}, {"-1", false},
    };
    for (const auto& [stored, newer] : cases) {
        EXPECT_EQ(aad_version_is_newer(stored), newer) << stored;
    }
}

TEST(Startup, FormatBarrierStopsTheStartAndNamesTheStoredVersion) {
    for (const auto& [stored, refused] :
         std::vector<std::pair<std::string, bool>>{{"+3", true}, {"02", false}}) {
        // A fresh folder for each value, so the row seeded by one round cannot meet the insert of
        // the next.
        testing::TempDir dir;
        const fs::path appdata = dir.path() / "appdata";
        seed_settings(appdata, {{"aad_version", stored}});
        const auto run = testing::run_headless("{\"cmd\":\"get_settings\"}\n", appdata);
        // "02" is 2 and not above it, so this start must go through.
        if (!refused) {
            EXPECT_EQ(run.exit_code, 0) << run.error_output;
            continue;
        }
        EXPECT_NE(run.exit_code, 0);
        EXPECT_TRUE(run.lines.empty());
        // The message quotes the stored text, '+3', and not the number read from it. The text is
        // fixed here, so another refused value in the list would need its own message.
        EXPECT_NE(run.error_output.find(
                      "[FATAL] Binary Rollback Barrier Violation: BARRIER_VIOLATION: Database has "
                      "unsupported forward AAD version '+3' (current supported binary max version "
                      "is '2'). Running an older binary against a newer database format is "
                      "prohibited to prevent data corruption.\n"),
                  std::string::npos)
            << run.error_output;
    }
}

// A full disk, with the stored data intact: no file the driver writes may grow at all. The
// shared-memory index is kept by a connection of the test's own; on a real full disk it is made
// again in the blocks that its truncation at the first open frees.
TEST(Startup, AFullDiskStillStartsWithANoticeAndWritesNameTheCause) {
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    // Runs without a limit, to create the database and the one item that must survive.
    const auto stored = testing::run_headless(R"({"cmd":"create_item","args":{"content":"kept"}})"
                                              "\n",
                                              appdata);
    ASSERT_EQ(stored.exit_code, 0) << stored.error_output;
    auto keeper =
        Connection::open((appdata / "Tekamo" / "data.db").string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(keeper);
    // SQLite opens files lazily, so this first read is what really attaches the connection. It
    // must stay open during the limited run. A failed query gives -1, which cannot pass for the
    // count.
    ASSERT_EQ(keeper->query_int64("SELECT COUNT(*) FROM items").value_or(-1), 1);

    // With a limit of 0 bytes, a write that would extend a file fails with EFBIG, hence "File too
    // large" in the texts below where a full disk would give its own error text.
    const auto run = testing::run_headless_with_file_size_limit(
        R"({"cmd":"list_items"})"
        "\n"
        R"({"cmd":"create_item","args":{"content":"new"}})"
        "\n",
        appdata, 0);
    ASSERT_EQ(run.exit_code, 0) << run.error_output;
    // The notice is looked for in start_lines, apart from the two answers counted in lines below.
    const auto notice = std::ranges::find_if(run.start_lines, [](const std::string& line) {
        return line.starts_with(R"({"platform":"message-dialog","level":"warning","title":")" +
                                std::string(kFullDiskNoticeTitle) + "\"");
    });
    ASSERT_NE(notice, run.start_lines.end());
    EXPECT_NE(notice->find("数据所在的磁盘已没有剩余空间（File too large）"), std::string::npos)
        << *notice;
    ASSERT_EQ(run.lines.size(), 2u);
    // Reading still works: the old item is listed, and only the create request after it fails.
    EXPECT_NE(run.lines[0].find(R"("content":"kept")"), std::string::npos) << run.lines[0];
    EXPECT_EQ(run.lines[1], R"({"ok":false,"error":{"code":"INTERNAL_ERROR","message_key":)"
                            R"("数据所在的磁盘已没有剩余空间（File too large）"}})");
    // Counted through the test's own connection: the refused create left no row behind.
    EXPECT_EQ(keeper->query_int64("SELECT COUNT(*) FROM items").value_or(-1), 1);
}

}  // namespace
}  // namespace tekamo
