// Two drivers on one data folder at the same time, as two copies of the program would be.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/sqlite.h"
#include "tests/store/temp_dir.h"
#include "tests/support/headless_process.h"
#include "tests/support/live_driver.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;

std::string toggle_line(int i) {
    return std::string(R"({"cmd":"set_main_always_on_top","args":{"enabled":)") +
           (i % 2 == 0 ? "true" : "false") + "}}\n";
}

std::string repeated_gets(int times) {
    std::string input;
    for (int i = 0; i < times; ++i) {
        input += "{\"cmd\":\"get_settings\"}\n";
    }
    return input;
}

// Counts the successful answers; events and platform lines in between are not answers.
int answers_ok(const std::vector<std::string>& lines) {
    int ok = 0;
    for (const std::string& line : lines) {
        if (line.starts_with("{\"ok\":true")) {
            ++ok;
        }
    }
    return ok;
}

using testing::LiveDriver;

// Opening the same new database at once must neither time out on the switch to the
// write-ahead log nor run the schema steps of the two processes into each other.
TEST(SharedDataFolder, TwoDriversStartedTogetherOnAFreshFolderBothFinish) {
    constexpr int kWrites = 300;
    constexpr int kReads = 20;
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    // The helper keeps its own files beside the folder it is given; a second name for the same
    // folder keeps the two drivers' files apart.
    const fs::path same_appdata = dir.path() / "appdata-again";
    fs::create_directories(appdata);
    fs::create_directory_symlink(appdata, same_appdata);
    std::string writes;
    for (int i = 0; i < kWrites; ++i) {
        writes += toggle_line(i);
    }

    testing::HeadlessRun writer;
    testing::HeadlessRun reader;
    std::thread writing([&] { writer = testing::run_headless(writes, appdata); });
    std::thread reading(
        [&] { reader = testing::run_headless(repeated_gets(kReads), same_appdata); });
    writing.join();
    reading.join();

    EXPECT_EQ(writer.exit_code, 0) << writer.error_output;
    EXPECT_EQ(reader.exit_code, 0) << reader.error_output;
    EXPECT_EQ(answers_ok(writer.lines), kWrites);
    EXPECT_EQ(answers_ok(reader.lines), kReads);
}

// A process that drops its own locks on the shared-memory index lets the next process to open
// the database rebuild that index under the running one, which dies of SIGBUS when it writes
// meanwhile.
TEST(SharedDataFolder, DriversOpeningWhileAWriterIsBusyLeaveTheWriterAlive) {
    constexpr int kWrites = 3000;
    constexpr int kReaders = 5;
    constexpr int kReads = 20;
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    LiveDriver writer(appdata);
    ASSERT_TRUE(writer.ask(toggle_line(0)));  // the writer's database is open now

    std::string writes;
    for (int i = 1; i <= kWrites; ++i) {
        writes += toggle_line(i);
    }
    writer.send_rest(std::move(writes));
    for (int i = 0; i < kReaders; ++i) {
        const auto reader = testing::run_headless(repeated_gets(kReads), appdata);
        EXPECT_EQ(reader.exit_code, 0) << reader.error_output;
        EXPECT_EQ(answers_ok(reader.lines), kReads);
    }
    const auto [exit_code, written_ok] = writer.finish();
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(written_ok, kWrites);
}

std::string create_line(int i) {
    return R"({"cmd":"create_item","args":{"content":"item )" + std::to_string(i) + "\"}}\n";
}

// One write transaction that reads before it writes: a counter kept in the settings table.
DbResult<> count_one_up(Connection& connection) {
    auto transaction = Transaction::begin(connection);
    if (!transaction) {
        return std::unexpected(transaction.error());
    }
    auto value = connection.query_int64("SELECT v FROM settings WHERE k = 'test_counter'");
    if (!value) {
        return std::unexpected(value.error());
    }
    auto update = connection.prepare("UPDATE settings SET v = ?1 WHERE k = 'test_counter'");
    if (!update) {
        return std::unexpected(update.error());
    }
    auto written = update->bind_all({*value + 1});
    if (written) {
        written = update->run();
    }
    if (!written) {
        return written;
    }
    return transaction->commit();
}

// A second process writes while a driver is busy writing: its transactions wait for the
// driver's lock (a connection of its own, opened as backup or vault code opens one), and one
// that read before the driver's last commit is not refused for it.
TEST(SharedDataFolder, WritesOfAnotherProcessBesideABusyDriverAllSucceed) {
    constexpr int kWrites = 300;
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    LiveDriver driver(appdata);
    ASSERT_TRUE(driver.ask(create_line(0)));  // the driver's database is open now
    auto other = Connection::open((appdata / "Tekamo" / "data.db").string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec("INSERT INTO settings(k, v) VALUES('test_counter', 0)"));

    std::string creates;
    for (int i = 1; i <= kWrites; ++i) {
        creates += create_line(i);
    }
    driver.send_rest(std::move(creates));
    std::vector<std::string> failures;
    for (int i = 0; i < kWrites; ++i) {
        // In step with the driver, so the two keep writing at the same time throughout.
        driver.wait_for_answers(i);
        if (auto counted = count_one_up(*other); !counted) {
            failures.push_back(counted.error().message);
        }
    }
    const auto [exit_code, written_ok] = driver.finish();
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(other->query_int64("SELECT v FROM settings WHERE k = 'test_counter'").value_or(-1),
              kWrites);
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(written_ok, kWrites);
}

}  // namespace
}  // namespace tekamo
