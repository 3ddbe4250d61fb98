#pragma once
// The application in this test process, as the command tests drive it. The application state
// and the platform are process-wide and installed once, so every fixture of that kind is built
// from these pieces: the state over a fresh database, the headless desktop with the lines it
// writes, and calls through the real command table.
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "ipc/dispatcher.h"
#include "platform/headless/headless_platform.h"
#include "platform/headless/json_lines.h"
#include "shell/command_table.h"
#include "store/app_state.h"
#include "store/db.h"
#include "store/vault_key.h"

namespace tekamo::testing {

inline Connection open_test_database(const std::filesystem::path& file) {
    auto connection = open_database(file);
    if (!connection) {
        throw std::runtime_error(connection.error().message);
    }
    return std::move(*connection);
}

// The process's application state over the database `file` (registered on the first call, its
// connection replaced after), unlocked, not switching, default settings cached, no vault key.
inline AppState& use_app_state_over(const std::filesystem::path& file) {
    Connection connection = open_test_database(file);
    if (registered_app_state() == nullptr) {
        if (!register_app_state(std::make_unique<AppState>(
                Settings{}, std::move(connection), std::array<std::uint8_t, 32>{}, false))) {
            throw std::runtime_error("cannot register the state");
        }
    } else {
        *managed_state().db_conn.lock() = std::move(connection);
    }
    AppState& state = managed_state();
    *state.settings_cache.lock() = Settings{};
    state.locked = false;
    state.db_switching = false;
    clear_vault_key();
    return state;
}

// The application folder (APPDATA) and the run-time folder (XDG_RUNTIME_DIR) under `folder`.
inline void use_folders_under(const std::filesystem::path& folder) {
    ::setenv("APPDATA", (folder / "appdata").c_str(), 1);
    std::filesystem::create_directories(folder / "run");
    ::setenv("XDG_RUNTIME_DIR", (folder / "run").c_str(), 1);
}

inline Request command_request(std::string command, nlohmann::json args,
                               std::string window = "main") {
    Request request;
    request.command = std::move(command);
    request.window = std::move(window);
    request.args = std::move(args);
    return request;
}

// Through a worker pool of its own, joined before the answer is handed back: a worker that
// outlived the test would still hold per-thread library state when the process ends.
inline Reply call_on_own_workers(std::string command,
                                 nlohmann::json args = nlohmann::json::object(),
                                 std::string window = "main") {
    WorkerPool workers(1);
    const Dispatcher dispatcher{command_table(), &workers, nullptr, registered_sources()};
    return invoke_and_wait(dispatcher,
                           command_request(std::move(command), std::move(args), std::move(window)));
}

// The lines the desktop writes, readable while other threads (workers, timers) write.
class LockedLines : public std::streambuf {
  public:
    std::string take() {
        std::lock_guard lock(mutex_);
        return std::exchange(text_, {});
    }

  protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            std::lock_guard lock(mutex_);
            text_ += traits_type::to_char_type(c);
        }
        return c;
    }
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        std::lock_guard lock(mutex_);
        text_.append(data, static_cast<std::size_t>(size));
        return size;
    }

  private:
    std::mutex mutex_;
    std::string text_;
};

// The headless platform, installed by the constructor (once per process), and its lines.
class InstalledDesktop {
  public:
    // `adjust` may change the platform before it is installed (a fake data protection, say).
    explicit InstalledDesktop(const std::function<void(Platform&)>& adjust = {})
        : desktop_(std::make_shared<HeadlessDesktop>()), writer_(out_) {
        auto platform = make_headless_platform(desktop_, writer_, configured_windows());
        if (adjust) {
            adjust(*platform);
        }
        if (!install_platform(platform)) {
            throw std::runtime_error("another platform is installed");
        }
    }
    InstalledDesktop(const InstalledDesktop&) = delete;
    InstalledDesktop& operator=(const InstalledDesktop&) = delete;

    // The whole lines written since the last call (one still being written waits for the next).
    std::vector<std::string> take_lines() {
        std::string text = partial_ + lines_.take();
        const auto end = text.rfind('\n');
        partial_ = end == std::string::npos ? std::move(text) : text.substr(end + 1);
        text.resize(end == std::string::npos ? 0 : end + 1);
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // Forgets what was written so far, a line still being written too.
    void discard_lines() {
        lines_.take();
        partial_.clear();
    }

    std::vector<nlohmann::json> take_json_lines() {
        std::vector<nlohmann::json> parsed;
        for (const std::string& line : take_lines()) {
            parsed.push_back(nlohmann::json::parse(line));
        }
        return parsed;
    }

    HeadlessDesktop& desktop() { return *desktop_; }

  private:
    std::shared_ptr<HeadlessDesktop> desktop_;
    LockedLines lines_;
    std::ostream out_{&lines_};
    std::string partial_;
    LineWriter writer_;
};

}  // namespace tekamo::testing
