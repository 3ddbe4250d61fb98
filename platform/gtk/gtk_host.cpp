/*
 * Runs the app's GTK windows and their WebKit views, and fills the Platform table through which
 * other code drives them. Window state sits in one HostState on the main thread, so Platform
 * functions send their work there, many of them waiting for the answer. A new window gets its view
 * at once or, if it is queued, after the first window has drawn; its page may then wait for main's
 * page. Pages are served from embedded assets over a custom scheme. make_gtk_platform comes first,
 * as it marks the main thread; run_main_loop then runs until request_exit.
 */
#include "platform/gtk/gtk_host.h"

#include <gdk/gdkx.h>
#include <libsoup/soup.h>

#include <cmath>
#include <system_error>
#include <utility>

#include "platform/gtk/app_icon.h"
#include "platform/gtk/assets.h"
#include "platform/gtk/bridge_messages.h"
#include "platform/gtk/host_state.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/page_input_method.h"
#include "platform/gtk/page_restart.h"
#include "platform/gtk/startup_trace.h"
#include "platform/gtk/window_look.h"

namespace tekamo {

namespace {

// --- The app scheme -------------------------------------------------------------------------

// Answers with `body`, or 404 when there is none; the response holds its own reference.
void finish_app_request(WebKitURISchemeRequest* request, std::string_view path, GBytes* body) {
    static constexpr char kNotFound[] = "not found";
    // Both branches yield a reference owned here, so the one unref at the end fits either case.
    // The size leaves out the terminating NUL: the array has 10 bytes and the body 9.
    GBytes* bytes =
        body != nullptr ? g_bytes_ref(body) : g_bytes_new_static(kNotFound, sizeof(kNotFound) - 1);
    const std::string type(body != nullptr ? mime_type_for(path)
                                           : std::string_view("text/plain; charset=utf-8"));

    // The response takes over these headers when they are set on it, so they are not released
    // here, unlike the stream and the bytes.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Sent with the 404 answer too, so an error page is under the same policy as a real one.
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(host().policy.content_security_policy).c_str());
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    // Keeps the engine to the declared type instead of guessing one from the content.
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");

    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, body != nullptr ? 200 : 404,
                                          body != nullptr ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Answers with a copy of the script, so a response still being read does not depend on the stored
// string, which a later give_page_boot_script replaces.
void finish_boot_request(WebKitURISchemeRequest* request, const std::string& script) {
    GBytes* copy = g_bytes_new(script.data(), script.size());
    finish_app_request(request, kPageBootAsset, copy);
    g_bytes_unref(copy);
}

// Handles each request for the app scheme in one of three ways: the boot script is answered from
// host state or parked until it exists, a known asset is answered from memory, and anything else
// gets a 404.
void serve_app_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const auto path = asset_path_for_uri(uri != nullptr ? uri : "");
    if (path && *path == kPageBootAsset) {
        if (host().page_boot_script) {
            finish_boot_request(request, *host().page_boot_script);
        } else {
            // The extra reference keeps the request alive after this handler returns unanswered;
            // give_page_boot_script answers it and drops that reference.
            host().waiting_boot_requests.push_back(
                static_cast<WebKitURISchemeRequest*>(g_object_ref(request)));
        }
        return;
    }
    // A URI that yields no path and a path that names no asset both end as nullptr, and so as the
    // 404 below.
    const AssetEntry* asset = path ? find_asset(embedded_assets(), *path) : nullptr;
    if (asset == nullptr) {
        finish_app_request(request, {}, nullptr);
        return;
    }
    // Wraps the asset without copying it, so the embedded bytes must stay in place for as long as
    // a response may read them.
    GBytes* bytes = g_bytes_new_static(asset->bytes.data(), asset->bytes.size());
    finish_app_request(request, asset->path, bytes);
    g_bytes_unref(bytes);
}

// Stores the script before answering the parked requests, since the answers read it from host
// state. A later call replaces the script for requests that come after it.
void give_page_boot_script(std::string script) {
    host().page_boot_script = std::move(script);
    // The list is emptied before the loop starts, so each parked request is answered and released
    // once.
    for (WebKitURISchemeRequest* request : std::exchange(host().waiting_boot_requests, {})) {
        finish_boot_request(request, *host().page_boot_script);
        g_object_unref(request);
    }
}

// Builds the context that the views run in and teaches it the app scheme, which has to be known
// before a view loads an app page. The caller owns the result. Without a data folder the engine's
// default locations apply.
WebKitWebContext* make_web_context(const std::optional<std::filesystem::path>& data_dir) {
    WebKitWebContext* context = nullptr;
    if (data_dir) {
        std::error_code ignored;  // the engine reports a folder it cannot use itself
        std::filesystem::create_directories(*data_dir, ignored);
        const std::string caches = (*data_dir / "caches").string();
        // As webkit_website_data_manager_new would, which takes a variable argument list.
        auto* manager = static_cast<WebKitWebsiteDataManager*>(
            g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir->c_str(),
                         "base-cache-directory", caches.c_str(), nullptr));
        context = webkit_web_context_new_with_website_data_manager(manager);
        // The context holds its own reference to the manager, so the one made here can go.
        g_object_unref(manager);
    } else {
        context = webkit_web_context_new();
    }
    // Every page comes from memory; a large cache would only hold copies.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_app_request, nullptr,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Has the engine treat app pages as a secure origin, as it does https, so features reserved
    // for secure pages work and their own assets are not mixed content.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    // Lets requests to this scheme take part in cross-origin checks instead of being refused for
    // their scheme.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    return context;
}

