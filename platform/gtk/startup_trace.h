#pragma once
// With TEKAMO_TRACE_STARTUP=1, the time from process start to a few milestones goes to stderr,
// one line each: "startup: main-window-mapped 123.4 ms".
#include <optional>
#include <string_view>

namespace tekamo {

// Milliseconds since the process started, from the kernel's start time of this process; from
// the first call when that cannot be read.
double ms_since_process_start();

// The start time field of a /proc/<pid>/stat line, in clock ticks since boot.
std::optional<unsigned long long> stat_start_ticks(std::string_view stat_line);

// Prints the milestone the first time it is reached, when tracing is on.
void trace_startup(std::string_view milestone);

}  // namespace tekamo
