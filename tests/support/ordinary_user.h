#pragma once
// Permission checks do not bind root, and the suite runs as root on a fresh machine (CI): a test
// of what an ordinary user is refused then runs itself again, alone, as an ordinary user.
//
//   TEST(Suite, Name) {
//       if (testing::rerun_as_ordinary_user()) {
//           return;  // the run as that user has passed or failed this test
//       }
//       ... the checks, as a user permissions bind ...
//   }
//
// The user is TEKAMO_TEST_USER when set, else "nobody"; it needs to read and run the build tree
// (every parent folder open to others). Its temporary folder (TMPDIR, also HOME) is a fresh one
// of its own under /tmp, removed afterwards.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tekamo::testing {

// This process's environment with TMPDIR and HOME at `home` and without what ties the run to
// root's own session or to a report file of the outer run.
inline std::vector<std::string> ordinary_user_environment(const std::filesystem::path& home) {
    std::vector<std::string> entries{"TMPDIR=" + home.string(), "HOME=" + home.string()};
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        if (name != "TMPDIR" && name != "HOME" && name != "XDG_RUNTIME_DIR" &&
            name != "GTEST_OUTPUT") {
            entries.emplace_back(entry);
        }
    }
    return entries;
}

// Runs `program` with `args` as `user` in `home`, returning its wait status (or -1).
inline int run_as_user(const passwd& user, const std::filesystem::path& home,
                       const std::string& program, std::vector<std::string> args) {
    std::vector<std::string> env_entries = ordinary_user_environment(home);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : env_entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    const uid_t uid = user.pw_uid;
    const gid_t gid = user.pw_gid;
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls between fork and exec: other threads may hold locks.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 ||
            ::chdir(home.c_str()) != 0) {
            ::_exit(126);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    int status = -1;
    if (child < 0 || ::waitpid(child, &status, 0) != child) {
        return -1;
    }
    return status;
}

// False when this process is not root: the caller runs the test as it is. Otherwise runs this
// test program again as the ordinary user with only the current test, records its outcome in
// this test and answers true.
inline bool rerun_as_ordinary_user() {
    if (::geteuid() != 0) {
        return false;
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    const char* wanted = std::getenv("TEKAMO_TEST_USER");
    const std::string user_name = wanted != nullptr && *wanted != '\0' ? wanted : "nobody";
    const passwd* user = ::getpwnam(user_name.c_str());
    if (user == nullptr || user->pw_uid == 0) {
        ADD_FAILURE() << "no ordinary user " << user_name << " to run " << name << " as";
        return true;
    }
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        ADD_FAILURE() << "cannot find this test program: " << error.message();
        return true;
    }
    // Under /tmp whatever TMPDIR says: root's own temporary folder may be closed to others.
    std::string home = "/tmp/tekamo-as-user-XXXXXX";
    if (::mkdtemp(home.data()) == nullptr ||
        ::chown(home.c_str(), user->pw_uid, user->pw_gid) != 0) {
        ADD_FAILURE() << "cannot make a folder for " << user_name << ": " << std::strerror(errno);
        return true;
    }
    const int status =
        run_as_user(*user, home, program.string(), {"--gtest_filter=" + name, "--gtest_color=no"});
    std::filesystem::remove_all(home, error);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 126 || code == 127) {
        ADD_FAILURE() << "cannot " << (code == 126 ? "become " : "run " + program.string() + " as ")
                      << user_name << " (every parent folder of the build must be open to it)";
    } else {
        EXPECT_EQ(code, 0) << name << " failed as " << user_name << " (its output is above)";
    }
    return true;
}

}  // namespace tekamo::testing