// Makes the one settings object that make_view hands to every view, so a change to it later would
// reach all windows.
WebKitSettings* make_view_settings() {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    // The pages are small documents: software drawing keeps the web process about 80 MB
    // smaller and starts it sooner than a compositing (GL) context does.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return settings;
}

// --- Window events --------------------------------------------------------------------------

const char* label_of(gpointer data) {
    // The data is the private copy of the label made by connect_with_label, which lives as long as
    // the signal connection does.
    return static_cast<const char*>(data);
}

// Passes a window event to the hook; with no hook set, closing is allowed. The decision matters
// for close_requested, while the handlers for the other kinds drop it.
CloseDecision ask_shell(const std::string& label, WindowEventKind kind) {
    if (!host().window_event_hook) {
        return CloseDecision::allow;
    }
    return host().window_event_hook(label, kind);
}

// Runs when the window manager asks to close the window. TRUE stops GTK there and keeps the
// window; FALSE lets GTK go on to destroy it, which leads to on_destroy.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    const std::string label = label_of(data);
    if (ask_shell(label, WindowEventKind::close_requested) == CloseDecision::prevent) {
        return TRUE;
    }
    // Looked up after the hook has run, as the hook may itself have closed the window. Once
    // marked, the window is hidden from find_window although its record exists until the destroy
    // signal.
    if (HostWindow* window = find_window(label)) {
        window->closing = true;
    }
    return FALSE;
}

// Drops the record of a destroyed window, whichever way it was closed. A repeated signal finds no
// entry and does nothing.
void on_destroy(GtkWidget* widget, gpointer data) {
    const std::string label = label_of(data);
    // Searches the map directly because find_window skips windows marked as closing, which is the
    // usual state here.
    auto found = host().windows.find(label);
    // The widget is compared too, so a window that is not the one recorded under this label cannot
    // remove that record.
    if (found == host().windows.end() || GTK_WIDGET(found->second->window) != widget) {
        return;
    }
    // Erased before the hook is told, so a hook that looks for the window no longer finds it and
    // may reuse the label.
    host().windows.erase(found);
    ask_shell(label, WindowEventKind::destroyed);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    ask_shell(label_of(data), WindowEventKind::focused);
    // FALSE lets GTK go on with its own focus handling, which passes the keyboard to the page.
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    ask_shell(label_of(data), WindowEventKind::blurred);
    return FALSE;
}

gboolean on_main_mapped(GtkWidget*, GdkEvent*, gpointer) {
    trace_startup("main-window-mapped");
    return FALSE;
}

// Releases the pages held back for main's. Main's finished load, the timer and the showing of a
// waiting window all lead here; the first to come does the work and the rest find an empty list.
void load_pages_after_main() {
    // Set before the loop, so a view attached from now on loads its page directly instead of
    // joining a list that nobody would empty again.
    host().main_page_loaded = true;
    for (const std::string& label : std::exchange(host().loads_after_main, {})) {
        // A window may have closed while its label was waiting, so it is looked up again and
        // skipped if gone.
        if (HostWindow* window = find_window(label); window != nullptr && window->view != nullptr) {
            webkit_web_view_load_uri(window->view, window->page_uri.c_str());
        }
    }
}

// A hidden main page may never finish; the others do not wait longer than this.
constexpr guint kPagesAfterMainAtTheLatestMs = 1500;

gboolean on_pages_after_main_due(gpointer) {
    load_pages_after_main();
    return G_SOURCE_REMOVE;
}

