#include "platform/gtk/window_look.h"

#include <gtest/gtest.h>

namespace tekamo {
namespace {

// Until its page paints, each window shows the page's dark background; only main asks for a
// dark title bar (the others follow the system).
TEST(WindowLook, BackdropAndTitleBarByLabel) {
    struct Case {
        const char* label;
        RgbColour backdrop;
        bool dark_title_bar;
    };
    const Case cases[] = {
        {"main", {0x0f, 0x12, 0x18}, true},      {"quick", {0x0f, 0x12, 0x18}, false},
        {"sticky-5", {0x0f, 0x13, 0x1c}, false}, {"sticky--12", {0x0f, 0x13, 0x1c}, false},
        {"sticky-", {0x0f, 0x13, 0x1c}, false},
    };
    for (const Case& expected : cases) {
        const WindowLook look = window_look(expected.label);
        EXPECT_EQ(look.backdrop.red, expected.backdrop.red) << expected.label;
        EXPECT_EQ(look.backdrop.green, expected.backdrop.green) << expected.label;
        EXPECT_EQ(look.backdrop.blue, expected.backdrop.blue) << expected.label;
        EXPECT_EQ(look.dark_title_bar, expected.dark_title_bar) << expected.label;
    }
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
