#pragma once
// The platform and the application state are process-wide and installed once, so the shell's
// window tests share one headless desktop and one state, and each test starts from `reset()`.
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "ipc/dispatcher.h"
#include "platform/headless/headless_platform.h"
#include "platform/headless/json_lines.h"
#include "shell/command_table.h"
#include "shell/windows.h"
#include "store/app_state.h"
#include "store/db.h"
#include "tests/store/temp_dir.h"

namespace tekamo::testing {

// The lines the desktop writes, readable while other threads (the image clean-up's) write.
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

class SharedDesktop {
  public:
    static SharedDesktop& get() {
        static SharedDesktop shared;
        shared.reset();
        return shared;
    }

    // Only "main" (visible) and "quick" (hidden), default settings cached, unlocked, no items, no
    // lines written.
    void reset() {
        {
            std::lock_guard lock(desktop_->mutex);
            desktop_->windows.clear();
            desktop_->windows.emplace("main", window("main", "index.html", true));
            desktop_->windows.emplace("quick", window("quick", "quick.html", false));
            desktop_->exit_code.reset();
            // As after the start-up: a tray the session shows, no hotkeys held yet.
            desktop_->tray = TraySpec{};
            desktop_->tray_handler = nullptr;
            desktop_->tray_shown = true;
            desktop_->hotkeys.clear();
            desktop_->taken_hotkeys.clear();
            desktop_->hotkeys_unavailable.reset();
            desktop_->autostart = false;
            desktop_->autostart_failure.reset();
        }
        *state_->settings_cache.lock() = Settings{};
        state_->locked = false;
        state_->db_switching = false;
        if (!state_->db_conn.lock()->exec("DELETE FROM items")) {
            throw std::runtime_error("cannot empty the test database");
        }
        lines_.take();
        partial_.clear();
    }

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

    Reply call(std::string command, nlohmann::json args = nlohmann::json::object(),
               std::string window_label = "main") {
        Request request;
        request.command = std::move(command);
        request.window = std::move(window_label);
        request.args = std::move(args);
        return invoke_and_wait(dispatcher_, std::move(request));
    }

    void add_item(std::int64_t id) {
        auto connection = state_->db_conn.lock();
        auto insert = connection->prepare(
            "INSERT INTO items(id, created_at, updated_at) VALUES (?1, 'now', 'now')");
        if (!insert || !insert->bind_int64(1, id) || !insert->run()) {
            throw std::runtime_error("cannot add a test item");
        }
    }

    // A copy of the window's record; throws when there is none.
    HeadlessWindow window_state(const std::string& label) {
        std::lock_guard lock(desktop_->mutex);
        return desktop_->windows.at(label);
    }

    template <typename Change>
    void change_window(const std::string& label, Change change) {
        std::lock_guard lock(desktop_->mutex);
        change(desktop_->windows.at(label));
    }

    HeadlessDesktop& desktop() { return *desktop_; }
    AppState& state() { return *state_; }

  private:
    SharedDesktop()
        : desktop_(std::make_shared<HeadlessDesktop>()),
          writer_(out_),
          workers_(1),
          dispatcher_{command_table(), &workers_} {
        desktop_->window_event_hook = on_window_event;
        if (!install_platform(make_headless_platform(desktop_, writer_))) {
            throw std::runtime_error("another platform is installed");
        }
        auto connection = open_database(folder_ / "data.db");
        if (!connection) {
            throw std::runtime_error(connection.error().message);
        }
        auto state = std::make_unique<AppState>(Settings{}, std::move(*connection),
                                                std::array<std::uint8_t, 32>{}, false);
        state_ = state.get();
        if (!register_app_state(std::move(state))) {
            throw std::runtime_error("another application state is registered");
        }
    }

    static HeadlessWindow window(const std::string& label, const std::string& url, bool visible) {
        HeadlessWindow made;
        made.spec.label = label;
        made.spec.url = url;
        made.spec.visible = visible;
        made.visible = visible;
        made.inner = {static_cast<std::uint32_t>(made.spec.width),
                      static_cast<std::uint32_t>(made.spec.height)};
        return made;
    }

    TempDir folder_;
    std::shared_ptr<HeadlessDesktop> desktop_;
    LockedLines lines_;
    std::ostream out_{&lines_};
    std::string partial_;
    LineWriter writer_;
    WorkerPool workers_;
    Dispatcher dispatcher_;
    AppState* state_ = nullptr;
};

}  // namespace tekamo::testing
