// A bare WebKit window, the floor the start-up benchmark shows beside the program's own start:
// one GTK window whose view loads a page of the given size (the main page's, by default) that
// sends one message to the program and waits for the answer. It prints the same milestones as the
// program with TEKAMO_TRACE_STARTUP=1, and ends on SIGTERM.
// Usage: tekamo-bare-window [PAGE_BYTES]
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

constexpr std::size_t kDefaultPageBytes = 290000;

// Milliseconds since the kernel started this process: its start time in /proc/self/stat (clock
// ticks since boot) against the time since boot.
double ms_since_start() {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    std::ifstream uptime("/proc/uptime");
    double up = 0;
    uptime >> up;
    return (up - std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK))) * 1000.0;
}

void trace_startup(const char* milestone) {
    static std::set<std::string> reached;
    if (reached.insert(milestone).second) {
        std::fprintf(stderr, "startup: %s %.1f ms\n", milestone, ms_since_start());
        std::fflush(stderr);
    }
}

gboolean make_view(gpointer window);

// The view is made once the window has been drawn, as the program makes its own.
gboolean on_mapped(GtkWidget* window, GdkEvent*, gpointer) {
    trace_startup("main-window-mapped");
    if (g_object_get_data(G_OBJECT(window), "view") == nullptr) {
        g_object_set_data(G_OBJECT(window), "view", window);
        g_idle_add(make_view, window);
    }
    return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED) {
        trace_startup("main-page-loaded");
    }
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer) {
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), "{\"ok\":true}");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    trace_startup("first-command-answered");
    return TRUE;
}

gboolean on_terminate(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

// The page asks at once, as the main page asks for its first list page.
std::string page_of(std::size_t bytes) {
    std::string page =
        "<!doctype html><html><head><meta charset=utf-8><script>"
        "window.webkit.messageHandlers.bench.postMessage('list_items').then(function (a) {"
        "document.title = a; });</script></head><body><pre>";
    const std::string line = "copied text 数据 note quokka 4111 1111 https://docs.example.com\n";
    while (page.size() + line.size() < bytes) {
        page += line;
    }
    return page + "</pre></body></html>";
}

gboolean make_view(gpointer window) {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    g_signal_connect(manager, "script-message-with-reply-received::bench", G_CALLBACK(on_message),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bench",
                                                                           nullptr);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(manager);
    // Drawn in software, as the program's pages are.
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);
    const char* requested = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "bytes"));
    const std::size_t bytes = requested != nullptr ? std::strtoul(requested, nullptr, 10) : 0;
    const std::string page = page_of(bytes > 0 ? bytes : kDefaultPageBytes);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "about:blank");
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    gdk_set_allowed_backends("x11");
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare window");
    gtk_window_set_default_size(GTK_WINDOW(window), 960, 640);
    if (argc > 1) {
        g_object_set_data(G_OBJECT(window), "bytes", argv[1]);
    }
    g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show(window);
    g_unix_signal_add(SIGTERM, on_terminate, nullptr);
    gtk_main();
    return 0;
}
