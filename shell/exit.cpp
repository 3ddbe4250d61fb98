/*
 * Clears what should not outlive the process: search text held in memory, pending clipboard text,
 * preview files and the database's write-ahead log. on_run_event starts this on a normal exit and
 * the crash reporter calls run_exit_cleanup directly, so the steps must also work in a process
 * that has just failed. No step stops the ones after it by returning an error; the outcomes are
 * put into words in a CleanupReport, which the crash log prints.
 */
#include "shell/exit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/file_io.h"
#include "common/unique_fd.h"
#include "platform/clipboard_guard.h"
#include "platform/platform.h"
#include "store/app_state.h"
#include "store/data_dir.h"
#include "store/items_corpus.h"
#include "store/sqlite.h"

namespace tekamo {

namespace fs = std::filesystem;

namespace {

// Set once per process and never reset.
std::atomic<bool> exit_cleanup_done{false};

constexpr std::size_t kWipeBytes = 65'536;

// One pass of zeros over the file's start; an interrupted write is retried, any other error
// ends the pass.
void zero_file_start(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size <= 0) {
        return;
    }
    static const std::array<char, kWipeBytes> zeros{};
    // The smaller of file size and limit: a file of 1,000 bytes gets 1,000 zeros and does not
    // grow, one of 100,000 gets 65,536.
    std::size_t left = std::min<std::size_t>(static_cast<std::size_t>(info.st_size), kWipeBytes);
    const char* next = zeros.data();
    while (left > 0) {
        const ssize_t written = ::write(fd, next, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        next += written;
        left -= static_cast<std::size_t>(written);
    }
}

std::uint64_t wipe_files_in(int folder_fd) {
    std::uint64_t removed = 0;
    for (const std::string& name : names_in_open_folder(folder_fd)) {
        struct stat info {};
        if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode)) {
            continue;
        }
        // The entry may change after the check above, so the open refuses a link and does not
        // block on a pipe. A file that cannot be opened for writing is still unlinked, just
        // without the zeros.
        const UniqueFd file(
            ::openat(folder_fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file.get() >= 0) {
            zero_file_start(file.get());
        }
        if (::unlinkat(folder_fd, name.c_str(), 0) == 0) {
            ++removed;
        }
    }
    return removed;
}

std::string checkpoint_text(std::string_view connection_name, Connection& connection) {
    const auto busy = connection.query_int64("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!busy) {
        return "ERROR (" + std::string(connection_name) + ": " + busy.error().message + ")";
    }
    if (*busy == 0) {
        return "SUCCESS (" + std::string(connection_name) + ", busy=0)";
    }
    return "BUSY (" + std::string(connection_name) + ", busy=" + std::to_string(*busy) + ")";
}

std::string checkpoint_on_fallback_connection() {
    const fs::path path = database_path();
    struct stat info {};
    // Checked first because the open below may create files: without this, a missing database
    // would be replaced by a new empty one during exit.
    if (::stat(path.c_str(), &info) != 0) {
        return "SKIPPED (db file does not exist)";
    }
    auto connection = Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!connection) {
        return "FAILED (unable to open fallback connection: " + connection.error().message + ")";
    }
    (void)connection->set_busy_timeout(1000);
    std::string text = checkpoint_text("fallback connection", *connection);
    connection->close();
    return text;
}

}  // namespace

std::uint64_t wipe_preview_folder(const fs::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        return 0;
    }
    std::uint64_t removed = 0;
    // A link in the folder's place is removed below, never followed.
    if (const UniqueFd folder_fd(
            ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        folder_fd.get() >= 0) {
        removed = wipe_files_in(folder_fd.get());
    }
    std::error_code ignored;
    // Takes what the wipe left, such as subfolders, which are neither zeroed nor counted.
    fs::remove_all(folder, ignored);
    return removed;
}

std::uint64_t wipe_preview_files() {
    const auto folder = preview_dir();
    return folder ? wipe_preview_folder(*folder) : 0;
}

std::string checkpoint_database_at_exit() {
    AppState* state = current_platform() != nullptr ? registered_app_state() : nullptr;
    if (state != nullptr) {
        // Never waits: a holder may be this very thread, crashing inside its section.
        if (auto connection = state->db_conn.try_lock()) {
            // A poisoned connection is still used and only named as such. The rollback ends a
            // transaction left open by a crash, inside which SQLite refuses to checkpoint; with
            // none open it fails, and that result is ignored.
            const char* name =
                connection->poisoned() ? "poisoned state connection" : "state connection";
            (void)(*connection)->exec("ROLLBACK;");
            return checkpoint_text(name, **connection);
        }
    }
    return checkpoint_on_fallback_connection();
}

CleanupReport run_exit_cleanup() {
    // Opened sealed text kept for searching goes first: it must not outlive the process.
    drop_search_corpora();
    CleanupReport report;
    if (current_platform() == nullptr) {
        report.clipboard_purge = "SKIPPED (no active app handle)";
    } else {
        purge_pending_clipboard();
        report.clipboard_purge = "SUCCESS (sensitive text purged)";
    }
    report.preview_purge = "SUCCESS (" + std::to_string(wipe_preview_files()) + " files removed)";
    report.wal_checkpoint = checkpoint_database_at_exit();
    return report;
}

bool on_run_event(RunEvent event) {
    // The exchange is reached only for an exit event, so other events do not use up the single
    // run. Just the first exit event answers true.
    if (event != RunEvent::exit || exit_cleanup_done.exchange(true)) {
        return false;
    }
    (void)run_exit_cleanup();
    return true;
}

}  // namespace tekamo
