// The desktop program with a control line for the desktop tests: once started it reads one
// JSON object per line on standard input and answers one line on standard output, carrying
// the request's "id":
//   {"id":1,"cmd":"open_quick","args":{},"window":"main"}  the command, as that window's page
//                                                          would send it -> {"id":1,"reply":...}
//   {"id":2,"eval":"document.title","window":"quick"}      runs script in the page
//                                                          -> {"id":2,"value":...}
//   {"id":3,"dialogs":true}                                the message dialogs now open
//                                                          -> {"id":3,"dialogs":[...]}
//   {"id":4,"tray":"退出"}                                  chooses the tray menu's item with
//                                                          this text -> {"id":4,"chosen":true}
//   {"id":5,"tray_items":true}                             the tray menu's texts, in order
//                                                          -> {"id":5,"items":[...]}
//   {"id":6,"clipboard":true}                              what the clipboard offers, as a
//                                                          pasting program sees it
//                                                          -> {"id":6,"targets":[...],
//                                                              "text":...,"password_hint":...}
//   {"id":7,"draws":"main"}                                when that window's page was drawn
//                                                          into the window since the last ask
//                                                          (ms since the epoch, the clock of
//                                                          the page's performance.timeOrigin)
//                                                          -> {"id":7,"draws":[...]}
// It prints {"ready":true} when the start-up sequence has returned.
#include <gtk/gtk.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/app_run.h"
#include "platform/gtk/host_state.h"
#include "platform/gtk/session_services.h"

namespace {

using nlohmann::ordered_json;

const tekamo::Dispatcher* started_dispatcher = nullptr;

void answer(ordered_json line) {
    std::fputs((line.dump() + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void run_command(const nlohmann::json& request) {
    tekamo::Request call;
    call.command = request.value("cmd", "");
    call.window = request.value("window", "main");
    call.args = request.value("args", nlohmann::json::object());
    const tekamo::Reply reply = tekamo::invoke_and_wait(*started_dispatcher, std::move(call));
    answer({{"id", request["id"]}, {"reply", tekamo::reply_envelope(reply)}});
}

struct PendingEval {
    nlohmann::json id;
};

void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<PendingEval*>(data);
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    ordered_json line{{"id", pending->id}};
    if (value == nullptr) {
        line["error"] = error != nullptr ? error->message : "no value";
        g_clear_error(&error);
    } else {
        gchar* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        line["value"] = text != nullptr ? ordered_json::parse(text) : ordered_json();
        g_free(text);
        g_object_unref(value);
    }
    answer(std::move(line));
    delete pending;
}

void run_script(const nlohmann::json& request) {
    tekamo::HostWindow* window = tekamo::find_window(request.value("window", "main"));
    if (window == nullptr || window->view == nullptr) {
        answer({{"id", request["id"]}, {"error", "no such window"}});
        return;
    }
    const std::string script = request.value("eval", "");
    webkit_web_view_evaluate_javascript(window->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, on_evaluated, new PendingEval{request["id"]});
}

// The label of the app's window that `window` belongs to, or "".
std::string label_of(GtkWindow* window) {
    for (const auto& [label, host_window] : tekamo::host().windows) {
        if (host_window->window == window) {
            return label;
        }
    }
    return "";
}

// What each open message dialog shows: its title, and the text of its labels as drawn.
void list_dialogs(const nlohmann::json& request) {
    ordered_json dialogs = ordered_json::array();
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        if (!GTK_IS_MESSAGE_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data))) {
            continue;
        }
        GtkWindow* dialog = GTK_WINDOW(item->data);
        std::string text;
        GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
        GList* children = gtk_container_get_children(GTK_CONTAINER(area));
        for (GList* child = children; child != nullptr; child = child->next) {
            if (GTK_IS_LABEL(child->data) && gtk_widget_get_visible(GTK_WIDGET(child->data))) {
                text += gtk_label_get_text(GTK_LABEL(child->data));
            }
        }
        g_list_free(children);
        const char* title = gtk_window_get_title(dialog);
        GtkWindow* parent = gtk_window_get_transient_for(dialog);
        dialogs.push_back({{"title", title != nullptr ? title : ""},
                           {"text", text},
                           {"modal", gtk_window_get_modal(dialog) != FALSE},
                           {"parent", parent != nullptr ? label_of(parent) : ""}});
    }
    g_list_free(toplevels);
    answer({{"id", request["id"]}, {"dialogs", dialogs}});
}

// The tray menu's items as a tray host shows them: their texts, in order.
std::vector<GtkMenuItem*> tray_items() {
    std::vector<GtkMenuItem*> items;
    GtkMenu* menu = tekamo::tray_menu();
    if (menu == nullptr) {
        return items;
    }
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* child = children; child != nullptr; child = child->next) {
        if (GTK_IS_MENU_ITEM(child->data)) {
            items.push_back(GTK_MENU_ITEM(child->data));
        }
    }
    g_list_free(children);
    return items;
}

