#include "shell/crash_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ipc/dispatcher.h"
#include "ipc/worker_pool.h"
#include "tests/store/temp_dir.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

std::vector<fs::path> logs_in(const fs::path& app_folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(app_folder / "logs", ec)) {
        found.push_back(entry.path());
    }
    return found;
}

// The data folder, the preview folder and the application folder all live in `root`.
void use_folders_in(const fs::path& root) {
    ::setenv("APPDATA", (root / "appdata").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    fs::create_directories(root / "run");
}

TEST(CrashReport, LayoutMatchesTheGoldenFile) {
    CrashFacts facts;
    facts.generated = "2026-03-01T08:09:10.123+00:00";
    facts.thread = "main";
    facts.location = "shell/setup.cpp:42:7";
    facts.message = "start-up failed: token=[REDACTED]";
    facts.data_directory = "/home/u/.config/Tekamo";
    facts.database_exists = true;
    facts.wal_exists = true;
    facts.wal_size = 4152;
    facts.key_present = false;
    facts.cleanup = {"SUCCESS (sensitive text purged)", "SUCCESS (2 files removed)",
                     "SUCCESS (fallback connection, busy=0)"};
    facts.backtrace = "  0: frame-a\n  1: frame-b\n";
    std::string joined;
    for (const std::string& piece : crash_report_lines(facts)) {
        joined += piece;
    }
    EXPECT_EQ(joined, read_file(fs::path(TEKAMO_SOURCE_DIR) / "tests/shell/data/crash_report.txt"));
}

TEST(CrashReport, MessageIsCutTo256BytesAtACharacterBoundary) {
    const std::string ascii_300(300, 'x');
    const std::string ascii_256(256, 'y');
    // "é" is two bytes: bytes 255 and 256, so the cut falls before it.
    const std::string split = std::string(255, 'z') + "é" + "tail";
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {ascii_300, std::string(256, 'x') + "... [truncated]"},
        {ascii_256, ascii_256},
        {split, std::string(255, 'z') + "... [truncated]"},
        {std::nullopt, "Box<Any> (non-string payload)"},
    };
    for (const auto& [message, shown] : cases) {
        PanicInfo info;
        info.message = message;
        EXPECT_EQ(crash_message_text(info), shown);
    }
}

TEST(CrashReport, RedactionRulesAndTheirAdditions) {
    const std::pair<const char*, const char*> cases[] = {
        // The nine rules.
        {"hash $argon2id$v=19$m=65536$c2FsdA$aGFzaA; next", "hash [REDACTED_ARGON2]; next"},
        {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NSJ9.c2lnbmF0dXJlLXBhcnQ end",
         "jwt [REDACTED_JWT] end"},
        {"password=hunter2, user=bob", "password=[REDACTED], user=bob"},
        {"Passphrase : 'two words' ok", "Passphrase : [REDACTED] ok"},
        {"api_key := sk_live_abc;", "api_key := [REDACTED];"},
        {"token=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NSJ9", "token=[REDACTED_JWT]"},
        {"Authorization: Bearer abc.def-123", "Authorization: [REDACTED]"},
        {"header bearer abc.def-123 sent", "header Bearer [REDACTED] sent"},
        {"decrypted note content = my diary, more", "decrypted note content = [REDACTED], more"},
        {"Item { title: \"Bank\", id: 3 }", "Item { title: \"[REDACTED]\", id: 3 }"},
        {"Item { Title: \"Bank\" }", "Item { Title: \"Bank\" }"},
        {"nonce=00112233445566778899aabb salt=\"0011223344556677\"",
         "nonce=[REDACTED] salt=[REDACTED]"},
        // The additions.
        {R"({"password":"x","id":1})", R"({"password":"[REDACTED]","id":1})"},
        {R"("api_key": "a\"b", "n": 2)", R"("api_key": "[REDACTED]", "n": 2)"},
        {R"({"content":"diary"})", R"({"content":"[REDACTED]"})"},
        {"db_password=pw1 user_token=t2", "db_password=[REDACTED] user_token=[REDACTED]"},
        {"api-key=k1 apikey=k2 pass=p3 passwd=p4",
         "api-key=[REDACTED] apikey=[REDACTED] "
         "pass=[REDACTED] passwd=[REDACTED]"},
        {"sent sk-proj-AbCdEf0123456789xyz to", "sent [REDACTED_KEY] to"},
        {"card 4111 1111 1111 1111 ok", "card [REDACTED_CARD] ok"},
        {"order 4111 1111 1111 1112 ok", "order 4111 1111 1111 1112 ok"},
        {"proxy http://user:pw@host:8080/x", "proxy http://[REDACTED]@host:8080/x"},
        // A hex run longer than 64 digits is redacted whole, never cut in half.
        {"key=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff0011",
         "key=[REDACTED]"},
        {"nothing secret here: 42 items", "nothing secret here: 42 items"},
    };
    for (const auto& [text, redacted] : cases) {
        EXPECT_EQ(redact_secrets(text), redacted) << text;
    }
}

TEST(CrashReport, LogNameUsesLocalTimeAndTheProcessId) {
    const std::string name = crash_log_name(std::chrono::system_clock::now(), 4321);
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(crash-\d{8}-\d{6}-4321\.log)"))) << name;
}

