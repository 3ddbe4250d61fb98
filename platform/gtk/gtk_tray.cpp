// The tray icon as an app indicator (StatusNotifierItem, or an XEmbed icon where the session
// only has a system tray), and what closing to the tray needs to know: whether any tray shows.
#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include "platform/gtk/app_icon.h"
#include "platform/gtk/host_state.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/session_services.h"

namespace tekamo {

namespace {

// Keeps one tray icon with its menu for the whole process, and finds out whether the desktop has a
// place to show it. Building installs the icon files, makes the menu and then stores indicator,
// menu and handler in one shared record, which relabelling and clicks read, so the build has to
// come first. Each menu item carries its id under this key: a click reads it to tell the handler
// what was chosen, and a relabel to find the item to change. The Platform members run their work
// on the event-loop thread and wait for it, because the record may be used only there.
constexpr const char* kItemIdKey = "tekamo-tray-item";
// A host that does not answer at once is as good as none for a close that waits on it.
constexpr int kHostQueryTimeoutMs = 500;

struct Tray {
    // Null until build succeeds; build, relabel and tray_shown take it as the sign that the tray
    // exists.
    AppIndicator* indicator = nullptr;
    // Borrowed: the indicator holds the reference that keeps the menu alive.
    GtkMenu* menu = nullptr;
    std::function<void(const std::string&)> handler;
};

Tray& tray() {
    require_main_thread("the tray icon");
    // Never destroyed (the exit-lifetime rule in platform/platform.cpp).
    static Tray& state = *new Tray;
    return state;
}

void on_item_activated(GtkMenuItem* item, gpointer) {
    // The string belongs to the item and is freed with it.
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
    if (id != nullptr && tray().handler) {
        tray().handler(id);
    }
}

// The program's icon in the user's icon theme, where a tray host and the session's list of
// login programs look for it by name. Files already in place are left alone. Answers the
// folder of the theme, or "" when nothing could be written.
std::string install_icon_theme(std::string_view icon_name) {
    const std::string root = std::string(g_get_user_data_dir()) + "/icons";
    bool any = false;
    for (const IconImage& image : app_icon_images()) {
        const std::string size = std::to_string(image.size);
        // A 48-pixel image goes to hicolor/48x48/apps, the layout in which icon themes are
        // searched by size.
        const std::string folder = root + "/hicolor/" + size + "x" + size + "/apps";
        const std::string file = folder + "/" + std::string(icon_name) + ".png";
        gchar* existing = nullptr;
        gsize length = 0;
        // The lengths are compared first, because std::equal is given no end for the file's bytes
        // and would read past a shorter file. When the read fails, existing stays null, which
        // g_free accepts.
        const bool same = g_file_get_contents(file.c_str(), &existing, &length, nullptr) &&
                          length == image.png.size() &&
                          std::equal(image.png.begin(), image.png.end(), existing);
        g_free(existing);
        // The order matters: an identical file needs no write, and a write is tried only once its
        // folder exists. g_file_set_contents replaces the file in one step, so a reader does not
        // find half an image.
        if (same ||
            (g_mkdir_with_parents(folder.c_str(), 0700) == 0 &&
             g_file_set_contents(file.c_str(), reinterpret_cast<const gchar*>(image.png.data()),
                                 static_cast<gssize>(image.png.size()), nullptr))) {
            // One size in place is enough to make the theme folder usable; a failure at another
            // size is passed over.
            any = true;
        }
    }
    return any ? root : "";
}

// activate_item is set only when an entry's id equals spec.activate_item, so the caller must start
// it at null. If several entries share that id, the last one wins.
GtkMenu* make_menu(const TraySpec& spec, GtkWidget*& activate_item) {
    GtkWidget* menu = gtk_menu_new();
    for (const TrayMenuItem& entry : spec.items) {
        GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
        // The item gets its own copy of the id, since the spec is gone long before the user
        // clicks; g_free runs when the item is destroyed.
        g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(on_item_activated), nullptr);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        if (entry.id == spec.activate_item) {
            activate_item = item;
        }
    }
    // GTK 3 widgets start out hidden, and without this the entries would be missing from the menu.
    gtk_widget_show_all(menu);
    return GTK_MENU(menu);
}

// Nothing is stored until each step has succeeded, so a failed build leaves the record empty and
// can be tried again. A second build after a success is refused; changes go through relabel.
PlatformResult build(const TraySpec& spec, std::function<void(const std::string&)> handler) {
    if (tray().indicator != nullptr) {
        return std::unexpected(std::string("the tray is already built"));
    }
    // The same name is used for the installed files and for the indicator, which is how the host
    // finds the picture.
    const std::string icon_name(host().policy.identifier);
    const std::string theme = install_icon_theme(icon_name);
    AppIndicator* indicator = app_indicator_new(spec.id.c_str(), icon_name.c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator == nullptr) {
        return std::unexpected(std::string("the tray icon could not be created"));
    }
    GtkWidget* activate_item = nullptr;
    GtkMenu* menu = make_menu(spec, activate_item);
    // Without a folder of our own the path is left alone, and the host looks the name up in its
    // usual themes.
    if (!theme.empty()) {
        app_indicator_set_icon_theme_path(indicator, theme.c_str());
    }
    // Hosts show the title as the icon's tooltip.
    app_indicator_set_title(indicator, spec.tooltip.c_str());
    app_indicator_set_menu(indicator, menu);
    // The secondary activation, usually a middle click on the icon, triggers this item as if it
    // had been chosen in the menu.
    if (activate_item != nullptr) {
        app_indicator_set_secondary_activate_target(indicator, activate_item);
    }
    // A new indicator is passive, which means hidden. It is made active last, so that it appears
    // with its menu and title already in place.
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    tray().indicator = indicator;
    tray().menu = menu;
    tray().handler = std::move(handler);
    return {};
}

// Changes texts only, matching entries by id. An entry with an unknown id is ignored, and an item
// the spec leaves out keeps its label, so this cannot add, remove or reorder items.
PlatformResult relabel(const TraySpec& spec) {
    if (tray().indicator == nullptr) {
        return std::unexpected(std::string("the tray is not built"));
    }
    GList* children = gtk_container_get_children(GTK_CONTAINER(tray().menu));
    for (GList* child = children; child != nullptr; child = child->next) {
        const auto* id =
            static_cast<const char*>(g_object_get_data(G_OBJECT(child->data), kItemIdKey));
        for (const TrayMenuItem& entry : spec.items) {
            if (id != nullptr && entry.id == id) {
                gtk_menu_item_set_label(GTK_MENU_ITEM(child->data), entry.text.c_str());
            }
        }
    }
    // The list is ours to free, but the items in it still belong to the menu.
    g_list_free(children);
    app_indicator_set_title(tray().indicator, spec.tooltip.c_str());
    return {};
}

// A StatusNotifier host has registered with the session's watcher.
bool status_notifier_host_present() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
        return false;
    }
    // The call blocks the event loop for up to the timeout. The no-auto-start flag keeps the
    // question from launching a watcher; a missing watcher, an error and a timeout all give a null
    // reply and count as no host.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kHostQueryTimeoutMs, nullptr,
        nullptr);
    g_object_unref(bus);
    if (reply == nullptr) {
        return false;
    }
    GVariant* value = nullptr;
    // The Get method wraps the property in a variant, so it has to be unpacked first. The type is
    // then checked, because g_variant_get_boolean must not be called on another type.
    g_variant_get(reply, "(v)", &value);
    const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                            g_variant_get_boolean(value) != FALSE;
    g_variant_unref(value);
    g_variant_unref(reply);
    return registered;
}

