/*
 * Lets the backup tests check archives with a second, independent implementation and read or write
 * whole files in one call. A run goes from run_reference, which puts the interpreter and script in
 * front of the arguments, to run_tool, which starts the program, waits for it and loads its
 * output. The output goes through two files named after the scratch path, so runs that share a
 * scratch path must follow one another.
 */
#pragma once
// Runs the Python reader and writer of the archive formats (reference_archive.py), and small
// file helpers for the backup tests.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace tekamo::testing {

// The exit code stays -1 when the program could not be started or died by a signal.
struct ToolRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string, not an error.
inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs a program (no shell) with its output captured in files beside `scratch`.
inline ToolRun run_tool(const std::vector<std::string>& argv,
                        const std::filesystem::path& scratch) {
    const std::string out_path = scratch.string() + ".out";
    const std::string err_path = scratch.string() + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to files and not pipes, so a long output cannot block the program while the
    // parent waits.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        // posix_spawn wants non-const pointers. They point into argv, which outlives the call.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    // The argument list must end with a null pointer.
    args.push_back(nullptr);
    ToolRun run;
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = slurp(out_path);
    run.err = slurp(err_path);
    return run;
}

// Debian's interpreter, which has python3-cryptography and python3-argon2.
inline ToolRun run_reference(std::vector<std::string> args, const std::filesystem::path& scratch) {
    args.insert(args.begin(),
                {"/usr/bin/python3", TEKAMO_SOURCE_DIR "/tests/backup/reference_archive.py"});
    return run_tool(args, scratch);
}

}  // namespace tekamo::testing
