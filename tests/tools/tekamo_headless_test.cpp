// Runs the built tekamo-headless as a separate process over its line protocol.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tekamo {
namespace {

namespace fs = std::filesystem;

struct HeadlessRun {
    int exit_code = -1;
    std::vector<std::string> lines;
};

// Feeds `input` on standard input and collects the standard output lines.
HeadlessRun run_headless(const std::string& input) {
    const fs::path dir =
        fs::temp_directory_path() / ("tekamo-headless-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path in_path = dir / "in";
    const fs::path out_path = dir / "out";
    std::ofstream(in_path, std::ios::binary) << input;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const std::string binary = std::string(TEKAMO_BINARY_DIR) + "/tekamo-headless";
    const fs::path appdata = dir / "appdata";
    fs::create_directories(appdata);
    std::vector<std::string> env_text = {"APPDATA=" + appdata.string()};
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.push_back(*e);
    }
    env.push_back(env_text[0].data());
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    pid_t pid = 0;
    HeadlessRun run;
    if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, env.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream out(out_path, std::ios::binary);
    std::string line;
    while (std::getline(out, line)) {
        run.lines.push_back(line);
    }
    fs::remove_all(dir);
    return run;
}

TEST(TekamoHeadless, AnswersOneLinePerRequestAndExitsAtEndOfInput) {
    const HeadlessRun run =
        run_headless(R"({"cmd":"detect_text","args":{"text":"4111 1111 1111 1111"}})"
                     "\n"
                     R"({"cmd":"detect_text","args":{}})"
                     "\n"
                     R"({"cmd":"Detect_text"})"
                     "\n"
                     R"({"@":"sleep","ms":1})"
                     "\n"
                     "garbage\n");
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.lines.size(), 5u);
    EXPECT_TRUE(run.lines[0].starts_with(R"({"ok":true,"value":{"type":"card","meta":{)"))
        << run.lines[0];
    EXPECT_TRUE(run.lines[0].ends_with(R"(,"checksum":null}})")) << run.lines[0];
    EXPECT_EQ(
        run.lines[1],
        R"({"ok":false,"error":"invalid args `text` for command `detect_text`: command detect_text missing required key text"})");
    EXPECT_EQ(run.lines[2], R"({"ok":false,"error":"Command Detect_text not found"})");
    EXPECT_EQ(run.lines[3], R"({"ok":true,"value":null})");
    EXPECT_TRUE(run.lines[4].starts_with(R"({"ok":false,"error":")")) << run.lines[4];
}

TEST(TekamoHeadless, EmptyInputExitsCleanly) {
    const HeadlessRun run = run_headless("");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.lines.empty());
}

}  // namespace
}  // namespace tekamo
