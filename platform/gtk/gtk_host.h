#pragma once
// The desktop on GTK 3 and WebKitGTK: windows hosting the pages, the pages' command channel,
// events to every page, and the desktop services of the Platform record.
#include <filesystem>
#include <memory>
#include <optional>

#include "ipc/dispatcher.h"
#include "platform/page_policy.h"
#include "platform/platform.h"

namespace tekamo {

struct GtkHostOptions {
    // The shell's window-event hook; called on the event-loop thread.
    WindowEventHook window_event_hook;
    // The folder every view keeps its engine data in (portable mode); the engine's default
    // per-user folder when empty.
    std::optional<std::filesystem::path> webview_data_dir;
    // The application's names, page policy and window grants.
    PagePolicy policy;
};

// Builds the desktop: a Platform whose members may be called from any thread (the web context
// with the app scheme comes with the first view). gtk_init must have run; called on the
// event-loop thread.
std::shared_ptr<Platform> make_gtk_platform(GtkHostOptions options);

// From now on page requests are answered through `dispatcher`; the ones that came earlier are
// answered first, in their order. Called once the start-up sequence has returned.
void open_command_channel(const Dispatcher& dispatcher);

// Runs the GTK main loop until Platform::exit; answers the exit code asked for.
int run_main_loop();

}  // namespace tekamo
