#include "platform/gtk/main_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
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
    std::atomic<bool> waiting{false};
    std::optional<int> late = 0;
    std::thread stranded([&] {
        waiting = true;
        late = run_on_main_and_wait<int>([] { return 5; });
    });
    while (!waiting) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close_main_queue();
    stranded.join();
    EXPECT_EQ(late, std::nullopt);
    EXPECT_FALSE(post_to_main([] {}));
}

}  // namespace
}  // namespace tekamo
