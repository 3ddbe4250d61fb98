#pragma once
// Panics: the program's unrecoverable failures. Every panic first passes through one
// process-wide hook (the crash reporter installs itself there), then unwinds as a `Panic`, which
// only the task boundaries catch: a command answers its failure text, a thread ends. Uncaught
// exceptions reach the same hook through the terminate handler.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace tekamo {

struct PanicInfo {
    // Nothing when the failure carried no text (an exception of an unknown type).
    std::optional<std::string> message;
    // Relative to the source tree when the file lies in it.
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    // The thread's own name, when it was given one (not merely inherited from the process).
    std::optional<std::string> thread_name;
    bool main_thread = false;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Takes the installed hook out, leaving the default one in its place; the default hook (which
// prints the panic on stderr) when none was installed.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// What a panic unwinds with once the hook has run. Task boundaries answer it like any failure.
class Panic : public std::exception {
  public:
    const char* what() const noexcept override { return "task panicked"; }
};

// Runs the hook, then throws Panic.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// Runs the hook for a failure found elsewhere (an uncaught exception); it does not unwind.
void report_panic(std::optional<std::string> message, std::string file, std::uint32_t line,
                  std::uint32_t column);

// From now on std::terminate first reports the uncaught exception through the hook (unless it
// is a Panic, reported already), then runs the terminate handler installed before. Once only.
void route_terminate_to_panic_hook();

// "main" for the main thread without a name of its own, "unnamed" for another such thread.
std::string thread_label(const PanicInfo& info);

}  // namespace tekamo
