#include "shell/image_cleanup_thread.h"

#include <exception>
#include <string>
#include <thread>

#include "ipc/events.h"
#include "platform/platform.h"
#include "store/image_cleanup.h"

namespace tekamo {

void start_image_cleanup_thread(AppState& state, Platform* platform, std::int64_t days,
                                std::function<void()> finished) {
    // Detached: it reaches only the application state and the installed platform, which are never
    // destroyed, so it may still run while the process exits.
    std::thread([&state, platform, days, finished = std::move(finished)] {
        try {
            run_image_cleanup_job(state, platform, days);
        } catch (const std::exception& error) {
            emit_event(platform, kCleanupError, std::string(error.what()));
        }
        if (finished) {
            finished();
        }
    }).detach();
}

}  // namespace tekamo