// A waiting page shown by the user loads at once.
void on_waiting_page_window_mapped(GtkWidget* widget, gpointer) {
    // Disconnects itself, since a window maps again each time it is shown. The call below releases
    // every waiting page, not just this window's.
    g_signal_handlers_disconnect_by_func(
        widget, reinterpret_cast<gpointer>(on_waiting_page_window_mapped), nullptr);
    load_pages_after_main();
}

void on_main_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    // The finished event also follows a failed load, so an error in main's page does not hold the
    // others back.
    if (event == WEBKIT_LOAD_FINISHED) {
        trace_startup("main-page-loaded");
        load_pages_after_main();
    }
}

// Gives each connection its own copy of the label, freed when the connection's closure goes. The
// caller's string may therefore end sooner, and handlers need no pointer to a HostWindow that
// might be gone.
void connect_with_label(gpointer instance, const char* signal, GCallback handler,
                        const std::string& label) {
    g_signal_connect_data(
        instance, signal, handler, g_strdup(label.c_str()),
        [](gpointer data, GClosure*) { g_free(data); }, GConnectFlags{});
}

// --- Views ----------------------------------------------------------------------------------

// A link clicked with the primary button, without Alt or Meta, that leaves for the web, mail or
// phone opens in the desktop's handler when it targets a new window or is clicked with Ctrl or
// Shift held, and the window may open URLs; the page itself never leaves the app.
bool opens_in_desktop(WebKitNavigationAction* action, bool new_window, const char* uri,
                      const char* label) {
    // Ctrl with a plain external link passes, Ctrl with Alt fails the mask test, and a link
    // followed without the mouse reports no button and fails too. The policy is asked last, for
    // links that qualify otherwise.
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    return webkit_navigation_action_get_navigation_type(action) ==
               WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
           webkit_navigation_action_get_mouse_button(action) == GDK_BUTTON_PRIMARY &&
           (modifiers & (GDK_MOD1_MASK | GDK_META_MASK)) == 0 &&
           (new_window || (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0) &&
           is_external_link(uri) && host_window_may(label, PageOperation::open_url);
}

// Only the app's own pages may be shown; new windows are never opened by a page.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    // Returning FALSE leaves a decision to WebKit's default, which lets it proceed; TRUE says it
    // was settled here. Responses and the app's own pages in the same view take the first way.
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (!new_window && type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!new_window && uri != nullptr && is_app_uri(uri)) {
        return FALSE;
    }
    if (uri != nullptr && opens_in_desktop(action, new_window, uri, label_of(data))) {
        (void)open_with_desktop(uri);
    }
    // Reached by every other navigation, including an app page aimed at a new window. The view
    // stays where it is, whether or not the link was handed to the desktop.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Returning no widget refuses the new view, as a second barrier behind on_decide_policy.
GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

// Builds what one view needs before its page runs: a script that tells the page its window's
// label, and the command channel. The label is fixed per manager, so a manager must not be shared
// between windows. The caller owns the reference.
WebKitUserContentManager* make_content_manager(const std::string& label) {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // Injected at document start so the label is there before the page's own scripts run, and in
    // the top frame only, so embedded frames do not get it.
    WebKitUserScript* script = webkit_user_script_new(
        window_label_script(label).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    connect_command_channel(manager, label);
    return manager;
}

// Windows after the first share main's web process as related views.
WebKitWebView* make_view(WebKitUserContentManager* manager, const std::string& label) {
    // While main's own view is being made it is either not in the map yet or has no view there, so
    // it takes the context branch. So does any window made when main is gone or closing.
    HostWindow* main = find_window("main");
    GObject* view = nullptr;
    if (main != nullptr && main->view != nullptr) {
        view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", main->view,
                                     "user-content-manager", manager, "settings", host().settings,
                                     nullptr));
    } else {
        view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", host().context,
                                     "user-content-manager", manager, "settings", host().settings,
                                     nullptr));
    }
    WebKitWebView* web_view = WEBKIT_WEB_VIEW(view);
    connect_with_label(web_view, "decide-policy", G_CALLBACK(on_decide_policy), label);
    g_signal_connect(web_view, "create", G_CALLBACK(on_create_view), nullptr);
    use_toplevel_input_method(web_view);
    return web_view;
}

// Rounds to the nearest pixel, halves away from zero: 100.5 becomes 101.
int whole_pixels(double logical) {
    return static_cast<int>(std::lround(logical));
}

