#pragma once
// The tidy-up before the process ends, and the run loop's hook that triggers it once.
#include <string>

namespace tekamo {

// The outcome of each clean-up action, in the order they run; each text begins with SUCCESS,
// SKIPPED, BUSY, ERROR or FAILED and gives its detail in parentheses.
struct CleanupReport {
    std::string clipboard_purge;
    std::string preview_purge;
    std::string wal_checkpoint;
};

// Never fails and never waits for the database lock; callable from any thread at any time.
CleanupReport run_exit_cleanup();

// What the run loop reports; only the end of the loop matters to the shell.
enum class RunEvent { exit, other };

// On the first exit event of the process runs the clean-up (its texts are discarded) and
// answers true; every other call does nothing and answers false.
bool on_run_event(RunEvent event);

}  // namespace tekamo
