#pragma once
// The application state is process-wide and registered once, so the AI command tests share one
// state (with its own database) and one dispatcher over the real command table; each test starts
// from `reset()`.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "ipc/dispatcher.h"
#include "shell/command_table.h"
#include "store/app_state.h"
#include "store/db.h"
#include "tests/store/temp_dir.h"
#include "tests/support/in_process_app.h"

namespace tekamo::testing {

class SharedAiApp {
  public:
    static SharedAiApp& get() {
        static SharedAiApp shared;
        shared.reset();
        return shared;
    }

    // No settings rows, no items, unlocked, not switching.
    void reset() {
        state_->locked = false;
        state_->db_switching = false;
        exec(
            "DROP TRIGGER IF EXISTS refuse_insert; DROP TRIGGER IF EXISTS refuse_update; "
            "DELETE FROM settings; DELETE FROM items;");
    }

    void exec(const std::string& sql) {
        if (!state_->db_conn.lock()->exec(sql)) {
            throw std::runtime_error("test database statement failed: " + sql);
        }
    }

    void seed(const std::string& key, const std::string& value) {
        auto connection = state_->db_conn.lock();
        auto insert = connection->prepare(
            "INSERT INTO settings(k, v) VALUES(?1, ?2) ON CONFLICT(k) DO UPDATE SET v = "
            "excluded.v");
        if (!insert || !insert->bind_all({key, value}) || !insert->run()) {
            throw std::runtime_error("cannot seed " + key);
        }
    }

    std::optional<std::string> setting(const std::string& key) {
        return read_setting(*state_->db_conn.lock(), key);
    }

    // Makes every write of the settings row `key` fail with "refused".
    void refuse_writes_of(const std::string& key) {
        const std::string when =
            "WHEN NEW.k = '" + key + "' BEGIN SELECT RAISE(ABORT, 'refused'); END;";
        exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON settings " + when +
             "CREATE TRIGGER refuse_update BEFORE UPDATE ON settings " + when);
    }

    Reply call(std::string command, nlohmann::json args = nlohmann::json::object()) {
        return invoke_and_wait(dispatcher_, request(std::move(command), std::move(args)));
    }

    // Starts an asynchronous command; the future holds its answer.
    std::future<Reply> start(std::string command, nlohmann::json args) {
        auto answer = std::make_shared<std::promise<Reply>>();
        std::future<Reply> future = answer->get_future();
        invoke_handler(dispatcher_, request(std::move(command), std::move(args)),
                       [answer](Reply reply) { answer->set_value(std::move(reply)); });
        return future;
    }

    AppState& state() { return *state_; }
    WorkerPool& workers() { return workers_; }

    // The dispatcher's pool for the commands that wait on a remote peer.
    static constexpr std::size_t kNetworkWorkers = 2;

  private:
    SharedAiApp()
        : workers_(2),
          network_workers_(kNetworkWorkers),
          dispatcher_{command_table(), &workers_, &network_workers_, registered_sources()} {
        state_ = &use_app_state_over(folder_ / "data.db");
    }

    static Request request(std::string command, nlohmann::json args) {
        return command_request(std::move(command), std::move(args));
    }

    TempDir folder_;
    AppState* state_ = nullptr;
    WorkerPool workers_;
    WorkerPool network_workers_;
    Dispatcher dispatcher_;
};

}  // namespace tekamo::testing