// Sizes and positions are the page's: a drawn shadow's room goes around them.
void apply_window_spec(HostWindow& record, const WindowSpec& spec) {
    GtkWindow* window = record.window;
    gtk_window_set_title(window, spec.title.c_str());
    // With a room of 10, a page 400 wide gets a window 420 wide, and a position of x = 100 puts
    // the window at 90, so the page's visible edge lands on 100.
    const int room = shadow_room(record);
    gtk_window_set_default_size(window, whole_pixels(spec.width) + 2 * room,
                                whole_pixels(spec.height) + 2 * room);
    apply_size_hints(record);
    gtk_window_set_decorated(window, spec.decorations ? TRUE : FALSE);
    gtk_window_set_keep_above(window, spec.always_on_top ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(window, spec.skip_taskbar ? TRUE : FALSE);
    // A position needs both coordinates; with one of them missing the window is centred if asked,
    // or else left to the window manager.
    if (spec.x && spec.y) {
        gtk_window_move(window, whole_pixels(*spec.x) - room, whole_pixels(*spec.y) - room);
    } else if (spec.center) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }
}

void connect_window_events(GtkWidget* window, const std::string& label) {
    connect_with_label(window, "delete-event", G_CALLBACK(on_delete_event), label);
    connect_with_label(window, "destroy", G_CALLBACK(on_destroy), label);
    connect_with_label(window, "focus-in-event", G_CALLBACK(on_focus_in), label);
    connect_with_label(window, "focus-out-event", G_CALLBACK(on_focus_out), label);
    if (label == "main") {
        g_signal_connect(window, "map-event", G_CALLBACK(on_main_mapped), nullptr);
    }
}

// Focus from a program that has no user event of its own to show: the server's current time
// lets the window manager grant it.
void present_window(GtkWindow* window) {
    // Stays at GDK_CURRENT_TIME when the window has no surface yet or does not run on X11, where
    // there is no server time to ask for.
    guint32 timestamp = GDK_CURRENT_TIME;
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    if (surface != nullptr && GDK_IS_X11_WINDOW(surface)) {
        timestamp = gdk_x11_get_server_time(surface);
    }
    gtk_window_present_with_time(window, timestamp);
}

// Copies the parts of the spec that are needed after creation. The record is not in the map yet,
// so find_window does not see it until create_host_window adds it.
std::unique_ptr<HostWindow> make_window_record(const WindowSpec& spec) {
    auto record = std::make_unique<HostWindow>();
    record->label = spec.label;
    // GTK owns a toplevel window until it is destroyed, so the record holds a plain pointer and
    // erasing the record does not close the window.
    record->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    record->resizable = spec.resizable;
    // A minimum that is not given becomes 0.
    record->min_width = whole_pixels(spec.min_width.value_or(0));
    record->min_height = whole_pixels(spec.min_height.value_or(0));
    record->fixed_width = whole_pixels(spec.width);
    record->fixed_height = whole_pixels(spec.height);
    record->page_uri = app_page_uri(spec.url);
    return record;
}

// The engine's context and view settings, made with the first view.
void make_web_objects() {
    // The context doubles as the mark that both objects exist, so the two must be made together.
    if (host().context != nullptr) {
        return;
    }
    host().context = make_web_context(host().webview_data_dir);
    host().settings = make_view_settings();
}

// Makes the window's view and starts loading its page.
void attach_view(HostWindow& record) {
    make_web_objects();
    WebKitUserContentManager* manager = make_content_manager(record.label);
    record.view = make_view(manager, record.label);
    // The view holds its own reference to the manager by now.
    g_object_unref(manager);
    // From here on wait_for_view makes no window wait: the slow first start of the engine is over.
    host().view_made = true;
    // Another window's page waits while main has a view whose page has not finished. Without main,
    // or before main has its view, the page loads at once.
    const HostWindow* main = find_window("main");
    if (record.label != "main" && main != nullptr && main->view != nullptr &&
        !host().main_page_loaded) {
        // The first page to wait starts the one timer, which releases all that have joined by
        // then.
        if (host().loads_after_main.empty()) {
            g_timeout_add(kPagesAfterMainAtTheLatestMs, on_pages_after_main_due, nullptr);
        }
        host().loads_after_main.push_back(record.label);
        // create_host_window shows a visible window after this call, so its mapping releases the
        // queue right away. A window that was mapped before it got its view waits for main's page
        // or the timer instead.
        g_signal_connect(record.window, "map", G_CALLBACK(on_waiting_page_window_mapped), nullptr);
    } else {
        webkit_web_view_load_uri(record.view, record.page_uri.c_str());
    }
    GtkWidget* view = GTK_WIDGET(record.view);
    prepare_view_look(record);
    // A new widget has a floating reference, which the container takes over here; from now on the
    // view lives and dies with its window.
    gtk_container_add(GTK_CONTAINER(record.window), view);
    gtk_widget_show(view);
    // The page has the keyboard whenever its window has.
    gtk_widget_grab_focus(view);
    if (record.label == "main") {
        g_signal_connect(view, "load-changed", G_CALLBACK(on_main_load_changed), nullptr);
    }
    connect_page_dialogs(record.view, record.label);
    restart_page_when_its_process_ends(record);
}

