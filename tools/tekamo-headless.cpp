// The backend on standard input and output, one JSON object per line, over an in-memory desktop.
#include <exception>
#include <iostream>

#include "config/app_config.h"
#include "ipc/dispatcher.h"
#include "ipc/worker_pool.h"
#include "platform/headless/headless_platform.h"
#include "platform/headless/json_lines.h"
#include "platform/process_setup.h"
#include "shell/command_table.h"
#include "shell/exit.h"
#include "shell/setup.h"
#include "shell/windows.h"
#include "store/app_state.h"

int main() {
    using namespace tekamo;
    // A reader that went away ends the session through the exit clean-up, not by a signal.
    set_up_process();
    try {
        std::ios::sync_with_stdio(false);
        LineWriter output(std::cout);
        auto desktop = std::make_shared<HeadlessDesktop>();
        desktop->window_event_hook = on_window_event;
        if (auto started = setup_app(make_headless_platform(desktop, output, configured_windows()));
            !started) {
            std::cerr << "tekamo-headless: start-up failed: " << started.error() << '\n';
            return 1;
        }
        WorkerPool workers(default_worker_count());
        WorkerPool network_workers(kNetworkWorkerCount);
        const Dispatcher dispatcher{command_table(), &workers, &network_workers,
                                    registered_sources()};
        HeadlessSession session{dispatcher, output, desktop.get()};
        run_session(session, std::cin);
        on_run_event(RunEvent::exit);
    } catch (const std::exception& error) {
        std::cerr << "tekamo-headless: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
