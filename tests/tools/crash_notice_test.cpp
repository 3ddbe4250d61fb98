// The start after a crash, as tekamo-headless shows it: the notice comes once, from the flag.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>

#include "tests/store/temp_dir.h"
#include "tests/support/headless_process.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;

// Starts tekamo-headless on a data folder holding a crash.flag and checks which message dialogs
// its start-up prints and that the flag is gone afterwards. Two tests write the flag by hand, one
// complete and one not. The last gets a real one: it keeps a driver alive on an open input pipe,
// waits for an answer, kills it with SIGSEGV and then starts the program again on the same folder.
std::vector<std::string> dialogs(const testing::HeadlessRun& run) {
    std::vector<std::string> found;
    std::copy_if(run.start_lines.begin(), run.start_lines.end(), std::back_inserter(found),
                 [](const std::string& line) {
                     return line.starts_with(R"({"platform":"message-dialog")");
                 });
    return found;
}

TEST(CrashNotice, TheFlagIsAnnouncedOnceThenGone) {
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    fs::create_directories(appdata / "Tekamo");
    // The temporary stream closes at the end of the statement, so the flag is fully written before
    // the program starts.
    std::ofstream(appdata / "Tekamo" / "crash.flag")
        << R"({"timestamp":"2026-01-01T00:00:00+00:00","log_path":"/l/crash-1.log",)"
           R"("location":"shell/setup.cpp:9"})";
    const auto first = testing::run_headless("", appdata);
    ASSERT_EQ(first.exit_code, 0) << first.error_output;
    // The path in the text is the flag's log_path. Each \n is inside a raw string, so it is the
    // JSON escape as printed and not a real line break.
    EXPECT_EQ(
        dialogs(first),
        std::vector<std::string>{
            R"({"platform":"message-dialog","level":"warning","title":"塔卡墨 - 异常退出诊断提示",)"
            R"("text":"塔卡墨上次运行发生异常退出。\n系统已自动清理临时解密图片与剪贴板，并将崩溃日志保存至：\n)"
            R"(/l/crash-1.log\n如持续发生，请将该日志反馈给开发者以协助排查问题。"})"});
    EXPECT_FALSE(fs::exists(appdata / "Tekamo" / "crash.flag"));
    const auto second = testing::run_headless("", appdata);
    EXPECT_TRUE(dialogs(second).empty());
}

// The flag is valid JSON but has no location field. It must still be deleted, or it would be met
// again at each later start.
TEST(CrashNotice, AMalformedFlagIsDeletedWithoutANotice) {
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    fs::create_directories(appdata / "Tekamo");
    std::ofstream(appdata / "Tekamo" / "crash.flag") << R"({"timestamp":"t","log_path":"/l"})";
    const auto run = testing::run_headless("", appdata);
    ASSERT_EQ(run.exit_code, 0) << run.error_output;
    EXPECT_TRUE(dialogs(run).empty());
    EXPECT_FALSE(fs::exists(appdata / "Tekamo" / "crash.flag"));
}

// The driver started with a pipe on standard input, so it runs until told otherwise.
struct RunningDriver {
    // A pid of -1 means that nothing was started.
    pid_t pid = -1;
    int input = -1;
    FILE* output = nullptr;
};

RunningDriver start_driver(const fs::path& appdata) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    // These pipes are inherited across the spawn. If the child kept the write end of its own
    // input, it would never see that input end.
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    // The environment list holds bare pointers, so this string has to live until posix_spawn has
    // returned.
    std::string appdata_entry = "APPDATA=" + appdata.string();
    std::vector<char*> env = {appdata_entry.data()};
    for (char** e = environ; *e != nullptr; ++e) {
        // An inherited APPDATA is dropped so that the test's own entry is the single one.
        if (!std::string_view(*e).starts_with("APPDATA=")) {
            env.push_back(*e);
        }
    }
    env.push_back(nullptr);
    const std::string binary = TEKAMO_BINARY_DIR "/tekamo-headless";
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    RunningDriver driver;
    if (posix_spawn(&driver.pid, binary.c_str(), &actions, nullptr, argv, env.data()) != 0) {
        driver.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The two ends still open now belong to the caller, who closes them.
    driver.input = to_child[1];
    driver.output = ::fdopen(from_child[0], "r");
    return driver;
}

// The next line that answers a request, or "" once the output ends.
std::string next_answer(FILE* output) {
    // fgets hands over a line longer than the buffer in pieces, and a later piece is skipped
    // unless it happens to begin like an answer. The returned text keeps its newline.
    std::array<char, 65536> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), output) != nullptr) {
        if (std::string_view(line.data()).starts_with(R"({"ok":)")) {
            return line.data();
        }
    }
    return "";
}

// A crash the program cannot unwind from (here a SIGSEGV sent while it runs) still leaves the
// flag, and the next start shows the notice naming the report.
TEST(CrashNotice, AFatalSignalIsAnnouncedAtTheNextStart) {
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    RunningDriver driver = start_driver(appdata);
    ASSERT_GT(driver.pid, 0);
    const std::string request = R"({"cmd":"detect_text","args":{"text":"x"}})"
                                "\n";
    // The input stays open after the request, so the driver waits for more and is still running
    // when the signal comes.
    ASSERT_EQ(::write(driver.input, request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    ASSERT_NE(next_answer(driver.output), "");  // the start-up has run
    ::kill(driver.pid, SIGSEGV);
    // The child is reaped before its input is closed. The other order could let it end normally
    // first.
    int status = 0;
    ::waitpid(driver.pid, &status, 0);
    ::close(driver.input);
    std::fclose(driver.output);
    // The process must really die of the signal; turning the crash into an ordinary exit code
    // would fail here.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    ASSERT_TRUE(fs::exists(appdata / "Tekamo" / "crash.flag"));

    const auto next = testing::run_headless("", appdata);
    ASSERT_EQ(next.exit_code, 0) << next.error_output;
    const auto shown = dialogs(next);
    ASSERT_EQ(shown.size(), 1U);
    EXPECT_NE(shown[0].find("塔卡墨上次运行发生异常退出"), std::string::npos) << shown[0];
    // The rest of the report's name is not known to the test, so the folder and the start of the
    // name are compared.
    EXPECT_NE(shown[0].find((appdata / "Tekamo" / "logs" / "crash-").string()), std::string::npos)
        << shown[0];
    EXPECT_FALSE(fs::exists(appdata / "Tekamo" / "crash.flag"));
}

}  // namespace
}  // namespace tekamo
