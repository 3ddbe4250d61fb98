#include "platform/gtk/arrival_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace tekamo {
namespace {

TEST(ArrivalQueue, ARequestAfterTheOpeningWaitsBehindTheQueuedOnes) {
    ArrivalQueue<int> queue;
    EXPECT_FALSE(queue.arrive(1));
    EXPECT_FALSE(queue.arrive(2));
    queue.open();
    // Start-up has returned, but the queued requests have not been taken yet.
    EXPECT_FALSE(queue.arrive(3));
    std::vector<int> handled;
    while (auto next = queue.next_waiting()) {
        handled.push_back(*next);
    }
    EXPECT_EQ(handled, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(queue.arrive(4), 4);
}

TEST(ArrivalQueue, NothingIsTakenBeforeTheOpening) {
    ArrivalQueue<int> queue;
    EXPECT_FALSE(queue.arrive(1));
    EXPECT_FALSE(queue.next_waiting());
}

}  // namespace
}  // namespace tekamo
