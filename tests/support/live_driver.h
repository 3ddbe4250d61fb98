#pragma once
// A tekamo-headless whose input is written while it runs, so a test can act once it has started
// (or once it stopped itself at a TEKAMO_STOP_AT point) and keep it busy meanwhile.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace tekamo::testing {

class LiveDriver {
  public:
    // `extra_env` entries ("NAME=value") are added to this process's environment.
    explicit LiveDriver(const std::filesystem::path& appdata,
                        const std::vector<std::string>& extra_env = {}) {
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
        std::vector<std::string> entries = {"APPDATA=" + appdata.string()};
        entries.insert(entries.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> env;
        for (std::string& entry : entries) {
            env.push_back(entry.data());
        }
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
    ~LiveDriver() {
        if (stopped_) {
            resume();
        }
        (void)finish();
    }
    LiveDriver(const LiveDriver&) = delete;
    LiveDriver& operator=(const LiveDriver&) = delete;

    // Sends one command and waits for its answer: whether it was a success.
    bool ask(const std::string& line) {
        const std::optional<std::string> answer = send(line) ? next_answer() : std::nullopt;
        return answer && answer->starts_with("{\"ok\":true");
    }

    bool send(const std::string& lines) {
        return pid_ >= 0 && std::fputs(lines.c_str(), to_driver_) >= 0 &&
               std::fflush(to_driver_) == 0;
    }

    // The next answer line, skipping events and platform lines; nothing once the output ends.
    std::optional<std::string> next_answer() {
        char* text = nullptr;
        std::size_t capacity = 0;
        std::optional<std::string> answer;
        while (!answer && ::getline(&text, &capacity, from_driver_) > 0) {
            std::string line(text);
            if (line.starts_with("{\"ok\":")) {
                if (line.ends_with('\n')) {
                    line.pop_back();
                }
                answer = std::move(line);
            }
        }
        std::free(text);
        return answer;
    }

    // Waits until the driver stops itself (a TEKAMO_STOP_AT point): false when it ended instead.
    bool wait_until_stopped() {
        int status = 0;
        if (pid_ < 0 || ::waitpid(pid_, &status, WUNTRACED) != pid_ || !WIFSTOPPED(status)) {
            return false;
        }
        stopped_ = true;
        return true;
    }

    void resume() {
        if (pid_ >= 0 && ::kill(pid_, SIGCONT) == 0) {
            stopped_ = false;
        }
    }

    // Sends `lines` and ends the input on one thread while another counts the answers, so the
    // driver works through them without waiting for the test.
    void send_rest(std::string lines) {
        feeding_ = std::thread([this, lines = std::move(lines)] {
            (void)send(lines);
            std::fclose(std::exchange(to_driver_, nullptr));
        });
        draining_ = std::thread([this] {
            for (std::optional<std::string> answer; (answer = next_answer());) {
                const std::lock_guard lock(progress_);
                rest_ok_ += answer->starts_with("{\"ok\":true") ? 1 : 0;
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
    pid_t pid_ = -1;
    bool stopped_ = false;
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

}  // namespace tekamo::testing
