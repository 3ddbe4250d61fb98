#include "platform/platform.h"

#include <mutex>

namespace tekamo {

namespace {

// Exit lifetimes, one rule for the whole program: what other threads can reach (the application
// state, the installed platform, the main-thread queue, the desktop host's state) is built once
// and never destroyed. Background threads may still run while the process exits; they find
// these alive instead of freed, and the process's end reclaims the memory.
std::mutex& platform_mutex = *new std::mutex;
std::shared_ptr<Platform>& installed = *new std::shared_ptr<Platform>;

}  // namespace

bool install_platform(std::shared_ptr<Platform> platform) {
    std::lock_guard lock(platform_mutex);
    if (installed) {
        return false;
    }
    installed = std::move(platform);
    return true;
}

Platform* current_platform() {
    std::lock_guard lock(platform_mutex);
    return installed.get();
}

void emit_event(std::string_view name, const nlohmann::ordered_json& payload) {
    emit_event(current_platform(), name, payload);
}

void emit_event(Platform* platform, std::string_view name, const nlohmann::ordered_json& payload) {
    if (platform != nullptr && platform->emit) {
        (void)platform->emit(name, payload);
    }
}

}  // namespace tekamo
