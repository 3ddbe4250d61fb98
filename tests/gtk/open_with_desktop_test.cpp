#include <gtest/gtest.h>

#include "platform/gtk/host_state.h"

namespace tekamo {
namespace {

// A scheme no desktop has a program for: the user reads the program's sentence, not the
// desktop's "Operation not supported".
TEST(OpenWithDesktop, ALinkWithoutAProgramIsToldInTheProgramsWords) {
    const auto opened = open_with_desktop("x-tekamo-unhandled://example/page");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), kNoProgramForLink);
}

}  // namespace
}  // namespace tekamo
