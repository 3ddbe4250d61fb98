#include "platform/gtk/window_look.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>

namespace tekamo {

namespace {

// The pages' rounded corners; the shadow follows them.
constexpr double kCornerRadius = 10;
// The shadow falls a little below the page, as from a light above.
constexpr double kShadowDrop = 2;
constexpr double kShadowPeakAlpha = 0.32;

const char* window_label(gpointer data) {
    return static_cast<const char*>(data);
}

// A compositor blends the shadow's alpha with what lies below; without one it would be black.
int margin_now(GtkWidget* window) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    const bool rgba = gtk_widget_get_visual(window) == gdk_screen_get_rgba_visual(screen);
    return rgba && gdk_screen_is_composited(screen) ? kShadowMargin : 0;
}

void rounded_rectangle(cairo_t* cr, double x, double y, double width, double height,
                       double radius) {
    radius = std::max(0.0, std::min({radius, width / 2, height / 2}));
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + width - radius, y + radius, radius, -G_PI / 2, 0);
    cairo_arc(cr, x + width - radius, y + height - radius, radius, 0, G_PI / 2);
    cairo_arc(cr, x + radius, y + height - radius, radius, G_PI / 2, G_PI);
    cairo_arc(cr, x + radius, y + radius, radius, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
}

// Rings of growing distance around the page, each one pixel wide: a soft falloff that needs
// no blur. The first one is whole: where the shadow falls below the page it shows.
void draw_shadow(cairo_t* cr, const GdkRectangle& page, int spread) {
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    for (int distance = 0; distance < spread; ++distance) {
        const double outer = distance + 1;
        cairo_new_path(cr);
        rounded_rectangle(cr, page.x - outer, page.y - outer + kShadowDrop, page.width + 2 * outer,
                          page.height + 2 * outer, kCornerRadius + outer);
        if (distance > 0) {
            rounded_rectangle(cr, page.x - distance, page.y - distance + kShadowDrop,
                              page.width + 2 * distance, page.height + 2 * distance,
                              kCornerRadius + distance);
        }
        cairo_set_source_rgba(cr, 0, 0, 0, shadow_alpha(distance, spread));
        cairo_fill(cr);
    }
}

// The backdrop under the page, and around it the shadow; the page itself is drawn clipped to
// its rounded corners while the shadow shows.
gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    HostWindow* window = find_window(window_label(data));
    if (window == nullptr) {
        return FALSE;
    }
    const int margin = shadow_room(*window);
    const GdkRectangle page{margin, margin, gtk_widget_get_allocated_width(widget) - 2 * margin,
                            gtk_widget_get_allocated_height(widget) - 2 * margin};
    cairo_save(cr);
    if (margin > 0 && page.width > 0 && page.height > 0) {
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        draw_shadow(cr, page, margin);
        cairo_new_path(cr);
        rounded_rectangle(cr, page.x, page.y, page.width, page.height, kCornerRadius);
        cairo_clip(cr);
    }
    gdk_cairo_set_source_rgba(cr, &window->backdrop);
    cairo_paint(cr);
    if (window->view != nullptr) {
        gtk_container_propagate_draw(GTK_CONTAINER(widget), GTK_WIDGET(window->view), cr);
    }
    cairo_restore(cr);
    return TRUE;
}

// Clicks on the shadow go to whatever lies below it.
void update_input_shape(HostWindow& window) {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window.window));
    if (surface == nullptr || !window.drawn_shadow) {
        return;
    }
    const int margin = window.shadow_margin;
    if (margin == 0) {
        gdk_window_input_shape_combine_region(surface, nullptr, 0, 0);
        return;
    }
    const cairo_rectangle_int_t page{
        margin, margin, gtk_widget_get_allocated_width(GTK_WIDGET(window.window)) - 2 * margin,
        gtk_widget_get_allocated_height(GTK_WIDGET(window.window)) - 2 * margin};
    cairo_region_t* region = cairo_region_create_rectangle(&page);
    gdk_window_input_shape_combine_region(surface, region, 0, 0);
    cairo_region_destroy(region);
}

