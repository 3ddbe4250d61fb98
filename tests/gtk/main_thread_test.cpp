#include "platform/gtk/main_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <thread>

namespace tekamo {
namespace {

// One test drives the process-wide queue through its whole life: it is closed at the end.
TEST(MainThread, WorkHandedOverRunsOnTheLoopThreadUntilTheQueueCloses) {
    mark_main_thread();
    EXPECT_TRUE(on_main_thread());
    EXPECT_EQ(run_on_main_and_wait<int>([] { return 7; }), 7);  // at once on the loop thread

    std::optional<int> answered;
    bool worker_on_main = true;
    std::thread worker([&] {
        worker_on_main = on_main_thread();
        answered = run_on_main_and_wait<int>([] { return on_main_thread() ? 1 : 0; });
    });
    while (!answered) {
        g_main_context_iteration(nullptr, FALSE);
    }
    worker.join();
    EXPECT_FALSE(worker_on_main);
    EXPECT_EQ(answered, 1);

    // A task queued but never run must not leave its waiter hanging once the loop is gone.
    std::latch queued(1);
    set_main_task_queued_hook([&] { queued.count_down(); });
    std::optional<int> late = 0;
    std::thread stranded([&] { late = run_on_main_and_wait<int>([] { return 5; }); });
    queued.wait();
    set_main_task_queued_hook(nullptr);
    close_main_queue();
    stranded.join();
    EXPECT_EQ(late, std::nullopt);
    EXPECT_FALSE(post_to_main([] {}));
}

// A GTK or WebKit call from a worker is caught where it is made: a debug build stops, a
// release build names the first one and goes on.
TEST(MainThreadDeathTest, ACallOffTheLoopThreadIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mark_main_thread();
    require_main_thread("gtk_widget_show");  // on the loop thread: nothing happens
    const auto call_from_worker = [] {
        std::thread worker([] {
            require_main_thread("gtk_widget_show");
            require_main_thread("webkit_web_view_load_uri");
        });
        worker.join();
    };
#ifdef NDEBUG
    ::testing::internal::CaptureStderr();
    call_from_worker();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              off_main_thread_text("gtk_widget_show") + "\n");
#else
    EXPECT_DEATH(call_from_worker(), "gtk_widget_show called off the event-loop thread");
#endif
}

}  // namespace
}  // namespace tekamo
