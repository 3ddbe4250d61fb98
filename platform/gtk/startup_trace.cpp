/*
 * Measures how long the process has been running and prints each milestone once to stderr when
 * tracing is on. trace_startup asks ms_since_process_start, which compares the kernel's start time
 * from /proc/self/stat with the boot clock and falls back to a steady clock when that fails.
 */
#include "platform/gtk/startup_trace.h"

#include <time.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

namespace tekamo {

namespace {

// The fallback origin, taken as early as static initialisation runs.
const auto static_start = std::chrono::steady_clock::now();

// Both times count from boot, time asleep included, so CLOCK_BOOTTIME is the matching clock. At
// 100 ticks per second, 12345 ticks is 123450 ms; at 123600 ms since boot the result is 150 ms, in
// steps of 10 ms.
std::optional<double> kernel_elapsed_ms() {
    std::ifstream file("/proc/self/stat");
    std::string line;
    if (!std::getline(file, line)) {
        return std::nullopt;
    }
    const auto ticks = stat_start_ticks(line);
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    timespec now{};
    if (!ticks || ticks_per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
        return std::nullopt;
    }
    const double now_ms =
        static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
    const double start_ms =
        static_cast<double>(*ticks) * 1000.0 / static_cast<double>(ticks_per_second);
    return now_ms - start_ms;
}

// Just the exact value 1 turns tracing on; "true" or an empty value does not.
bool tracing_enabled() {
    const char* value = std::getenv("TEKAMO_TRACE_STARTUP");
    return value != nullptr && std::string_view(value) == "1";
}

}  // namespace

std::optional<unsigned long long> stat_start_ticks(std::string_view stat_line) {
    // The command name is in parentheses and may hold blanks or parentheses itself.
    const std::size_t name_end = stat_line.rfind(')');
    if (name_end == std::string_view::npos) {
        return std::nullopt;
    }
    // Searching from the end copes with a name such as "a) b": the text after the last parenthesis
    // starts with the state, field 3.
    std::istringstream fields{std::string(stat_line.substr(name_end + 1))};
    std::string field;
    // Field 22 of the line; the fields after the name start at field 3.
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) {
            return std::nullopt;
        }
    }
    unsigned long long ticks = 0;
    const char* end = field.data() + field.size();
    const auto [stop, error] = std::from_chars(field.data(), end, ticks);
    // The whole field must be a number, so "12x" is refused.
    if (error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return ticks;
}

double ms_since_process_start() {
    if (const auto elapsed = kernel_elapsed_ms()) {
        return *elapsed;
    }
    // Leaves out the time before static initialisation, so it reads a little short.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                     static_start)
        .count();
}

void trace_startup(std::string_view milestone) {
    // Read at the first call; later changes to the environment have no effect.
    static const bool enabled = tracing_enabled();
    if (!enabled) {
        return;
    }
    static std::mutex mutex;
    static std::set<std::string, std::less<>> reached;
    std::lock_guard lock(mutex);
    if (!reached.emplace(milestone).second) {
        return;
    }
    // The precision bounds the print, as a string_view need not end in a zero byte.
    std::fprintf(stderr, "startup: %.*s %.1f ms\n", static_cast<int>(milestone.size()),
                 milestone.data(), ms_since_process_start());
    std::fflush(stderr);
}

}  // namespace tekamo
