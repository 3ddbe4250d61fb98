#pragma once
// Fatal signals (SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL) leave what a panic leaves: a short
// report in "logs" of the application folder and "crash.flag" beside it, so the next start
// shows the crash notice. The handler runs on an alternate stack (a stack overflow of the
// event-loop thread is reported too), makes only async-signal-safe calls on paths prepared at
// installation, then lets the signal take its default action (a core dump where enabled).
// Only one crash report is written per process: a panic's reporter and the handler both claim
// it first, so a signal raised while a panic's report is being written adds nothing.
#include <csignal>
#include <filesystem>
#include <string_view>

namespace tekamo {

// The signals that end the process with a report.
inline constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};

// True for the first caller of the process, which then writes the only crash report.
// Async-signal-safe.
bool claim_crash_report();

// "SIGSEGV" and so on; "signal" for one of no such name.
std::string_view fatal_signal_name(int signal_number);

// Prepares the paths under `app_folder` and installs the handlers, with an alternate stack for
// the calling thread. Once per process; later calls change nothing.
void install_fatal_signal_handlers(const std::filesystem::path& app_folder);

}  // namespace tekamo