void list_tray_items(const nlohmann::json& request) {
    ordered_json texts = ordered_json::array();
    for (GtkMenuItem* item : tray_items()) {
        texts.push_back(gtk_menu_item_get_label(item));
    }
    answer({{"id", request["id"]}, {"items", texts}});
}

// Activates the item as a click in the tray host's menu does.
void choose_tray_item(const nlohmann::json& request) {
    const std::string text = request.value("tray", "");
    for (GtkMenuItem* item : tray_items()) {
        if (text == gtk_menu_item_get_label(item)) {
            answer({{"id", request["id"]}, {"chosen", true}});
            gtk_menu_item_activate(item);
            return;
        }
    }
    answer({{"id", request["id"]}, {"error", "no such tray item"}});
}

// The clipboard through the display, as another program would ask for it.
void describe_clipboard(const nlohmann::json& request) {
    GtkClipboard* clipboard =
        gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD);
    ordered_json targets = ordered_json::array();
    GdkAtom* atoms = nullptr;
    gint count = 0;
    if (gtk_clipboard_wait_for_targets(clipboard, &atoms, &count)) {
        for (gint i = 0; i < count; ++i) {
            gchar* name = gdk_atom_name(atoms[i]);
            targets.push_back(name);
            g_free(name);
        }
        g_free(atoms);
    }
    ordered_json text;
    if (gchar* held = gtk_clipboard_wait_for_text(clipboard)) {
        text = held;
        g_free(held);
    }
    ordered_json hint;
    if (GtkSelectionData* data = gtk_clipboard_wait_for_contents(
            clipboard, gdk_atom_intern_static_string("x-kde-passwordManagerHint"))) {
        gint length = 0;
        const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
        if (bytes != nullptr && length >= 0) {
            hint =
                std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
        }
        gtk_selection_data_free(data);
    }
    answer({{"id", request["id"]}, {"targets", targets}, {"text", text}, {"password_hint", hint}});
}

// Each window's draws of its page into the window: the moment its pixels go to the display.
struct DrawLog {
    std::vector<double> epoch_ms;
};

gboolean on_view_drawn(GtkWidget*, cairo_t*, gpointer data) {
    static_cast<DrawLog*>(data)->epoch_ms.push_back(static_cast<double>(g_get_real_time()) /
                                                    1000.0);
    return FALSE;
}

// Draws are recorded from the first ask on.
void list_draws(const nlohmann::json& request) {
    static std::map<std::string, DrawLog*> logs;
    const std::string label = request.value("draws", "main");
    tekamo::HostWindow* window = tekamo::find_window(label);
    if (window == nullptr || window->view == nullptr) {
        answer({{"id", request["id"]}, {"error", "no such window"}});
        return;
    }
    DrawLog*& log = logs[label];
    if (log == nullptr) {
        log = new DrawLog;  // lives as long as the view may draw
        g_signal_connect_after(window->view, "draw", G_CALLBACK(on_view_drawn), log);
    }
    answer({{"id", request["id"]}, {"draws", std::exchange(log->epoch_ms, {})}});
}

void handle_line(const std::string& line) {
    const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    if (!request.is_object()) {
        answer({{"error", "not a JSON object"}});
    } else if (request.contains("cmd")) {
        run_command(request);
    } else if (request.contains("eval")) {
        run_script(request);
    } else if (request.contains("dialogs")) {
        list_dialogs(request);
    } else if (request.contains("tray_items")) {
        list_tray_items(request);
    } else if (request.contains("tray")) {
        choose_tray_item(request);
    } else if (request.contains("clipboard")) {
        describe_clipboard(request);
    } else if (request.contains("draws")) {
        list_draws(request);
    } else {
        answer({{"id", request.value("id", nlohmann::json())}, {"error", "unknown request"}});
    }
}

gboolean on_input(GIOChannel* input, GIOCondition, gpointer) {
    gchar* line = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(input, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_NORMAL && line != nullptr) {
        handle_line(std::string(line, length));
    }
    g_free(line);
    return status == G_IO_STATUS_NORMAL || status == G_IO_STATUS_AGAIN ? G_SOURCE_CONTINUE
                                                                       : G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    return tekamo::run(argc, argv, [](const tekamo::Dispatcher& dispatcher) {
        started_dispatcher = &dispatcher;
        GIOChannel* input = g_io_channel_unix_new(0);
        g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, nullptr);
        g_io_channel_unref(input);
        answer({{"ready", true}});
    });
}
