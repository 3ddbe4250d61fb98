#include "app/app_run.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "common/panic.h"
#include "config/app_config.h"
#include "ipc/worker_pool.h"
#include "platform/gtk/gtk_host.h"
#include "platform/gtk/input_method_guard.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/single_instance.h"
#include "platform/gtk/startup_trace.h"
#include "platform/process_setup.h"
#include "shell/command_table.h"
#include "shell/exit.h"
#include "shell/setup.h"
#include "shell/windows.h"
#include "store/app_state.h"
#include "store/data_dir.h"

namespace tekamo {

namespace {

void print_error(const std::string& text) {
    std::fprintf(stderr, "tekamo: %s\n", text.c_str());
}

// --- Exit -----------------------------------------------------------------------------------

gboolean on_exit_signal(gpointer data) {
    static_cast<Platform*>(data)->exit(0);
    return G_SOURCE_CONTINUE;
}

void exit_on_signals(Platform& platform) {
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(signal_number, on_exit_signal, &platform);
    }
}

std::optional<std::filesystem::path> webview_data_dir() {
    const auto portable = detect_portable_dir();
    if (!portable) {
        return std::nullopt;
    }
    return portable->empty() ? std::filesystem::path("webview2") : *portable / "webview2";
}

// The start-up sequence (the database, the vault, the tray, the hotkeys) runs on a thread of its
// own, so the windows draw and the engine starts its page processes meanwhile; what it asks of
// the desktop it asks through the loop. The pages' requests wait until it has returned, and are
// then answered from the loop.
std::thread start_up_beside_the_loop(std::shared_ptr<Platform> platform,
                                     const Dispatcher& dispatcher, AfterStartHook after_start) {
    return std::thread(
        [platform = std::move(platform), &dispatcher, after_start = std::move(after_start)] {
            trace_startup("start-up-begun");
            auto started = setup_app(platform);
            trace_startup("start-up-done");
            // Dropped when the loop has already ended: nothing is left to answer.
            (void)post_to_main([started = std::move(started), &dispatcher, after_start] {
                if (!started) {
                    panic("start-up failed: " + started.error());
                }
                open_command_channel(dispatcher);
                if (after_start) {
                    after_start(dispatcher);
                }
            });
        });
}

}  // namespace

int run(int argc, char** argv, AfterStartHook after_start) {
    set_up_process();

    const auto runtime = prepare_runtime_folder();
    if (!runtime) {
        print_error(runtime.error());
        return 1;
    }
    if (!runtime->notice.empty()) {
        print_error(runtime->notice);
    }
    const std::filesystem::path& folder = runtime->path;
    auto claim = claim_single_instance(folder, app_identity().identifier);
    if (!claim) {
        print_error(claim.error());
        return 1;
    }
    if (!claim->has_value()) {
        if (auto sent = notify_first_instance(folder, app_identity().identifier); !sent) {
            print_error(sent.error());
            return 1;
        }
        return 0;
    }
    const InstanceLock instance = std::move(**claim);

    // Under Wayland the program runs through XWayland: window placement, pinning and
    // dragging behave as the desktop expects only on X11.
    gdk_set_allowed_backends("x11");
    // The pages are drawn in software (see the view settings), so the engine's DMA-BUF
    // renderer would only cost its device probing at start.
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    // Under XIM with no server the engine's windows stop redrawing while a field has the keys.
    if (const auto reason = avoid_absent_xim_server()) {
        print_error(*reason + "; typing goes through GTK's simple input method");
    }
    if (!gtk_init_check(&argc, &argv)) {
        print_error("cannot open the X11 display");
        return 1;
    }

    GtkHostOptions options;
    options.window_event_hook = on_window_event;
    options.webview_data_dir = webview_data_dir();
    options.policy = page_policy();
    const std::shared_ptr<Platform> platform = make_gtk_platform(std::move(options));
    // Declared after the lock, so it stops watching before the socket closes.
    const SecondLaunchWatch second_launches =
        watch_second_launches(instance, [] { on_second_instance({}, {}); });
    exit_on_signals(*platform);

    for (const WindowSpec& spec : configured_windows()) {
        if (auto created = platform->create_window(spec); !created) {
            panic("cannot build the application: " + created.error());
        }
    }

    WorkerPool workers(default_worker_count());
    WorkerPool network_workers(kNetworkWorkerCount);
    const Dispatcher dispatcher{command_table(), &workers, &network_workers, registered_sources()};
    std::thread start_up = start_up_beside_the_loop(platform, dispatcher, std::move(after_start));

    const int code = run_main_loop();
    // Threads still waiting for the loop get no answer instead of waiting forever; a start-up
    // cut short by an early exit ends before the exit clean-up reads what it made.
    close_main_queue();
    start_up.join();
    on_run_event(RunEvent::exit);
    workers.shutdown();
    network_workers.shutdown();
    return code;
}

}  // namespace tekamo
