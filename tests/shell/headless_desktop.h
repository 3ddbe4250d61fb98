#pragma once
// The platform and the application state are process-wide and installed once, so the shell's
// window tests share one headless desktop and one state, and each test starts from `reset()`.
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/windows.h"
#include "tests/store/temp_dir.h"
#include "tests/support/in_process_app.h"

namespace tekamo::testing {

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
        installed_.discard_lines();
    }

    // The whole lines written since the last call (one still being written waits for the next).
    std::vector<std::string> take_lines() { return installed_.take_lines(); }

    Reply call(std::string command, nlohmann::json args = nlohmann::json::object(),
               std::string window_label = "main") {
        return invoke_and_wait(dispatcher_, command_request(std::move(command), std::move(args),
                                                            std::move(window_label)));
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
        : desktop_(&installed_.desktop()),
          workers_(1),
          dispatcher_{command_table(), &workers_, nullptr, registered_sources()} {
        desktop_->window_event_hook = on_window_event;
        state_ = &use_app_state_over(folder_ / "data.db");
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
    InstalledDesktop installed_;
    HeadlessDesktop* desktop_;
    WorkerPool workers_;
    Dispatcher dispatcher_;
    AppState* state_ = nullptr;
};

}  // namespace tekamo::testing
