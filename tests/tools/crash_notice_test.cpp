// The start after a crash, as tekamo-headless shows it: the notice comes once, from the flag.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "tests/store/temp_dir.h"
#include "tests/support/headless_process.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;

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
    std::ofstream(appdata / "Tekamo" / "crash.flag")
        << R"({"timestamp":"2026-01-01T00:00:00+00:00","log_path":"/l/crash-1.log",)"
           R"("location":"shell/setup.cpp:9"})";
    const auto first = testing::run_headless("", appdata);
    ASSERT_EQ(first.exit_code, 0) << first.error_output;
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

}  // namespace
}  // namespace tekamo
