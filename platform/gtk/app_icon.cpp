/*
 * Decodes the built-in PNG images and hands those that can be read to GTK as the default icon
 * list; an unreadable image is skipped.
 */
#include "platform/gtk/app_icon.h"

#include <gtk/gtk.h>

namespace tekamo {

namespace {

GdkPixbuf* read_png(std::span<const unsigned char> png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) {
        return nullptr;
    }
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        // The loader owns this pixbuf and is released below, so the caller gets a reference of its
        // own.
        if (pixbuf != nullptr) {
            g_object_ref(pixbuf);
        }
    } else {
        // A loader has to be closed before its last reference goes, even after a failed write.
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pixbuf;
}

}  // namespace

bool install_default_window_icon() {
    GList* icons = nullptr;
    for (const IconImage& image : app_icon_images()) {
        if (GdkPixbuf* pixbuf = read_png(image.png)) {
            icons = g_list_append(icons, pixbuf);
        }
    }
    if (icons == nullptr) {
        return false;
    }
    gtk_window_set_default_icon_list(icons);
    // GTK has taken its own references, so the list and ours are released.
    g_list_free_full(icons, g_object_unref);
    return true;
}

}  // namespace tekamo
