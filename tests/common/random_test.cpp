#include "common/random.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <vector>

namespace tekamo {
namespace {

std::size_t pages_left_zero(const std::vector<std::uint8_t>& buffer) {
    constexpr std::size_t kPage = 4096;
    std::size_t zero_pages = 0;
    for (std::size_t at = 0; at < buffer.size(); at += kPage) {
        const auto end =
            buffer.begin() + static_cast<std::ptrdiff_t>(std::min(at + kPage, buffer.size()));
        zero_pages += std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(at), end,
                                  [](std::uint8_t b) { return b == 0; })
                          ? 1
                          : 0;
    }
    return zero_pages;
}

// A timer signal without SA_RESTART cuts a large getrandom call short (or fails it with EINTR),
// so only a fill that carries on where it stopped leaves no page untouched.
TEST(Random, FillsEveryByteWhenSignalsInterruptTheCalls) {
    struct sigaction action = {};
    action.sa_handler = [](int) {};
    struct sigaction previous = {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    const itimerval every_100us = {{0, 100}, {0, 100}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_100us, nullptr), 0);

    std::vector<std::uint8_t> buffer(std::size_t{16} << 20, 0);
    const auto filled = try_fill_random(buffer);

    const itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    ASSERT_TRUE(filled.has_value());
    EXPECT_EQ(pages_left_zero(buffer), 0U);
}

TEST(Random, DrawsDiffer) {
    std::vector<std::uint8_t> a(32), b(32);
    fill_random(a);
    fill_random(b);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tekamo
