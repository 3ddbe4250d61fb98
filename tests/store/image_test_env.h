#pragma once
// The application state and the platform are process-wide and installed once, so the image tests
// share one headless desktop; each test points the data and run-time folders at its own temporary
// folder and gets a fresh database.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/dispatcher.h"
#include "platform/headless/headless_platform.h"
#include "platform/headless/json_lines.h"
#include "shell/command_table.h"
#include "store/app_state.h"
#include "store/data_dir.h"
#include "store/db.h"
#include "store/vault_key.h"
#include "tests/store/temp_dir.h"

namespace tekamo::testing {

class ImageDesktop {
  public:
    static ImageDesktop& get() {
        static ImageDesktop shared;
        return shared;
    }

    // APPDATA and XDG_RUNTIME_DIR under `folder`, a new empty database, clear flags, no key, an
    // empty clipboard, no lines.
    void reset(const std::filesystem::path& folder) {
        ::setenv("APPDATA", (folder / "appdata").c_str(), 1);
        std::filesystem::create_directories(folder / "run");
        ::setenv("XDG_RUNTIME_DIR", (folder / "run").c_str(), 1);
        auto connection = open_database(folder / "data.db");
        if (!connection) {
            throw std::runtime_error(connection.error().message);
        }
        if (registered_app_state() == nullptr) {
            if (!register_app_state(std::make_unique<AppState>(
                    Settings{}, std::move(*connection), std::array<std::uint8_t, 32>{}, false))) {
                throw std::runtime_error("cannot register the state");
            }
        } else {
            *managed_state().db_conn.lock() = std::move(*connection);
        }
        AppState& state = managed_state();
        *state.settings_cache.lock() = Settings{};
        state.locked = false;
        state.db_switching = false;
        clear_vault_key();
        {
            std::lock_guard lock(desktop_->mutex);
            desktop_->clipboard_text.reset();
            desktop_->clipboard_image.reset();
            desktop_->opened.clear();
        }
        take_lines();
    }

    // The event and platform lines written since the last call.
    std::vector<nlohmann::json> take_lines() {
        std::vector<nlohmann::json> lines;
        std::istringstream in(out_.str());
        for (std::string line; std::getline(in, line);) {
            lines.push_back(nlohmann::json::parse(line));
        }
        out_.str("");
        return lines;
    }

    // Through a worker pool of its own, joined before the answer is handed back: a worker that
    // outlived the test would still hold per-thread library state when the process ends.
    Reply call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
        WorkerPool workers(1);
        const Dispatcher dispatcher{command_table(), &workers};
        Request request;
        request.command = command;
        request.args = std::move(args);
        return invoke_and_wait(dispatcher, std::move(request));
    }

    HeadlessDesktop& desktop() { return *desktop_; }

  private:
    ImageDesktop() : desktop_(std::make_shared<HeadlessDesktop>()), writer_(out_) {
        if (!install_platform(make_headless_platform(desktop_, writer_))) {
            throw std::runtime_error("another platform is installed");
        }
    }

    std::shared_ptr<HeadlessDesktop> desktop_;
    std::ostringstream out_;
    LineWriter writer_;
};

inline void hold_test_key(std::uint8_t fill = 9) {
    std::array<std::uint8_t, VaultKey::kSize> bytes{};
    bytes.fill(fill);
    set_vault_key(VaultKey(bytes));
}

}  // namespace tekamo::testing
