#include "store/app_state.h"

#include <mutex>
#include <stdexcept>

namespace tekamo {

namespace {

std::mutex app_state_mutex;
// Never destroyed (the exit-lifetime rule in platform/platform.cpp).
AppState* app_state_instance = nullptr;

}  // namespace

bool register_app_state(std::unique_ptr<AppState> state) {
    std::lock_guard lock(app_state_mutex);
    if (app_state_instance != nullptr) {
        return false;
    }
    app_state_instance = state.release();
    return true;
}

AppState* registered_app_state() {
    std::lock_guard lock(app_state_mutex);
    return app_state_instance;
}

Settings settings_snapshot(AppState& state) {
    auto cache = state.settings_cache.lock();
    if (cache.poisoned()) {
        Settings defaults;
        defaults.from_fallback = true;
        return defaults;
    }
    return *cache;
}

AppState& managed_state() {
    AppState* state = registered_app_state();
    if (state == nullptr) {
        throw std::runtime_error("state not managed");
    }
    return *state;
}

}  // namespace tekamo