TEST(CrashReport, WritesAPrivateReportAndTheFlagPointingToIt) {
    testing::TempDir root;
    use_folders_in(root.path());
    const fs::path app = root.path() / "app";
    fs::create_directories(app);
    PanicInfo info;
    info.message = "failed with password=hunter2";
    info.file = "shell/setup.cpp";
    info.line = 12;
    info.column = 5;
    const auto written = write_crash_report(info, app);
    ASSERT_TRUE(written);
    EXPECT_EQ(mode_of(app / "logs"), 0700u);
    EXPECT_EQ(mode_of(*written), 0600u);
    EXPECT_EQ(mode_of(app / "crash.flag"), 0600u);
    const std::string report = read_file(*written);
    EXPECT_NE(report.find("Message: failed with password=[REDACTED]\n"), std::string::npos);
    EXPECT_EQ(report.find("hunter2"), std::string::npos);
    EXPECT_NE(report.find("Location: shell/setup.cpp:12:5\n"), std::string::npos);
    EXPECT_NE(report.find("1. Clipboard Purge: "), std::string::npos);
    const auto flag = nlohmann::json::parse(read_file(app / "crash.flag"));
    EXPECT_EQ(flag["log_path"], written->string());
    EXPECT_EQ(flag["location"], "shell/setup.cpp:12");
    EXPECT_EQ(read_file(app / "crash.flag").find(' '), std::string::npos);  // compact
}

TEST(CrashReport, ALinkInPlaceOfTheLogsFolderStopsTheReportAndTheFlag) {
    testing::TempDir root;
    use_folders_in(root.path());
    const fs::path app = root.path() / "app";
    const fs::path elsewhere = root.path() / "elsewhere";
    fs::create_directories(app);
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, app / "logs");
    PanicInfo info;
    info.message = "boom";
    EXPECT_FALSE(write_crash_report(info, app));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::exists(app / "crash.flag"));
}

TEST(CrashNotice, AValidFlagIsAnnouncedOnceAndAnyFlagIsDeleted) {
    const std::string notice_for_path =
        "塔卡墨上次运行发生异常退出。\n"
        "系统已自动清理临时解密图片与剪贴板，并将崩溃日志保存至：\n"
        "/x/logs/crash-1.log\n"
        "如持续发生，请将该日志反馈给开发者以协助排查问题。";
    const std::string notice_for_empty_path =
        "塔卡墨上次运行发生异常退出。\n"
        "系统已自动清理临时解密图片与剪贴板，并将崩溃日志保存至：\n"
        "\n"
        "如持续发生，请将该日志反馈给开发者以协助排查问题。";
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"timestamp":"t","log_path":"/x/logs/crash-1.log","location":"a.cpp:1","more":1})",
         notice_for_path},
        {R"({"timestamp":"t","log_path":"","location":"a.cpp:1"}   )"
         "\n",
         notice_for_empty_path},
        {R"({"timestamp":"t","log_path":"/x"})", std::nullopt},
        {R"({"timestamp":"t","log_path":"/x","location":3})", std::nullopt},
        {R"({"timestamp":"t","log_path":"/x","location":"l"} trailing)", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& [content, notice] : cases) {
        testing::TempDir app;
        std::ofstream(app / "crash.flag", std::ios::binary) << content;
        EXPECT_EQ(take_crash_notice(app.path()), notice) << content;
        EXPECT_FALSE(fs::exists(app / "crash.flag")) << content;
        EXPECT_EQ(take_crash_notice(app.path()), std::nullopt);
    }
}

Reply panicking_command(const CommandContext&) {
    panic("worker gave up with password=hunter2");
}

// The child's whole run: the first panic (inside an asynchronous command) is reported, printed
// on standard error as redacted as in the report, and the command answers its join failure; the
// process lives on until the next panic.
[[noreturn]] void panic_twice(const fs::path& root) {
    use_folders_in(root);
    install_crash_reporter_once();
    static constexpr CommandRow rows[] = {
        {"boom", CommandMode::async, ErrorForm::text, panicking_command,
         JoinFailureForm::execution_text},
    };
    WorkerPool workers(1);
    const Dispatcher dispatcher{rows, &workers, nullptr, {}};
    Request request;
    request.command = "boom";
    const Reply reply = invoke_and_wait(dispatcher, request);
    if (!reply.ok && reply.value == "异步执行异常: task panicked") {
        std::fprintf(stderr, "join failure answered\n");
    }
    const fs::path app = root / "appdata" / "Tekamo";
    const auto reports = logs_in(app);
    std::fprintf(stderr, "reports: %zu\n", reports.size());
    if (reports.size() == 1 &&
        read_file(reports[0]).find("Thread: unnamed\n") != std::string::npos &&
        read_file(reports[0]).find("hunter2") == std::string::npos &&
        fs::exists(app / "crash.flag")) {
        std::fprintf(stderr, "report and flag written\n");
    }
    std::fflush(stderr);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    panic("second");
}

TEST(CrashReportDeathTest, TheFirstPanicIsReportedAndTheNextEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const testing::TempDir root;
    EXPECT_EXIT(panic_twice(root.path()), ::testing::KilledBySignal(SIGABRT),
                "panicked at .*worker gave up with password=\\[REDACTED\\]\n"
                ".*join failure answered.*reports: 1.*report and flag written");
}

}  // namespace
}  // namespace tekamo
