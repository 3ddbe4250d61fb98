#include "platform/platform.h"

#include <mutex>

namespace tekamo {

namespace {

std::mutex platform_mutex;
std::shared_ptr<Platform> installed;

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
    Platform* platform = current_platform();
    if (platform != nullptr && platform->emit) {
        (void)platform->emit(name, payload);
    }
}

}  // namespace tekamo
