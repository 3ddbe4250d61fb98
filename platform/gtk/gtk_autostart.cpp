// Start at login for this user: our desktop entry in the session's autostart folder.
#include <cstdlib>
#include <filesystem>

#include "platform/autostart_entry.h"
#include "platform/gtk/host_state.h"
#include "platform/gtk/session_services.h"

namespace tekamo {

namespace {

AutostartIdentity identity(const PagePolicy& app) {
    return AutostartIdentity{app.identifier,   app.english_name, app.english_description,
                             app.product_name, app.description,  app.identifier};
}

std::filesystem::path entry_path(std::string_view identifier) {
    return autostart_entry_path(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"), identifier);
}

}  // namespace

void fill_autostart_services(Platform& platform) {
    // Copied out of the host state, which belongs to the event-loop thread.
    const AutostartIdentity app = identity(host().policy);
    platform.autostart_enabled = [app] { return read_autostart(entry_path(app.file_name)); };
    platform.set_autostart = [app](bool enabled) -> PlatformResult {
        std::error_code error;
        // The login entry starts the program exactly as the user would: no arguments.
        const std::filesystem::path executable =
            std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) {
            return std::unexpected("cannot find the program's own file: " + error.message());
        }
        return write_autostart(entry_path(app.file_name), enabled, executable, app);
    };
}

}  // namespace tekamo
