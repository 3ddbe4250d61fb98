// A page's alert and confirm as the desktop's own message dialogs, modal for the page's
// window, in place of the engine's dialogs drawn inside the page. The page's text is shown as
// text, never read as markup. An alert does not hold the page up; a confirm answers the page
// once the user has chosen, and closing the dialog counts as Cancel.
#include <memory>

#include "common/text.h"
#include "platform/gtk/host_state.h"

namespace tekamo {

namespace {

// A page may pass any text: one longer than a screen can show is cut, so that the dialog still
// fits and opens at once.
constexpr std::size_t kMaxShownChars = 1000;

const char* dialog_label(gpointer data) {
    return static_cast<const char*>(data);
}

std::string shown_text(const char* text) {
    const std::string valid = to_valid_utf8(text != nullptr ? text : "");
    const std::string_view cut = cut_chars(valid, kMaxShownChars);
    return cut.size() == valid.size() ? valid : std::string(cut) + "…";
}

GtkWidget* make_message_dialog(const std::string& label, GtkMessageType type,
                               GtkButtonsType buttons, const char* page_text) {
    const std::string text = shown_text(page_text);
    HostWindow* window = find_window(label);
    GtkWindow* parent = window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window->window))
                            ? window->window
                            : nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        type, buttons, "%s", text.c_str());
    if (parent == nullptr) {
        return dialog;
    }
    if (const char* title = gtk_window_get_title(parent)) {
        gtk_window_set_title(GTK_WINDOW(dialog), title);
    }
    // A window kept above the others keeps its dialog above them too.
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(parent));
    if (surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ABOVE) != 0) {
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    }
    return dialog;
}

void show_alert(const std::string& label, const char* text) {
    GtkWidget* dialog = make_message_dialog(label, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, text);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_window_present(GTK_WINDOW(dialog));
}

// The page waits in confirm() until the engine's dialog is closed. An exit closes the
// desktop's dialog, which answers Cancel.
struct PendingConfirm {
    WebKitScriptDialog* request;
    bool confirmed = false;
    std::unique_ptr<ModalRun> running;
};

void on_confirm_response(GtkDialog* dialog, gint response, gpointer data) {
    static_cast<PendingConfirm*>(data)->confirmed = response == GTK_RESPONSE_OK;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Also reached when the page's window goes first and takes the dialog with it.
void on_confirm_destroyed(GtkWidget*, gpointer data) {
    auto* pending = static_cast<PendingConfirm*>(data);
    webkit_script_dialog_confirm_set_confirmed(pending->request, pending->confirmed);
    webkit_script_dialog_close(pending->request);
    webkit_script_dialog_unref(pending->request);
    delete pending;
}

void ask_confirm(const std::string& label, WebKitScriptDialog* request) {
    GtkWidget* dialog = make_message_dialog(label, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL,
                                            webkit_script_dialog_get_message(request));
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    auto* pending =
        new PendingConfirm{webkit_script_dialog_ref(request), false,
                           std::make_unique<ModalRun>([dialog] { gtk_widget_destroy(dialog); })};
    g_signal_connect(dialog, "response", G_CALLBACK(on_confirm_response), pending);
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_confirm_destroyed), pending);
    gtk_window_present(GTK_WINDOW(dialog));
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* request, gpointer data) {
    switch (webkit_script_dialog_get_dialog_type(request)) {
        case WEBKIT_SCRIPT_DIALOG_ALERT:
            // The engine lets the page go on as soon as this returns.
            if (!host().exit_requested) {
                show_alert(dialog_label(data), webkit_script_dialog_get_message(request));
            }
            return TRUE;
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
            if (host().exit_requested) {
                webkit_script_dialog_confirm_set_confirmed(request, FALSE);
            } else {
                ask_confirm(dialog_label(data), request);
            }
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void connect_page_dialogs(WebKitWebView* view, const std::string& label) {
    g_signal_connect_data(
        view, "script-dialog", G_CALLBACK(on_script_dialog), g_strdup(label.c_str()),
        [](gpointer data, GClosure*) { g_free(data); }, GConnectFlags{});
}

}  // namespace tekamo