// --- Views made once the first window shows ---
//
// Making the engine's first view takes about 0.3 s (the engine's library loads, its processes
// start). A window made before any view exists is shown at once in its backdrop and gets its
// view after it has been drawn; windows made meanwhile wait behind it, so the first one's view
// is made first and the others can relate to it.

// A window the window manager never maps (started iconic) must not hold the views back.
constexpr guint kViewsAtTheLatestMs = 1000;

// Attaches the queued views in the order their windows were made, so the first window's comes
// first.
gboolean make_waiting_views(gpointer) {
    // Cleared first so that a later queue can be scheduled again, for instance when every waiting
    // window closed before this ran and no view was made.
    host().views_scheduled = false;
    // The backdrop drawn so far reaches the screen before the loop is busy for a while.
    gdk_display_flush(gdk_display_get_default());
    // The labels are taken out before any view is made, so windows created meanwhile do not change
    // the list being walked.
    const std::vector<std::string> waiting = std::exchange(host().waiting_views, {});
    for (const std::string& label : waiting) {
        // A label may belong to a window that has closed, or to a new one under the same name that
        // already has its view; both are skipped.
        if (HostWindow* window = find_window(label); window != nullptr && window->view == nullptr) {
            attach_view(*window);
        }
    }
    return G_SOURCE_REMOVE;
}

// Several signals and a timer may ask for the views in close succession; the flag turns that into
// one pass, and an empty queue needs none.
void schedule_waiting_views() {
    if (host().views_scheduled || host().waiting_views.empty()) {
        return;
    }
    host().views_scheduled = true;
    // An idle callback has a lower priority than GTK's redraws, so the drawing now under way is
    // finished before the engine starts.
    g_idle_add(make_waiting_views, nullptr);
}

// On the first draw of a waiting window (the views are made after it), its hiding, or its end:
// whichever comes first.
gboolean on_waiting_window_drawn(GtkWidget* widget, cairo_t*, gpointer) {
    // Draw comes with every repaint, and the first is the one that counts. FALSE below lets the
    // window's own drawing follow.
    g_signal_handlers_disconnect_by_func(
        widget, reinterpret_cast<gpointer>(on_waiting_window_drawn), nullptr);
    schedule_waiting_views();
    return FALSE;
}

void on_waiting_window_gone(GtkWidget*, gpointer) {
    schedule_waiting_views();
}

gboolean on_views_at_the_latest(gpointer) {
    schedule_waiting_views();
    return G_SOURCE_REMOVE;
}

// True when the window waits for its view: the first visible one before any view exists, and
// every one made while others wait.
bool wait_for_view(HostWindow& record, bool visible) {
    // A hidden first window does not wait, since nothing would be drawn to end the wait; its view
    // is made at once. A visible first window waits, and a hidden second one then waits too,
    // because the queue is no longer empty.
    if (host().view_made || (host().waiting_views.empty() && !visible)) {
        return false;
    }
    // The first window in the queue carries the triggers for all: its first draw, its hiding, its
    // end or the timer.
    if (host().waiting_views.empty()) {
        GtkWidget* widget = GTK_WIDGET(record.window);
        // Before the window's own drawing, which ends the signal.
        g_signal_connect(widget, "draw", G_CALLBACK(on_waiting_window_drawn), nullptr);
        g_signal_connect(widget, "hide", G_CALLBACK(on_waiting_window_gone), nullptr);
        g_signal_connect(widget, "destroy", G_CALLBACK(on_waiting_window_gone), nullptr);
        g_timeout_add(kViewsAtTheLatestMs, on_views_at_the_latest, nullptr);
    }
    host().waiting_views.push_back(record.label);
    return true;
}

// Makes the window, its look and its handlers, then its view unless it has to wait, and shows it
// last. Must run on the main thread, as it uses host state throughout.
PlatformResult create_host_window(const WindowSpec& spec) {
    // Counts map entries rather than calling find_window, so the label of a window that is closing
    // stays taken until on_destroy has erased it.
    if (host().windows.count(spec.label) > 0) {
        return std::unexpected("a window with the label `" + spec.label + "` already exists");
    }
    auto record = make_window_record(spec);
    // Kept aside because the record is moved into the map before the widget is shown.
    GtkWidget* widget = GTK_WIDGET(record->window);
    // Comes before prepare_window_look so that the waiting draw handler is connected ahead of the
    // window's own drawing, which would stop the signal from reaching it.
    const bool waits = wait_for_view(*record, spec.visible);
    prepare_window_look(*record, spec);
    apply_window_spec(*record, spec);
    connect_window_events(widget, spec.label);
    if (!waits) {
        attach_view(*record);
    }
    // Added before the window is shown, so handlers that run during showing can find it by label.
    host().windows.emplace(spec.label, std::move(record));
    if (spec.visible) {
        // A new window takes the focus. Window managers give none on map to a window kept
        // out of the taskbar, so it is asked for as a program that the user just used would.
        gtk_widget_show(widget);
        present_window(GTK_WINDOW(widget));
    }
    return {};
}

