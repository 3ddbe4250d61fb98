#include "common/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tekamo {
namespace {

// One getrandom call delivers at most 32 MiB - 1, so a larger buffer needs the refill loop.
TEST(Random, FillsABufferLargerThanOneCallDelivers) {
    std::vector<std::uint8_t> buffer((std::size_t{40} << 20), 0);
    ASSERT_TRUE(try_fill_random(buffer).has_value());
    const auto tail = buffer.end() - 4096;
    EXPECT_FALSE(std::all_of(tail, buffer.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(Random, DrawsDiffer) {
    std::vector<std::uint8_t> a(32), b(32);
    fill_random(a);
    fill_random(b);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tekamo
