/*
 * Keeps the process's one AppState pointer behind a mutex and gives commands and window handlers
 * access to it. It is set once and never cleared, so a pointer obtained here stays valid after the
 * mutex is released; the members guard themselves.
 */
#include "store/app_state.h"

#include <mutex>
#include <stdexcept>

#include "platform/platform.h"

namespace tekamo {

namespace {

std::mutex registered_state_mutex;
// Never destroyed (the exit-lifetime rule in platform/platform.cpp).
AppState* registered_state = nullptr;

}  // namespace

bool register_app_state(std::unique_ptr<AppState> state) {
    std::lock_guard lock(registered_state_mutex);
    if (registered_state != nullptr) {
        return false;
    }
    // The state leaves its unique_ptr only here; on a refusal above, the pointer still owns it and
    // destroys it.
    registered_state = state.release();
    return true;
}

AppState* registered_app_state() {
    std::lock_guard lock(registered_state_mutex);
    return registered_state;
}

Settings settings_snapshot(AppState& state) {
    auto cache = state.settings_cache.lock();
    if (cache.poisoned()) {
        Settings defaults;
        defaults.from_fallback = true;
        return defaults;
    }
    // The copy is made while the cache is still locked, so it cannot mix old and new values.
    return *cache;
}

namespace {

AppState& require_state(AppState* state) {
    if (state == nullptr) {
        throw std::runtime_error("state not managed");
    }
    return *state;
}

}  // namespace

AppState& managed_state() {
    return require_state(registered_app_state());
}

AppState& state_of(const CommandContext& context) {
    return require_state(context.state);
}

CommandSources registered_sources() {
    return {registered_app_state, current_platform};
}

}  // namespace tekamo
