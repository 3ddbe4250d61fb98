#pragma once
// Runs the built tekamo-headless as a separate process over its line protocol.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tekamo::testing {

struct HeadlessRun {
    int exit_code = -1;
    // What the start-up asked of the desktop, up to its last step (building the tray), apart
    // from the lines that answer the input.
    std::vector<std::string> start_lines;
    std::vector<std::string> lines;
    std::string error_output;
};

inline std::string read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

enum class Output { collected, closed_pipe };

// Feeds `input` on standard input with APPDATA set to `appdata` and the `extra_env` entries
// ("NAME=value") added; collects the output lines, or gives the program a pipe whose reader has
// already gone.
inline HeadlessRun run_headless(const std::string& input, const std::filesystem::path& appdata,
                                Output output = Output::collected,
                                std::filesystem::path binary = TEKAMO_BINARY_DIR "/tekamo-headless",
                                std::vector<std::string> extra_env = {}) {
    namespace fs = std::filesystem;
    const fs::path dir = appdata.parent_path() / (appdata.filename().string() + ".io");
    fs::create_directories(dir);
    const fs::path in_path = dir / "in";
    const fs::path out_path = dir / "out";
    const fs::path err_path = dir / "err";
    std::ofstream(in_path, std::ios::binary) << input;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    int pipe_ends[2] = {-1, -1};
    if (output == Output::closed_pipe && ::pipe(pipe_ends) == 0) {
        ::close(pipe_ends[0]);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    extra_env.push_back("APPDATA=" + appdata.string());
    std::vector<char*> env;
    for (std::string& entry : extra_env) {
        env.push_back(entry.data());
    }
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string_view(*e).substr(0, 8) != "APPDATA=") {
            env.push_back(*e);
        }
    }
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    pid_t pid = 0;
    HeadlessRun run;
    if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, env.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_ends[1] >= 0) {
        ::close(pipe_ends[1]);
    }
    std::istringstream out(read_whole_file(out_path));
    for (std::string line; std::getline(out, line);) {
        run.lines.push_back(line);
    }
    const auto tray_built = std::find_if(run.lines.begin(), run.lines.end(), [](const auto& line) {
        return line.starts_with(R"({"platform":"build-tray")");
    });
    if (tray_built != run.lines.end()) {
        run.start_lines.assign(run.lines.begin(), tray_built + 1);
        run.lines.erase(run.lines.begin(), tray_built + 1);
    }
    run.error_output = read_whole_file(err_path);
    fs::remove_all(dir);
    return run;
}

}  // namespace tekamo::testing