// --- Window operations ----------------------------------------------------------------------

PlatformResult on_window(const std::string& label, std::function<void(HostWindow&)> apply) {
    // The lambda may capture the arguments by reference because the caller waits for it. An empty
    // result means that the loop is gone, which is a different error from an unknown label.
    auto result = run_on_main_and_wait<PlatformResult>([&]() -> PlatformResult {
        HostWindow* window = find_window(label);
        if (window == nullptr) {
            return std::unexpected("window not found: " + label);
        }
        apply(*window);
        return {};
    });
    return result ? *result : std::unexpected(std::string(kLoopGone));
}

// Gives nothing in three cases that the caller cannot tell apart: no such window, a window that
// cannot answer yet, and a loop that is gone.
template <typename T>
std::optional<T> read_window(const std::string& label,
                             std::function<std::optional<T>(HostWindow&)> read) {
    auto result = run_on_main_and_wait<std::optional<T>>([&]() -> std::optional<T> {
        HostWindow* window = find_window(label);
        return window != nullptr ? read(*window) : std::nullopt;
    });
    return result ? *result : std::nullopt;
}

int scale_of(HostWindow& window) {
    return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window.window)));
}

// The window's outer rectangle, without the room of a drawn shadow.
std::optional<GdkRectangle> frame_of(HostWindow& window) {
    // There is no surface until the window is realized, so a window that was never shown may have
    // no frame to report.
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window.window));
    if (surface == nullptr) {
        return std::nullopt;
    }
    GdkRectangle frame{};
    // The extents include the window manager's decorations. With a room of 10, extents of 420 by
    // 320 at (90, 90) give a frame of 400 by 300 at (100, 100).
    gdk_window_get_frame_extents(surface, &frame);
    const int room = shadow_room(window);
    return GdkRectangle{frame.x + room, frame.y + room, std::max(0, frame.width - 2 * room),
                        std::max(0, frame.height - 2 * room)};
}

// The work area of the monitor the window is on (before it maps: the primary monitor).
std::optional<PhysicalRect> work_area_of(HostWindow& window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window.window));
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window.window));
    GdkMonitor* monitor = surface != nullptr ? gdk_display_get_monitor_at_window(display, surface)
                                             : gdk_display_get_primary_monitor(display);
    // Not every desktop names a primary monitor; the first one stands in, and with no monitor at
    // all there is no answer.
    if (monitor == nullptr) {
        monitor = gdk_display_get_monitor(display, 0);
    }
    if (monitor == nullptr) {
        return std::nullopt;
    }
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    // GDK measures in logical pixels and the result is in physical ones: at scale 2 a work area
    // 1920 wide is reported as 3840. Negative sizes are cut to 0 before they become unsigned.
    const int scale = scale_of(window);
    return PhysicalRect{{area.x * scale, area.y * scale},
                        {static_cast<std::uint32_t>(std::max(area.width, 0) * scale),
                         static_cast<std::uint32_t>(std::max(area.height, 0) * scale)}};
}

// Alpha as the layered windows had it: at least 35 percent, in 255 steps, opaque from 100.
double opacity_for(int percent) {
    if (percent >= 100) {
        return 1.0;
    }
    // Integer division rounds down: 50 percent gives 127, an opacity of about 0.498, and 10
    // percent is raised to 35 and gives 89, about 0.349.
    const int alpha = std::max(percent, 35) * 255 / 100;
    return static_cast<double>(alpha) / 255.0;
}

