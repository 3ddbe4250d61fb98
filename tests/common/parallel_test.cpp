/*
 * Checks that run_in_parallel has called its body once per index by the time it returns; the
 * counters are atomic because calls may overlap.
 */
#include "common/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace tekamo {
namespace {

TEST(RunInParallelTest, EveryIndexRunsExactlyOnce) {
    for (const std::size_t count : {0u, 1u, 3u, 1000u}) {
        std::vector<std::atomic<int>> runs(count);
        run_in_parallel(count, 8, [&](std::size_t i) { ++runs[i]; });
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(runs[i].load(), 1) << count << " " << i;
        }
    }
}

}  // namespace
}  // namespace tekamo
