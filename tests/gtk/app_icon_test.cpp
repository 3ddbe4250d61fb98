#include "platform/gtk/app_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

namespace tekamo {
namespace {

// Each built-in image is a PNG of the size it is listed with, with an alpha channel (the icon's
// rounded corners are transparent), and the list runs from small to large.
TEST(AppIcon, EveryImageIsAPngOfItsSize) {
    const auto images = app_icon_images();
    ASSERT_FALSE(images.empty());
    EXPECT_EQ(images.front().size, 16);
    EXPECT_EQ(images.back().size, 256);
    int previous = 0;
    for (const IconImage& image : images) {
        EXPECT_GT(image.size, previous);
        previous = image.size;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        ASSERT_NE(loader, nullptr);
        ASSERT_TRUE(gdk_pixbuf_loader_write(loader, image.png.data(), image.png.size(), nullptr));
        ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        ASSERT_NE(pixbuf, nullptr);
        EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), image.size);
        EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), image.size);
        EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
        g_object_unref(loader);
    }
}

}  // namespace
}  // namespace tekamo
