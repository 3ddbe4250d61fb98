#pragma once
// The crash reporter: on the first panic of the process it tidies up as at exit, writes a
// redacted plain-text report into "logs" of the application folder and the record "crash.flag"
// beside it, then hands the panic on to the hook installed before it. Any later panic ends the
// process at once. The next start reads the flag, deletes it and tells the user.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/panic.h"
#include "shell/exit.h"

namespace tekamo {

// The redaction rules, in order; pure, callable from any thread.
std::string redact_secrets(std::string_view text);

// The report's message: redacted and cut to 256 bytes at a character boundary (then marked
// "... [truncated]"); a panic without a text has a fixed description instead.
std::string crash_message_text(const PanicInfo& info);

// What the report shows, gathered at the moment of the crash.
struct CrashFacts {
    std::string generated;  // UTC, RFC 3339
    std::string thread;
    std::string location;  // file:line:column
    std::string message;
    std::string data_directory;
    bool database_exists = false;
    bool wal_exists = false;
    std::uint64_t wal_size = 0;
    bool key_present = false;
    CleanupReport cleanup;
    std::string backtrace;  // one or more lines, each ended by a line feed
};

// The report as the writes that make it up, in order; joined they are the file's content.
std::vector<std::string> crash_report_lines(const CrashFacts& facts);

// "crash-" local "%Y%m%d-%H%M%S" "-" pid ".log".
std::string crash_log_name(std::chrono::system_clock::time_point now, pid_t pid);

// The compact flag record {"timestamp","log_path","location"}.
std::string crash_flag_json(std::string_view timestamp, std::string_view log_path,
                            std::string_view location);

// Runs the clean-up and writes the report and then the flag into `app_folder`. Answers the
// report's path; nothing (and no flag) when the report could not be created.
std::optional<std::filesystem::path> write_crash_report(const PanicInfo& info,
                                                        const std::filesystem::path& app_folder);

// Installs the reporter as the panic hook, once per process, keeping the hook before it; from
// then on uncaught exceptions reach it too, and fatal signals leave a report of their own
// (platform/fatal_signals.h).
void install_crash_reporter_once();

// The notice about a crash of the previous run, from "crash.flag" in `app_folder`: the flag is
// read and deleted; a valid record answers the dialog's text.
inline constexpr std::string_view kCrashNoticeTitle = "塔卡墨 - 异常退出诊断提示";
std::optional<std::string> take_crash_notice(const std::filesystem::path& app_folder);
// take_crash_notice on the application folder, shown as a warning that waits for the user.
void show_crash_notice();

}  // namespace tekamo