void fill_window_operations(Platform& platform) {
    platform.window_labels = [] {
        return run_on_main_and_wait<std::vector<std::string>>([] {
                   std::vector<std::string> labels;
                   for (const auto& [label, window] : host().windows) {
                       // Leaves closing windows out, in line with find_window, so each label
                       // listed was one that the other operations could find.
                       if (!window->closing) {
                           labels.push_back(label);
                       }
                   }
                   return labels;
               })
            .value_or(std::vector<std::string>{});
    };
    platform.window_exists = [](const std::string& label) {
        return run_on_main_and_wait<bool>([&] { return find_window(label) != nullptr; })
            .value_or(false);
    };
    platform.create_window = [](const WindowSpec& spec) {
        return run_on_main_and_wait<PlatformResult>([&] { return create_host_window(spec); })
            .value_or(std::unexpected(std::string(kLoopGone)));
    };
    platform.show_window = [](const std::string& label) {
        return on_window(label, [](HostWindow& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
    };
    platform.hide_window = [](const std::string& label) {
        return on_window(label, [](HostWindow& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
    };
    platform.unminimize_window = [](const std::string& label) {
        return on_window(label, [](HostWindow& w) { gtk_window_deiconify(w.window); });
    };
    platform.focus_window = [](const std::string& label) {
        return on_window(label, [](HostWindow& w) { present_window(w.window); });
    };
    platform.close_window = [](const std::string& label) {
        // Success means that the window was found and asked to close; a hook that prevents the
        // closing does not turn it into an error. The record may be gone after the call, so the
        // lambda leaves its HostWindow alone.
        return on_window(label, [&](HostWindow&) { close_host_window(label); });
    };
    platform.set_always_on_top = [](const std::string& label, bool on_top) {
        return on_window(label, [on_top](HostWindow& w) {
            gtk_window_set_keep_above(w.window, on_top ? TRUE : FALSE);
        });
    };
    // Handed to the main thread without waiting, unlike the window operations above, so nothing
    // reports whether it took effect. The boot script below goes the same way.
    platform.set_native_color_scheme = [](std::optional<bool> dark) {
        (void)run_or_post_to_main([dark] { apply_native_color_scheme(dark); });
    };
    platform.set_page_boot_script = [](std::string script) {
        (void)run_or_post_to_main(
            [script = std::move(script)]() mutable { give_page_boot_script(std::move(script)); });
    };
    platform.set_window_alpha = [](const std::string& label, int percent) {
        return on_window(label, [percent](HostWindow& w) {
            gtk_widget_set_opacity(GTK_WIDGET(w.window), opacity_for(percent));
        });
    };
}

void fill_window_queries(Platform& platform) {
    platform.outer_position = [](const std::string& label) {
        return read_window<PhysicalPosition>(
            label, [](HostWindow& w) -> std::optional<PhysicalPosition> {
                const auto frame = frame_of(w);
                if (!frame) {
                    return std::nullopt;
                }
                // Scaled after the shadow's room has been taken off, since both frame and room are
                // in logical pixels: x = 110 at scale 2 becomes 220.
                const int scale = scale_of(w);
                return PhysicalPosition{frame->x * scale, frame->y * scale};
            });
    };
    platform.outer_size = [](const std::string& label) {
        return read_window<PhysicalSize>(label, [](HostWindow& w) -> std::optional<PhysicalSize> {
            const auto frame = frame_of(w);
            if (!frame) {
                return std::nullopt;
            }
            const auto scale = static_cast<std::uint32_t>(scale_of(w));
            return PhysicalSize{static_cast<std::uint32_t>(frame->width) * scale,
                                static_cast<std::uint32_t>(frame->height) * scale};
        });
    };
    platform.inner_size = [](const std::string& label) {
        return read_window<PhysicalSize>(label, [](HostWindow& w) -> std::optional<PhysicalSize> {
            int width = 0;
            int height = 0;
            // This size leaves out the window manager's frame but includes the drawn shadow's
            // room, which is taken off on both sides. The result is cut to 0 before it becomes
            // unsigned.
            gtk_window_get_size(w.window, &width, &height);
            width -= 2 * shadow_room(w);
            height -= 2 * shadow_room(w);
            const auto scale = static_cast<std::uint32_t>(scale_of(w));
            return PhysicalSize{static_cast<std::uint32_t>(std::max(width, 0)) * scale,
                                static_cast<std::uint32_t>(std::max(height, 0)) * scale};
        });
    };
    platform.scale_factor = [](const std::string& label) {
        return read_window<double>(label, [](HostWindow& w) -> std::optional<double> {
            return static_cast<double>(scale_of(w));
        });
    };
    platform.work_area = [](const std::string& label) {
        return read_window<PhysicalRect>(label, work_area_of);
    };
    platform.set_inner_size = [](const std::string& label, double width, double height) {
        return on_window(label, [width, height](HostWindow& w) {
            // A window of fixed size has its size in its hints, so the record and the hints are
            // brought to the new size before the resize is asked for.
            if (!w.resizable) {
                w.fixed_width = whole_pixels(width);
                w.fixed_height = whole_pixels(height);
                apply_size_hints(w);
            }
            const int room = 2 * shadow_room(w);
            // GTK wants a size of at least one pixel, so the page's size is raised to 1 before the
            // room is added: a width of 0.4 rounds to 0 and becomes 1.
            gtk_window_resize(w.window, std::max(1, whole_pixels(width)) + room,
                              std::max(1, whole_pixels(height)) + room);
        });
    };
}

// Ends the main loop and the dialogs running inside it. The code and the flag are stored first, so
// an exit asked for before the loop starts still counts in run_main_loop.
void request_exit(int code) {
    host().exit_code = code;
    host().exit_requested = true;
    // Quitting is valid only while a GTK loop runs.
    if (gtk_main_level() > 0) {
        gtk_main_quit();
    }
    // The loop can only end once the dialogs' own loops have returned.
    const auto running = host().end_modal;
    for (const auto& [id, end] : running) {
        end();
    }
}

void fill_loop_operations(Platform& platform) {
    platform.emit = [](std::string_view name,
                       const nlohmann::ordered_json& payload) -> PlatformResult {
        // Checked on the calling thread, so a bad name is reported to the caller at once and
        // nothing is posted.
        if (!is_valid_event_name(name)) {
            return std::unexpected("invalid event name: " + json_text(std::string(name)));
        }
        // The name and payload are copied into the task because it may run after this function has
        // returned. Success means that the event was handed over, not that a page has received it.
        if (!run_or_post_to_main(
                [event = std::string(name), payload] { deliver_event_to_views(event, payload); })) {
            return std::unexpected(std::string(kLoopGone));
        }
        return {};
    };
    platform.run_on_main = [](std::function<void()> task) {
        (void)run_or_post_to_main(std::move(task));
    };
    platform.exit = [](int code) { (void)run_or_post_to_main([code] { request_exit(code); }); };
}

}  // namespace

HostState& host() {
    // Checked on each access, which is why no lock guards the state: code on another thread has to
    // go through run_on_main_and_wait or run_or_post_to_main.
    require_main_thread("the desktop's window state");
    // Never destroyed (the exit-lifetime rule in platform/platform.cpp).
    static HostState& state = *new HostState;
    return state;
}

// Registers how to end a dialog's own loop for as long as this object lives, so request_exit can
// reach it. Each run takes a fresh id, so nested dialogs do not overwrite one another.
ModalRun::ModalRun(std::function<void()> end) : id_(host().next_modal++) {
    host().end_modal.emplace(id_, std::move(end));
}

ModalRun::~ModalRun() {
    host().end_modal.erase(id_);
}

// Treats a window marked as closing as absent, so no new work starts on it. The pointer is good
// until on_destroy erases the record, so it should not be kept across calls that may close
// windows.
HostWindow* find_window(const std::string& label) {
    auto found = host().windows.find(label);
    if (found == host().windows.end() || found->second->closing) {
        return nullptr;
    }
    return found->second.get();
}

// Asks the hook and then destroys the window; false means that the hook prevented it. An unknown
// or already closing window counts as closed and gives true.
bool close_host_window(const std::string& label) {
    HostWindow* window = find_window(label);
    if (window == nullptr) {
        return true;
    }
    if (ask_shell(label, WindowEventKind::close_requested) == CloseDecision::prevent) {
        return false;
    }
    // Marked before destroying, so code that runs during the destruction no longer finds the
    // window.
    window->closing = true;
    // Destroying is immediate: the window is gone from every list when this returns.
    gtk_widget_destroy(GTK_WIDGET(window->window));
    return true;
}

// Without a policy function the answer is no, the opposite of ask_shell, where a missing hook
// allows.
bool host_window_may(std::string_view label, PageOperation operation) {
    return host().policy.window_may && host().policy.window_may(label, operation);
}

std::shared_ptr<Platform> make_gtk_platform(GtkHostOptions options) {
    // Has to come first, since host() checks for the main thread and is used from the next line
    // on.
    mark_main_thread();
    host().window_event_hook = std::move(options.window_event_hook);
    host().webview_data_dir = std::move(options.webview_data_dir);
    host().policy = std::move(options.policy);
    install_default_window_icon();
    follow_compositing();
    auto platform = std::make_shared<Platform>();
    fill_window_operations(*platform);
    fill_window_queries(*platform);
    fill_loop_operations(*platform);
    fill_desktop_services(*platform);
    return platform;
}

int run_main_loop() {
    // An exit asked for before the loop began had no loop to quit, so starting one now would leave
    // nothing to end it; the stored code is returned at once.
    if (!host().exit_requested) {
        gtk_main();
    }
    return host().exit_code;
}

}  // namespace tekamo
