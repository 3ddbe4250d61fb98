#include "shell/exit.h"

#include <atomic>

namespace tekamo {

namespace {

// Set once per process and never reset.
std::atomic<bool> exit_cleanup_done{false};

constexpr const char* kNotBuiltYet = "SKIPPED (not built yet)";

}  // namespace

CleanupReport run_exit_cleanup() {
    // Placeholder: the clipboard purge, the preview wipe and the WAL checkpoint come later.
    return {kNotBuiltYet, kNotBuiltYet, kNotBuiltYet};
}

bool on_run_event(RunEvent event) {
    if (event != RunEvent::exit || exit_cleanup_done.exchange(true)) {
        return false;
    }
    (void)run_exit_cleanup();
    return true;
}

}  // namespace tekamo
