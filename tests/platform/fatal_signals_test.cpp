#include "platform/fatal_signals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "tests/store/temp_dir.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A child process installs the handlers into `folder` and raises the signal; answers how it
// ended.
int wait_status_of_child_raising(int signal_number, const fs::path& folder) {
    const pid_t child = ::fork();
    if (child == 0) {
        install_fatal_signal_handlers(folder);
        ::raise(signal_number);
        ::_exit(99);  // survived the signal: the handler swallowed it
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

TEST(FatalSignals, EachLeavesAReportAndTheFlagThenEndsTheProcessAsTheSignalWould) {
    for (const int signal_number : kFatalSignals) {
        const std::string name(fatal_signal_name(signal_number));
        SCOPED_TRACE(name);
        testing::TempDir dir;
        const fs::path folder = dir.path() / "Tekamo";
        fs::create_directories(folder);

        const int status = wait_status_of_child_raising(signal_number, folder);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), signal_number);

        const auto flag = nlohmann::json::parse(read_file(folder / "crash.flag"), nullptr, false);
        ASSERT_TRUE(flag.is_object());
        EXPECT_EQ(flag.value("location", ""), "signal " + name);
        EXPECT_TRUE(flag.value("timestamp", "").ends_with("+00:00"));
        const fs::path log_path = flag.value("log_path", "");
        EXPECT_EQ(log_path.parent_path(), folder / "logs");
        EXPECT_TRUE(log_path.filename().string().starts_with("crash-"));
        EXPECT_FALSE(fs::exists(folder / "crash.flag.tmp"));

        const std::string report = read_file(log_path);
        EXPECT_NE(report.find("Signal: " + name + " (" + std::to_string(signal_number) + ")"),
                  std::string::npos)
            << report;
        EXPECT_NE(report.find("[STACK BACKTRACE]\n"), std::string::npos);
        EXPECT_TRUE(report.ends_with("=\n")) << report;
        EXPECT_EQ(fs::status(log_path).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
}

TEST(FatalSignals, ASignalDuringAPanicsReportLeavesThePanicsFlagAlone) {
    testing::TempDir dir;
    const fs::path folder = dir.path() / "Tekamo";
    fs::create_directories(folder);
    const pid_t child = ::fork();
    if (child == 0) {
        install_fatal_signal_handlers(folder);
        (void)claim_crash_report();  // as a panic does before writing its report
        ::raise(SIGABRT);
        ::_exit(99);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_FALSE(fs::exists(folder / "crash.flag"));
}

}  // namespace
}  // namespace tekamo
