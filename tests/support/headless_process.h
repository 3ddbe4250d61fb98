#pragma once
// Runs the built tekamo-headless as a separate process over its line protocol.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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

// The environment of this process after `entries` (APPDATA among them, which replaces the
// inherited one; the others come first, so they win), null-terminated.
inline std::vector<char*> environment_with(std::vector<std::string>& entries) {
    std::vector<char*> env;
    for (std::string& entry : entries) {
        env.push_back(entry.data());
    }
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string_view(*e).substr(0, 8) != "APPDATA=") {
            env.push_back(*e);
        }
    }
    env.push_back(nullptr);
    return env;
}

// Splits the driver's output into lines, the start-up's apart.
inline void take_output_lines(HeadlessRun& run, const std::string& output) {
    std::istringstream out(output);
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
}

inline std::string read_until_closed(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (errno != EINTR) {
            break;
        }
    }
    return text;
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
    std::vector<char*> env = environment_with(extra_env);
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
    take_output_lines(run, read_whole_file(out_path));
    run.error_output = read_whole_file(err_path);
    fs::remove_all(dir);
    return run;
}

// `run_headless` on a disk with no room left, as far as the driver can tell: no file it writes
// may grow past `file_size_limit` bytes (RLIMIT_FSIZE; SIGXFSZ ignored, so such a write fails
// with EFBIG instead of ending the process). Its output goes through pipes, which the limit
// spares.
inline HeadlessRun run_headless_with_file_size_limit(const std::string& input,
                                                     const std::filesystem::path& appdata,
                                                     rlim_t file_size_limit) {
    namespace fs = std::filesystem;
    const fs::path in_path = appdata.parent_path() / (appdata.filename().string() + ".in");
    std::ofstream(in_path, std::ios::binary) << input;
    const std::string binary = TEKAMO_BINARY_DIR "/tekamo-headless";
    std::vector<std::string> entries = {"APPDATA=" + appdata.string()};
    std::vector<char*> env = environment_with(entries);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    const rlimit limit{file_size_limit, file_size_limit};
    int out[2];
    int err[2];
    HeadlessRun run;
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        return run;
    }
    const int in_fd = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::dup2(in_fd, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::signal(SIGXFSZ, SIG_IGN);
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::execve(binary.c_str(), argv, env.data());
        ::_exit(127);
    }
    ::close(in_fd);
    ::close(out[1]);
    ::close(err[1]);
    std::string error_output;
    std::thread errors([&] { error_output = read_until_closed(err[0]); });
    take_output_lines(run, read_until_closed(out[0]));
    errors.join();
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    run.error_output = std::move(error_output);
    fs::remove(in_path);
    return run;
}

}  // namespace tekamo::testing
