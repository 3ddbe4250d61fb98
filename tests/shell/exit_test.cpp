#include "shell/exit.h"

#include <gtest/gtest.h>

namespace tekamo {
namespace {

TEST(ExitCleanup, PlaceholderReportsEveryActionAsSkipped) {
    const CleanupReport report = run_exit_cleanup();
    for (const std::string& text :
         {report.clipboard_purge, report.preview_purge, report.wal_checkpoint}) {
        EXPECT_TRUE(text.starts_with("SKIPPED (")) << text;
    }
}

TEST(RunEvents, OnlyTheFirstExitEventRunsTheCleanup) {
    EXPECT_FALSE(on_run_event(RunEvent::other));
    EXPECT_TRUE(on_run_event(RunEvent::exit));
    EXPECT_FALSE(on_run_event(RunEvent::exit));
    EXPECT_FALSE(on_run_event(RunEvent::other));
}

}  // namespace
}  // namespace tekamo
