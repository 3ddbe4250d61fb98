#include "platform/process_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>

namespace tekamo {
namespace {

TEST(ProcessSetup, NarrowsTheUmaskAndIgnoresSigpipe) {
    const mode_t before_mask = ::umask(022);
    struct sigaction before_pipe {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &before_pipe), 0);
    std::signal(SIGPIPE, SIG_DFL);

    set_up_process();

    const mode_t mask = ::umask(before_mask);
    struct sigaction after_pipe {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &after_pipe), 0);
    ::sigaction(SIGPIPE, &before_pipe, nullptr);
    EXPECT_EQ(mask, 077);
    EXPECT_EQ(after_pipe.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace tekamo
