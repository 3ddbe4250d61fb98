// Start at login for this user: our desktop entry in the session's autostart folder.
#include <cstdlib>
#include <filesystem>

#include "config/app_config.h"
#include "platform/autostart_entry.h"
#include "platform/gtk/session_services.h"

namespace tekamo {

namespace {

AutostartIdentity identity() {
    const AppIdentity& app = app_identity();
    return AutostartIdentity{app.identifier, app.product_name, app.description, app.identifier};
}

std::filesystem::path entry_path() {
    return autostart_entry_path(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"),
                                app_identity().identifier);
}

}  // namespace

void fill_autostart_services(Platform& platform) {
    platform.autostart_enabled = [] { return read_autostart(entry_path()); };
    platform.set_autostart = [](bool enabled) -> PlatformResult {
        std::error_code error;
        // The login entry starts the program exactly as the user would: no arguments.
        const std::filesystem::path executable =
            std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) {
            return std::unexpected("cannot find the program's own file: " + error.message());
        }
        return write_autostart(entry_path(), enabled, executable, identity());
    };
}

}  // namespace tekamo
