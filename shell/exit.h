#pragma once
// The tidy-up before the process ends (also run by the crash reporter): a sensitive text still on
// the clipboard, the decrypted image previews, the database's write-ahead log. And the run
// loop's hook that triggers it once.
#include <cstdint>
#include <filesystem>
#include <string>

namespace tekamo {

// The outcome of each clean-up action, in the order they run; each text begins with SUCCESS,
// SKIPPED, BUSY, ERROR or FAILED and gives its detail in parentheses.
struct CleanupReport {
    std::string clipboard_purge;
    std::string preview_purge;
    std::string wal_checkpoint;
};

// Never fails and never waits for the database lock; callable from any thread at any time,
// also before the start-up published the application handle.
CleanupReport run_exit_cleanup();

// Zeroes the start of each regular file at the top of `folder` (up to 64 KiB), deletes it, then
// removes the folder with whatever is left in it. Links are never followed. Answers the number
// of files deleted; a missing folder is left missing and answers 0.
std::uint64_t wipe_preview_folder(const std::filesystem::path& folder);
// The same on the preview folder of this run.
std::uint64_t wipe_preview_files();

// The rollback and WAL checkpoint step alone, with its status text.
std::string checkpoint_database_at_exit();

// What the run loop reports; only the end of the loop matters to the shell.
enum class RunEvent { exit, other };

// On the first exit event of the process runs the clean-up (its texts are discarded) and
// answers true; every other call does nothing and answers false.
bool on_run_event(RunEvent event);

}  // namespace tekamo
