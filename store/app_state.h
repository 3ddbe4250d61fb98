#pragma once
// The one application state, built by the start-up and reached by every command.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/guarded.h"
#include "ipc/dispatcher.h"
#include "store/data_home.h"
#include "store/settings.h"
#include "store/sqlite.h"

namespace tekamo {

// The purge confirmation last issued by the recycle-bin listing.
struct PurgeConfirmation {
    std::string token;
    std::chrono::steady_clock::time_point issued_at;
    std::vector<std::int64_t> ids;  // ascending
};

struct AppState {
    AppState(Settings settings, Connection connection, std::array<std::uint8_t, 32> secret,
             bool locked_at_start)
        : settings_cache(std::move(settings)),
          db_conn(std::move(connection)),
          purge_secret(secret),
          locked(locked_at_start) {
        watch_data_home(*db_conn.lock());
    }

    Guarded<Settings> settings_cache;
    Guarded<Connection> db_conn;
    const std::array<std::uint8_t, 32> purge_secret;
    Guarded<std::optional<PurgeConfirmation>> purge_pending;
    std::atomic<bool> locked;
    std::atomic<bool> db_switching{false};
};

// Registration never replaces: a second state is dropped (with its connection) and false is
// answered.
bool register_app_state(std::unique_ptr<AppState> state);
// The registered state, or nullptr before the start-up registered one.
AppState* registered_app_state();

// A copy of the cached settings; the built-in defaults (marked as a fallback, so they are never
// saved back) when the cache's lock was left broken.
Settings settings_snapshot(AppState& state);

// The registered state, for code that runs outside any command and needs one (tests and
// benches drive the process's state this way); fails before the start-up registered it.
AppState& managed_state();

// The state a command runs with; a command that runs before the start-up registered a state
// fails as managed_state does.
AppState& state_of(const CommandContext& context);

// Where this program's commands find their state and platform: the registered state and the
// installed platform.
CommandSources registered_sources();

}  // namespace tekamo
