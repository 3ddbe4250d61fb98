#include "ipc/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace tekamo {
namespace {

TEST(WorkerPool, ShutdownRunsEveryQueuedTaskThenRefusesNewOnes) {
    std::atomic<int> ran = 0;
    WorkerPool pool(2);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(pool.submit([&ran] { ++ran; }));
    }
    pool.shutdown();
    EXPECT_EQ(ran.load(), 100);
    EXPECT_FALSE(pool.submit([&ran] { ++ran; }));
    pool.shutdown();
    EXPECT_EQ(ran.load(), 100);
}

TEST(WorkerPool, ThrowingTaskLeavesTheWorkerRunning) {
    std::atomic<int> ran = 0;
    {
        WorkerPool pool(1);
        pool.submit([] { throw std::runtime_error("x"); });
        pool.submit([&ran] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 1);
}

TEST(WorkerPool, ZeroThreadsStillRunsTasks) {
    std::atomic<int> ran = 0;
    {
        WorkerPool pool(0);
        pool.submit([&ran] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace tekamo
