#include "platform/gtk/startup_trace.h"

#include <gtest/gtest.h>

namespace tekamo {
namespace {

TEST(StartupTrace, StartTimeFieldOfStatLine) {
    // Field 22 counted from the pid; the name may hold blanks and parentheses.
    const char* plain =
        "4242 (tekamo) S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 4 0 987654 1000 10";
    EXPECT_EQ(stat_start_ticks(plain), 987654u);
    const char* odd =
        "4242 (a) b (c) S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 4 0 123 1000 10";
    EXPECT_EQ(stat_start_ticks(odd), 123u);
    EXPECT_EQ(stat_start_ticks("4242 (tekamo) S 1 2 3"), std::nullopt);
    EXPECT_EQ(stat_start_ticks("no name here"), std::nullopt);
    EXPECT_EQ(stat_start_ticks(
                  "1 (x) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 99999999999999999999999 0 0"),
              std::nullopt);
}

TEST(StartupTrace, ThisProcessHasBeenRunning) {
    const double first = ms_since_process_start();
    EXPECT_GE(first, 0.0);
    EXPECT_LE(first, ms_since_process_start() + 20.0);  // the kernel's start time has 10 ms steps
}

}  // namespace
}  // namespace tekamo
