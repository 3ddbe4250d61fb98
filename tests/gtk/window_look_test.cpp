#include "platform/gtk/window_look.h"

#include <gtest/gtest.h>

namespace tekamo {
namespace {

TEST(WindowLook, BackdropColourChannels) {
    const GdkRGBA colour = rgb_to_gdk(0x0f131c);
    EXPECT_DOUBLE_EQ(colour.red, 0x0f / 255.0);
    EXPECT_DOUBLE_EQ(colour.green, 0x13 / 255.0);
    EXPECT_DOUBLE_EQ(colour.blue, 0x1c / 255.0);
    EXPECT_DOUBLE_EQ(colour.alpha, 1.0);
}

// Darkest beside the page, lighter with every pixel outwards, gone at the far edge; no
// shadow at all without room for one.
TEST(WindowLook, ShadowFadesOutwards) {
    double previous = 1.0;
    for (int distance = 0; distance < kShadowMargin; ++distance) {
        const double alpha = shadow_alpha(distance, kShadowMargin);
        EXPECT_GT(alpha, 0.0) << distance;
        EXPECT_LT(alpha, previous) << distance;
        previous = alpha;
    }
    EXPECT_LT(previous, 0.01);
    EXPECT_EQ(shadow_alpha(kShadowMargin, kShadowMargin), 0.0);
    EXPECT_EQ(shadow_alpha(-1, kShadowMargin), 0.0);
    EXPECT_EQ(shadow_alpha(0, 0), 0.0);
}

}  // namespace
}  // namespace tekamo
