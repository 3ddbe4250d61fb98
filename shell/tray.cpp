#include "shell/tray.h"

#include "platform/platform.h"
#include "shell/image_cleanup_thread.h"
#include "shell/windows.h"
#include "store/app_state.h"

namespace tekamo {

void on_tray_menu_event(const std::string& id) {
    Platform* platform = current_platform();
    if (id == "show") {
        show_main_window(platform);
    } else if (id == "quick") {
        show_quick_window(platform);
    } else if (id == "clean") {
        show_main_window(platform);
        if (AppState* state = registered_app_state()) {
            start_image_cleanup_thread(*state, platform,
                                       settings_snapshot(*state).image_cleanup_days);
        }
    } else if (id == "quit") {
        if (platform != nullptr) {
            platform->exit(0);
        }
    }
}

std::expected<void, std::string> build_tray() {
    Platform* platform = current_platform();
    if (platform == nullptr) {
        return std::unexpected(std::string("no desktop to build the tray on"));
    }
    TraySpec spec;
    spec.id = kTrayId;
    spec.tooltip = kTrayTooltip;
    for (const TrayItemRow& row : kTrayItems) {
        spec.items.push_back(TrayMenuItem{std::string(row.id), std::string(row.text)});
    }
    spec.activate_item = kTrayItems.front().id;
    return platform->build_tray(spec, on_tray_menu_event);
}

}  // namespace tekamo