// _GTK_FRAME_EXTENTS: window managers that read it place, snap and tile the page, not the
// shadow around it.
void announce_shadow(HostWindow& window) {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window.window));
    if (surface == nullptr || !window.drawn_shadow) {
        return;
    }
    const int margin = window.shadow_margin;
    gdk_window_set_shadow_width(surface, margin, margin, margin, margin);
}

void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) {
    if (HostWindow* window = find_window(window_label(data))) {
        update_input_shape(*window);
        announce_shadow(*window);
    }
}

// The server fills an opaque window with the backdrop from the moment it maps, before the
// toolkit has drawn anything; a window with a shadow is filled with nothing but clear pixels.
// Never with no background at all: the toolkit then leaves the last frame under each new one,
// and a translucent window (a see-through note) paints its frame over the old one again and
// again, until the shadow is solid black and the page opaque.
void set_server_background(HostWindow& window, GdkWindow* surface) {
    if (surface == nullptr) {
        return;
    }
    static constexpr GdkRGBA kClear{0, 0, 0, 0};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(surface, shadow_room(window) > 0 ? &kClear : &window.backdrop);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

void on_realize(GtkWidget* widget, gpointer data) {
    HostWindow* window = find_window(window_label(data));
    GdkWindow* surface = gtk_widget_get_window(widget);
    if (window == nullptr) {
        return;
    }
    set_server_background(*window, surface);
    announce_shadow(*window);
}

// What the desktop asked of the toolkit's theme, read before the program first changes it.
gboolean desktop_prefers_dark() {
    static const gboolean prefers = [] {
        gboolean dark = FALSE;
        if (GtkSettings* settings = gtk_settings_get_default()) {
            g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
        }
        return dark;
    }();
    return prefers;
}

// A window asks for the dark title bar when it was made with one, else for what the desktop
// chose, whatever the program's own widgets follow.
void apply_title_bar_variant(const HostWindow& window, GdkWindow* surface) {
    const bool dark = window.dark_title_bar || desktop_prefers_dark();
    gdk_x11_window_set_theme_variant(surface, dark ? const_cast<char*>("dark") : nullptr);
}

// The toolkit writes the theme of its own settings when it maps a window: this comes after.
void on_map(GtkWidget* widget, gpointer data) {
    GdkWindow* surface = gtk_widget_get_window(widget);
    const HostWindow* window = find_window(window_label(data));
    if (surface != nullptr && GDK_IS_X11_WINDOW(surface) && window != nullptr) {
        apply_title_bar_variant(*window, surface);
    }
}

void set_page_inset(HostWindow& window) {
    if (window.view == nullptr) {
        return;
    }
    GtkWidget* view = GTK_WIDGET(window.view);
    const int margin = shadow_room(window);
    gtk_widget_set_margin_start(view, margin);
    gtk_widget_set_margin_end(view, margin);
    gtk_widget_set_margin_top(view, margin);
    gtk_widget_set_margin_bottom(view, margin);
}

// The page keeps its place and size on the screen; only the room around it changes.
void change_shadow_margin(HostWindow& window, int margin) {
    const int grow = margin - window.shadow_margin;
    if (grow == 0) {
        return;
    }
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    gtk_window_get_position(window.window, &x, &y);
    gtk_window_get_size(window.window, &width, &height);
    window.shadow_margin = margin;
    set_page_inset(window);
    apply_size_hints(window);
    gtk_window_resize(window.window, std::max(1, width + 2 * grow), std::max(1, height + 2 * grow));
    if (gtk_widget_get_visible(GTK_WIDGET(window.window))) {
        gtk_window_move(window.window, x - grow, y - grow);
    }
    set_server_background(window, gtk_widget_get_window(GTK_WIDGET(window.window)));
    update_input_shape(window);
    announce_shadow(window);
    gtk_widget_queue_draw(GTK_WIDGET(window.window));
}

void on_composited_changed(GdkScreen*, gpointer) {
    for (auto& [label, window] : host().windows) {
        if (window->drawn_shadow && !window->closing) {
            change_shadow_margin(*window, margin_now(GTK_WIDGET(window->window)));
        }
    }
}

void use_rgba_visual(GtkWidget* window) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
        gtk_widget_set_visual(window, visual);
    }
}

