/*
 * Turns failures into a PanicInfo and hands it to one process-wide hook. A raised panic runs the
 * hook and then throws; an exception that reaches std::terminate is reported through the same hook
 * before the earlier handler runs. The installed hook is shared by all threads and guarded by a
 * mutex, which is held only while the hook is copied or exchanged.
 */
#include "common/panic.h"

#include <errno.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/text.h"

namespace tekamo {

namespace {

void default_hook(const PanicInfo& info) {
    const std::string text = info.message.value_or("Box<Any> (non-string payload)");
    std::fprintf(stderr, "thread '%s' panicked at %s:%u:%u:\n%s\n", thread_label(info).c_str(),
                 info.file.c_str(), info.line, info.column, text.c_str());
    std::fflush(stderr);
}

// Never destroyed: a panic may come from any thread while the process exits.
std::mutex& hook_mutex = *new std::mutex;
PanicHook& installed_hook = *new PanicHook(default_hook);

// The folder above common/, as this file was compiled.
std::string_view source_root() {
    // A path of "/src/common/panic.cpp" yields "/src/", which turns "/src/common/random.cpp" into
    // "common/random.cpp". If the path has another ending the root is empty and file names stay
    // whole.
    constexpr std::string_view self = std::source_location::current().file_name();
    constexpr std::string_view tail = "common/panic.cpp";
    return self.ends_with(tail) ? self.substr(0, self.size() - tail.size()) : std::string_view();
}

std::string relative_source(std::string_view file) {
    const std::string_view root = source_root();
    if (!root.empty() && file.starts_with(root)) {
        file.remove_prefix(root.size());
    }
    return std::string(file);
}

// Linux threads inherit the process's name; only a different one was given on purpose.
std::optional<std::string> own_thread_name() {
    std::array<char, 64> name{};
    if (pthread_getname_np(pthread_self(), name.data(), name.size()) != 0) {
        return std::nullopt;
    }
    // Linux keeps at most 15 bytes of a thread name, so the program name is cut alike before the
    // comparison; a longer one would otherwise never match.
    const std::string_view inherited =
        std::string_view(program_invocation_short_name).substr(0, 15);
    const std::string_view given = name.data();
    if (given.empty() || given == inherited) {
        return std::nullopt;
    }
    return to_valid_utf8(given);
}

bool on_main_thread() {
    // On Linux the main thread's id equals the process id.
    return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

void run_hook(const PanicInfo& info) {
    PanicHook hook;
    {
        std::lock_guard lock(hook_mutex);
        // The hook is copied under the lock and called after its release. The mutex is not
        // recursive, so a hook that panics or exchanges hooks would otherwise deadlock. An empty
        // hook is skipped.
        hook = installed_hook;
    }
    if (hook) {
        hook(info);
    }
}

std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void terminate_through_hook() {
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            // Rethrowing is how the type of the current exception is found out; each branch leaves
            // the handler chain below to run.
            std::rethrow_exception(current);
        } catch (const Panic&) {
            // Reported when it was raised.
        } catch (const std::exception& error) {
            report_panic(to_valid_utf8(error.what()), "<uncaught exception>", 0, 0);
        } catch (...) {
            report_panic(std::nullopt, "<uncaught exception>", 0, 0);
        }
    } else {
        report_panic("terminate called without an active exception", "<terminate>", 0, 0);
    }
    if (previous_terminate != nullptr) {
        previous_terminate();
    }
    // Reached when there is no earlier handler or it returns, since a terminate handler must not
    // return.
    std::abort();
}

}  // namespace

PanicHook take_panic_hook() {
    std::lock_guard lock(hook_mutex);
    PanicHook taken = std::move(installed_hook);
    installed_hook = default_hook;
    // An empty function may have been installed, so the caller gets the default hook instead and
    // can call the result without a check.
    return taken ? taken : PanicHook(default_hook);
}

void set_panic_hook(PanicHook hook) {
    std::lock_guard lock(hook_mutex);
    installed_hook = std::move(hook);
}

void report_panic(std::optional<std::string> message, std::string file, std::uint32_t line,
                  std::uint32_t column) {
    PanicInfo info;
    info.message = std::move(message);
    info.file = std::move(file);
    info.line = line;
    info.column = column;
    info.thread_name = own_thread_name();
    info.main_thread = on_main_thread();
    run_hook(info);
}

void panic(std::string_view message, std::source_location where) {
    report_panic(to_valid_utf8(message), relative_source(where.file_name()), where.line(),
                 where.column());
    throw Panic();
}

void route_terminate_to_panic_hook() {
    // A second exchange would store this handler as its own predecessor, and terminate would then
    // call itself without end.
    static std::once_flag once;
    std::call_once(once, [] { previous_terminate = std::set_terminate(terminate_through_hook); });
}

std::string thread_label(const PanicInfo& info) {
    if (info.thread_name) {
        return *info.thread_name;
    }
    return info.main_thread ? "main" : "unnamed";
}

}  // namespace tekamo