// A system tray manager owns its selection on our screen (the XEmbed tray).
bool system_tray_present() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
        return false;
    }
    Display* xdisplay = gdk_x11_display_get_xdisplay(display);
    // The selection is named after the screen number: screen 0 gives "_NET_SYSTEM_TRAY_S0". A tray
    // manager owns it while it runs, so no owner means no tray.
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xdisplay));
    return XGetSelectionOwner(
               xdisplay, gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != None;
}

PlatformResult minimize(const std::string& label) {
    HostWindow* window = find_window(label);
    if (window == nullptr) {
        return std::unexpected("window not found: " + label);
    }
    // This is a request to the window manager, so success means that it was sent, not that the
    // window is already minimized.
    gtk_window_iconify(window->window);
    return {};
}

}  // namespace

// Null until the tray has been built, and, like the rest of the record, for the event-loop thread
// only.
GtkMenu* tray_menu() {
    return tray().menu;
}

void fill_tray_services(Platform& platform) {
    platform.build_tray = [](const TraySpec& spec,
                             std::function<void(const std::string&)> handler) {
        // The handler is moved from inside the task, while the caller is still waiting and the
        // captured reference is valid.
        return run_on_main_and_wait<PlatformResult>([&] { return build(spec, std::move(handler)); })
            .value_or(std::unexpected(std::string(kLoopGone)));
    };
    platform.relabel_tray = [](const TraySpec& spec) {
        return run_on_main_and_wait<PlatformResult>([&] { return relabel(spec); })
            .value_or(std::unexpected(std::string(kLoopGone)));
    };
    platform.tray_shown = [] {
        return run_on_main_and_wait<bool>([] {
                   // The cheap check comes first, so without a built tray neither the bus nor the
                   // X server is asked. Either kind of tray is enough, and the answer holds only
                   // for this moment, since a tray can come and go. A loop that is gone counts as
                   // no tray.
                   return tray().indicator != nullptr &&
                          (status_notifier_host_present() || system_tray_present());
               })
            .value_or(false);
    };
    platform.minimize_window = [](const std::string& label) {
        return run_on_main_and_wait<PlatformResult>([&] { return minimize(label); })
            .value_or(std::unexpected(std::string(kLoopGone)));
    };
}

}  // namespace tekamo