void connect_with_label(gpointer instance, const char* signal, GCallback handler,
                        const std::string& label, GConnectFlags flags) {
    g_signal_connect_data(
        instance, signal, handler, g_strdup(label.c_str()),
        [](gpointer data, GClosure*) { g_free(data); }, flags);
}

}  // namespace

GdkRGBA rgb_to_gdk(std::uint32_t rgb) {
    const auto channel = [rgb](int shift) { return ((rgb >> shift) & 0xFF) / 255.0; };
    return GdkRGBA{channel(16), channel(8), channel(0), 1.0};
}

double shadow_alpha(int distance, int spread) {
    if (spread <= 0 || distance < 0 || distance >= spread) {
        return 0;
    }
    const double nearness = 1.0 - (distance + 0.5) / spread;
    return kShadowPeakAlpha * nearness * nearness;
}

void prepare_window_look(HostWindow& window, const WindowSpec& spec) {
    GtkWidget* widget = GTK_WIDGET(window.window);
    connect_with_label(widget, "map", G_CALLBACK(on_map), window.label, G_CONNECT_AFTER);
    gtk_widget_set_app_paintable(widget, TRUE);
    if (spec.transparent) {
        use_rgba_visual(widget);
        window.backdrop = GdkRGBA{0, 0, 0, 0};
        return;
    }
    window.backdrop = rgb_to_gdk(spec.backdrop_rgb);
    window.dark_title_bar = spec.dark_title_bar;
    window.drawn_shadow = !spec.decorations && spec.shadow;
    if (window.drawn_shadow) {
        // The visual cannot change once the window exists: it is taken whenever there is one,
        // so a compositor that starts later can still show the shadow.
        use_rgba_visual(widget);
        window.shadow_margin = margin_now(widget);
    }
    connect_with_label(widget, "draw", G_CALLBACK(on_draw), window.label, GConnectFlags{});
    connect_with_label(widget, "realize", G_CALLBACK(on_realize), window.label, G_CONNECT_AFTER);
    connect_with_label(widget, "size-allocate", G_CALLBACK(on_size_allocate), window.label,
                       G_CONNECT_AFTER);
}

void prepare_view_look(HostWindow& window) {
    // Until the page paints, the view shows this instead of the engine's white (a transparent
    // window's backdrop is clear).
    webkit_web_view_set_background_color(window.view, &window.backdrop);
    set_page_inset(window);
}

void apply_size_hints(HostWindow& window) {
    const int room = 2 * shadow_room(window);
    GdkGeometry geometry{};
    int mask = 0;
    if (!window.resizable) {
        geometry.min_width = geometry.max_width = window.fixed_width + room;
        geometry.min_height = geometry.max_height = window.fixed_height + room;
        mask = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
    } else if (window.min_width > 0 || window.min_height > 0) {
        geometry.min_width = window.min_width + room;
        geometry.min_height = window.min_height + room;
        mask = GDK_HINT_MIN_SIZE;
    }
    gtk_window_set_geometry_hints(window.window, nullptr, &geometry,
                                  static_cast<GdkWindowHints>(mask));
}

void follow_compositing() {
    g_signal_connect(gdk_screen_get_default(), "composited-changed",
                     G_CALLBACK(on_composited_changed), nullptr);
}

void apply_native_color_scheme(std::optional<bool> dark) {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) {
        return;
    }
    const gboolean desktop = desktop_prefers_dark();
    const gboolean wanted = dark.has_value() ? (*dark ? TRUE : FALSE) : desktop;
    g_object_set(settings, "gtk-application-prefer-dark-theme", wanted, nullptr);
    // The toolkit has just rewritten every window's variant from the setting.
    for (auto& [label, window] : host().windows) {
        GdkWindow* surface =
            window->window != nullptr ? gtk_widget_get_window(GTK_WIDGET(window->window)) : nullptr;
        if (surface != nullptr && GDK_IS_X11_WINDOW(surface)) {
            apply_title_bar_variant(*window, surface);
        }
    }
}

}  // namespace tekamo
