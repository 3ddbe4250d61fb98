/*
 * Checks what each window may do and how the configured windows are set up. Grants are looked up
 * by window label and page operation, while the window list is compared by position, so its order
 * matters as well as its content.
 */
#include "config/app_config.h"

#include <gtest/gtest.h>

namespace tekamo {
namespace {

TEST(AppConfig, WindowGrantsFollowTheLabel) {
    struct Case {
        const char* label;
        PageOperation operation;
        bool granted;
    };
    // The hyphen belongs to the prefix: "sticky-" with nothing after it is granted, "stickyx" is
    // not.
    const Case cases[] = {
        {"quick", PageOperation::start_dragging, true},
        {"quick", PageOperation::close_window, false},
        {"main", PageOperation::start_dragging, false},
        {"main", PageOperation::message_dialog, true},
        {"sticky-5", PageOperation::close_window, true},
        {"sticky-", PageOperation::set_size, true},
        {"sticky-5", PageOperation::start_dragging, true},
        {"stickyx", PageOperation::start_dragging, false},
        {"other", PageOperation::event_emit, false},
        {"quick", PageOperation::event_emit, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(window_may(c.label, c.operation), c.granted) << c.label;
    }
}

TEST(AppConfig, TheTwoConfiguredWindows) {
    const auto windows = configured_windows();
    // Stops the test on a wrong count, because the lines below index both entries.
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].label, "main");
    EXPECT_TRUE(windows[0].visible);
    EXPECT_EQ(windows[0].min_width, 720);
    // Only main asks for a dark title bar; both show the page's dark background before it paints.
    EXPECT_TRUE(windows[0].dark_title_bar);
    EXPECT_FALSE(windows[1].dark_title_bar);
    EXPECT_EQ(windows[0].backdrop_rgb, 0x0f1218u);
    EXPECT_EQ(windows[1].backdrop_rgb, 0x0f1218u);
    EXPECT_EQ(windows[1].label, "quick");
    EXPECT_FALSE(windows[1].visible);
    EXPECT_TRUE(windows[1].always_on_top);
    EXPECT_TRUE(windows[1].skip_taskbar);
    // The semicolon is part of the searched text, so a further script source after 'self' fails
    // here.
    EXPECT_NE(content_security_policy().find("script-src 'self';"), std::string_view::npos);
}

}  // namespace
}  // namespace tekamo
