// Two drivers on one data folder at the same time, as two copies of the program would be.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A driver whose input is written while it runs, so a test can act once it has started and
// keep it busy meanwhile.
class LiveDriver {
  public:
    explicit LiveDriver(const fs::path& appdata) {
        ::signal(SIGPIPE, SIG_IGN);  // a driver that died answers a write with an error
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const std::string binary = std::string(TEKAMO_BINARY_DIR) + "/tekamo-headless";
        std::string appdata_entry = "APPDATA=" + appdata.string();
        std::vector<char*> env = {appdata_entry.data()};
        for (char** e = environ; *e != nullptr; ++e) {
            if (!std::string_view(*e).starts_with("APPDATA=")) {
                env.push_back(*e);
            }
        }
        env.push_back(nullptr);
        char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
        if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, env.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        to_driver_ = ::fdopen(input[1], "w");
        from_driver_ = ::fdopen(output[0], "r");
    }
    ~LiveDriver() { (void)finish(); }
    LiveDriver(const LiveDriver&) = delete;
    LiveDriver& operator=(const LiveDriver&) = delete;

    // Sends one command and waits for its answer: whether it was a success.
    bool ask(const std::string& line) { return send(line) && read_answer() == Answer::ok; }

    // Sends `lines` and ends the input on one thread while another counts the answers, so the
    // driver works through them without waiting for the test.
    void send_rest(std::string lines) {
        feeding_ = std::thread([this, lines = std::move(lines)] {
            (void)send(lines);
            std::fclose(std::exchange(to_driver_, nullptr));
        });
        draining_ = std::thread([this] {
            for (Answer answer; (answer = read_answer()) != Answer::none;) {
                const std::lock_guard lock(progress_);
                rest_ok_ += answer == Answer::ok ? 1 : 0;
                ++rest_answered_;
                answered_.notify_all();
            }
            const std::lock_guard lock(progress_);
            rest_done_ = true;
            answered_.notify_all();
        });
    }

    // Waits until `count` of the answers to `send_rest` have come, or the driver has ended.
    void wait_for_answers(int count) {
        std::unique_lock lock(progress_);
        answered_.wait(lock, [&] { return rest_answered_ >= count || rest_done_; });
    }

    // Waits for the end: the exit code (128 plus the signal that ended it) and how many of the
    // answers to `send_rest` were successes.
    std::pair<int, int> finish() {
        if (pid_ < 0) {
            return {-1, 0};
        }
        if (feeding_.joinable()) {
            feeding_.join();
        } else if (to_driver_ != nullptr) {
            std::fclose(std::exchange(to_driver_, nullptr));
        }
        if (draining_.joinable()) {
            draining_.join();
        }
        std::fclose(from_driver_);
        int status = 0;
        ::waitpid(std::exchange(pid_, -1), &status, 0);
        const std::lock_guard lock(progress_);
        return {WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status), rest_ok_};
    }

  private:
    enum class Answer { none, ok, failed };

    bool send(const std::string& lines) {
        return pid_ >= 0 && std::fputs(lines.c_str(), to_driver_) >= 0 &&
               std::fflush(to_driver_) == 0;
    }

    // Skips events and platform lines up to the next answer.
    Answer read_answer() {
        char* text = nullptr;
        std::size_t capacity = 0;
        Answer answer = Answer::none;
        while (answer == Answer::none && ::getline(&text, &capacity, from_driver_) > 0) {
            const std::string_view line(text);
            if (line.starts_with("{\"ok\":")) {
                answer = line.starts_with("{\"ok\":true") ? Answer::ok : Answer::failed;
            }
        }
        std::free(text);
        return answer;
    }

    pid_t pid_ = -1;
    std::FILE* to_driver_ = nullptr;
    std::FILE* from_driver_ = nullptr;
    std::thread feeding_;
    std::thread draining_;
    std::mutex progress_;
    std::condition_variable answered_;
    int rest_ok_ = 0;
    int rest_answered_ = 0;
    bool rest_done_ = false;
};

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
