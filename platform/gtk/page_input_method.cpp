/*
 * Gives a web view an input method context that wraps GTK's multicontext and binds it to the
 * toplevel's window. The engine's calls (keys, focus, caret, reset) come in through the class's
 * virtual methods and go down to the toolkit context; that context's signals are emitted again on
 * the wrapper, where the engine listens. Surrounding text is cached in between, because the engine
 * pushes it while the toolkit asks for it later. The client window is looked up again at each key
 * and focus-in, and cleared when the view is unrealized or the wrapper disposed.
 */
#include "platform/gtk/page_input_method.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace tekamo {

namespace {

// GObject allocates this as zeroed memory and runs no C++ constructors, so the string is held by
// pointer, made in init and deleted in finalize. The parent must stay the first member: self_of
// and the GObject casts rely on both sharing one address.
struct PageInputMethod {
    WebKitInputMethodContext parent;
    GtkIMContext* toolkit_context;
    // Weak: the view owns this context.
    GtkWidget* view;
    std::string* surrounding;
    // A byte index into the surrounding text, not a count of characters.
    int surrounding_cursor;
};

struct PageInputMethodClass {
    WebKitInputMethodContextClass parent_class;
};

// Defines page_input_method_get_type and page_input_method_parent_class, and binds the init and
// class_init functions by their name prefix.
G_DEFINE_TYPE(PageInputMethod, page_input_method, WEBKIT_TYPE_INPUT_METHOD_CONTEXT)

PageInputMethod* self_of(WebKitInputMethodContext* context) {
    return reinterpret_cast<PageInputMethod*>(context);
}

// The toolkit's context works in the toplevel's window from its first use on.
void follow_toplevel(PageInputMethod* self) {
    // Stays null when the view is gone, not yet inside a toplevel, or its toplevel is unrealized;
    // null detaches the toolkit's context from any window. For a view without a window,
    // gtk_widget_get_toplevel answers the topmost ancestor, hence the is_toplevel check.
    GdkWindow* client = nullptr;
    if (self->view != nullptr) {
        GtkWidget* toplevel = gtk_widget_get_toplevel(self->view);
        if (gtk_widget_is_toplevel(toplevel) && gtk_widget_get_realized(toplevel)) {
            client = gtk_widget_get_window(toplevel);
        }
    }
    gtk_im_context_set_client_window(self->toolkit_context, client);
}

void set_enable_preedit(WebKitInputMethodContext* context, gboolean enabled) {
    // With preedit off, the input method may show the composition in a window of its own instead
    // of leaving it to the page.
    gtk_im_context_set_use_preedit(self_of(context)->toolkit_context, enabled);
}

// The underlined stretches of the preedit text, in characters.
GList* preedit_underlines(const gchar* text, PangoAttrList* attributes) {
    GList* underlines = nullptr;
    PangoAttrIterator* iterator = pango_attr_list_get_iterator(attributes);
    do {
        const auto* underline = reinterpret_cast<const PangoAttrInt*>(
            pango_attr_iterator_get(iterator, PANGO_ATTR_UNDERLINE));
        if (underline == nullptr || underline->value == PANGO_UNDERLINE_NONE) {
            // In a do-while loop, continue goes to the condition, so the iterator still advances.
            continue;
        }
        gint start = 0;
        gint end = 0;
        pango_attr_iterator_range(iterator, &start, &end);
        // Pango's ranges count bytes, and the last one may end at G_MAXINT, so each end is clamped
        // to the text's length before it is turned into characters. For "你好" (6 bytes), a range
        // from 3 to G_MAXINT is clamped to 3 and 6 and gives the underline 1 to 2.
        const glong length = static_cast<glong>(std::char_traits<char>::length(text));
        const auto offset = [&](gint byte) {
            return static_cast<guint>(
                g_utf8_pointer_to_offset(text, text + std::min<glong>(byte, length)));
        };
        underlines = g_list_append(underlines,
                                   webkit_input_method_underline_new(offset(start), offset(end)));
    } while (pango_attr_iterator_next(iterator));
    pango_attr_iterator_destroy(iterator);
    return underlines;
}

// Each out parameter may be null. The text and the list of underlines pass to the caller, who
// frees them; the cursor is already in characters, as GTK reports it.
void get_preedit(WebKitInputMethodContext* context, gchar** text, GList** underlines,
                 guint* cursor_offset) {
    gchar* preedit = nullptr;
    PangoAttrList* attributes = nullptr;
    gint cursor = 0;
    gtk_im_context_get_preedit_string(self_of(context)->toolkit_context, &preedit, &attributes,
                                      &cursor);
    if (underlines != nullptr) {
        *underlines = preedit_underlines(preedit, attributes);
    }
    // The underlines hold plain offsets, so the attributes can go once they are built.
    pango_attr_list_unref(attributes);
    if (cursor_offset != nullptr) {
        *cursor_offset = static_cast<guint>(cursor);
    }
    if (text != nullptr) {
        *text = preedit;
    } else {
        g_free(preedit);
    }
}

gboolean filter_key_event(WebKitInputMethodContext* context, GdkEventKey* event) {
    PageInputMethod* self = self_of(context);
    // A key may be the first use after the view came into a window, so the client window is
    // brought up to date before the toolkit's context sees the event.
    follow_toplevel(self);
    // TRUE means the input method took the key. A commit or preedit signal can be emitted from
    // inside this call, before it returns.
    return gtk_im_context_filter_keypress(self->toolkit_context, event);
}

void notify_focus_in(WebKitInputMethodContext* context) {
    PageInputMethod* self = self_of(context);
    // The window comes before the focus, so that the input method gains focus already knowing
    // where it works.
    follow_toplevel(self);
    gtk_im_context_focus_in(self->toolkit_context);
}

void notify_focus_out(WebKitInputMethodContext* context) {
    gtk_im_context_focus_out(self_of(context)->toolkit_context);
}

// The engine gives the caret in the view's coordinates; the client window is the toplevel's.
void notify_cursor_area(WebKitInputMethodContext* context, int x, int y, int width, int height) {
    PageInputMethod* self = self_of(context);
    if (self->view == nullptr) {
        return;
    }
    // Starts with the view's own coordinates, which stay when the translation fails, as it then
    // stores nothing. A caret at (10, 20) in a view placed 40 pixels below the toplevel's top
    // becomes (10, 60); width and height are unchanged.
    GdkRectangle area{x, y, width, height};
    gtk_widget_translate_coordinates(self->view, gtk_widget_get_toplevel(self->view), x, y, &area.x,
                                     &area.y);
    gtk_im_context_set_cursor_location(self->toolkit_context, &area);
}

void notify_surrounding(WebKitInputMethodContext* context, const gchar* text, guint length,
                        guint cursor_index, guint) {
    PageInputMethod* self = self_of(context);
    // Copied, because the toolkit asks for it after this call has returned. Null text clears the
    // cache, so an earlier field's text is not offered again.
    self->surrounding->assign(text != nullptr ? text : "", text != nullptr ? length : 0);
    self->surrounding_cursor = static_cast<int>(cursor_index);
}

void reset(WebKitInputMethodContext* context) {
    // Drops the composition only; the cached surrounding text stays until the engine sends the
    // next.
    gtk_im_context_reset(self_of(context)->toolkit_context);
}

// --- The toolkit's context speaking to the page ---

void on_preedit_start(GtkIMContext*, gpointer self) {
    g_signal_emit_by_name(self, "preedit-started");
}

void on_preedit_changed(GtkIMContext*, gpointer self) {
    // The signal carries no text: the engine answers it by calling get_preedit.
    g_signal_emit_by_name(self, "preedit-changed");
}

void on_preedit_end(GtkIMContext*, gpointer self) {
    g_signal_emit_by_name(self, "preedit-finished");
}

void on_commit(GtkIMContext*, const gchar* text, gpointer self) {
    g_signal_emit_by_name(self, "committed", text);
}

// Answers from the cache filled by notify_surrounding, without asking the page. TRUE says the
// request was handled, even when the cached text is empty.
gboolean on_retrieve_surrounding(GtkIMContext* toolkit_context, gpointer data) {
    const auto* self = static_cast<PageInputMethod*>(data);
    gtk_im_context_set_surrounding(toolkit_context, self->surrounding->data(),
                                   static_cast<gint>(self->surrounding->size()),
                                   self->surrounding_cursor);
    return TRUE;
}

gboolean on_delete_surrounding(GtkIMContext*, gint offset, gint n_chars, gpointer self) {
    // Both numbers count characters, and the offset is relative to the caret: -1 with a count of 1
    // means the character before it. The offset must stay signed.
    g_signal_emit_by_name(self, "delete-surrounding", offset, static_cast<guint>(n_chars));
    return TRUE;
}

// The page's kind of field, told on to the toolkit's context (a password field composes
// nothing, for one).
void on_purpose_or_hints(GObject* object, GParamSpec*, gpointer) {
    auto* context = WEBKIT_INPUT_METHOD_CONTEXT(object);
    // The two enums give their bits different values, so hints are translated pair by pair rather
    // than cast; a page hint without an entry here is dropped.
    static constexpr std::array<std::pair<WebKitInputHints, GtkInputHints>, 6> kHints{{
        {WEBKIT_INPUT_HINT_SPELLCHECK, GTK_INPUT_HINT_SPELLCHECK},
        {WEBKIT_INPUT_HINT_LOWERCASE, GTK_INPUT_HINT_LOWERCASE},
        {WEBKIT_INPUT_HINT_UPPERCASE_CHARS, GTK_INPUT_HINT_UPPERCASE_CHARS},
        {WEBKIT_INPUT_HINT_UPPERCASE_WORDS, GTK_INPUT_HINT_UPPERCASE_WORDS},
        {WEBKIT_INPUT_HINT_UPPERCASE_SENTENCES, GTK_INPUT_HINT_UPPERCASE_SENTENCES},
        {WEBKIT_INPUT_HINT_INHIBIT_OSK, GTK_INPUT_HINT_INHIBIT_OSK},
    }};
    // Connected to the notify signal of both properties, so hints and purpose are both read afresh
    // whichever one changed.
    const WebKitInputHints page_hints = webkit_input_method_context_get_input_hints(context);
    unsigned hints = GTK_INPUT_HINT_NONE;
    for (const auto& [page_hint, toolkit_hint] : kHints) {
        if ((page_hints & page_hint) != 0) {
            hints |= toolkit_hint;
        }
    }
    // Also the answer for a purpose the switch does not name.
    GtkInputPurpose purpose = GTK_INPUT_PURPOSE_FREE_FORM;
    switch (webkit_input_method_context_get_input_purpose(context)) {
        case WEBKIT_INPUT_PURPOSE_FREE_FORM:
            purpose = GTK_INPUT_PURPOSE_FREE_FORM;
            break;
        case WEBKIT_INPUT_PURPOSE_DIGITS:
            purpose = GTK_INPUT_PURPOSE_DIGITS;
            break;
        case WEBKIT_INPUT_PURPOSE_NUMBER:
            purpose = GTK_INPUT_PURPOSE_NUMBER;
            break;
        case WEBKIT_INPUT_PURPOSE_PHONE:
            purpose = GTK_INPUT_PURPOSE_PHONE;
            break;
        case WEBKIT_INPUT_PURPOSE_URL:
            purpose = GTK_INPUT_PURPOSE_URL;
            break;
        case WEBKIT_INPUT_PURPOSE_EMAIL:
            purpose = GTK_INPUT_PURPOSE_EMAIL;
            break;
        case WEBKIT_INPUT_PURPOSE_PASSWORD:
            purpose = GTK_INPUT_PURPOSE_PASSWORD;
            break;
    }
    g_object_set(self_of(context)->toolkit_context, "input-purpose", purpose, "input-hints",
                 static_cast<GtkInputHints>(hints), nullptr);
}

void on_view_unrealize(GtkWidget*, gpointer self) {
    // Runs before the view's own unrealize handler, so the toolkit's context lets go of the window
    // while it still exists. The next key or focus-in sets it again.
    gtk_im_context_set_client_window(static_cast<PageInputMethod*>(self)->toolkit_context, nullptr);
}

void page_input_method_init(PageInputMethod* self) {
    self->toolkit_context = gtk_im_multicontext_new();
    self->view = nullptr;
    self->surrounding = new std::string;
    self->surrounding_cursor = 0;
    // These handlers get self as a bare pointer without a reference, so dispose must disconnect
    // them before the object goes.
    g_signal_connect(self->toolkit_context, "preedit-start", G_CALLBACK(on_preedit_start), self);
    g_signal_connect(self->toolkit_context, "preedit-changed", G_CALLBACK(on_preedit_changed),
                     self);
    g_signal_connect(self->toolkit_context, "preedit-end", G_CALLBACK(on_preedit_end), self);
    g_signal_connect(self->toolkit_context, "commit", G_CALLBACK(on_commit), self);
    g_signal_connect(self->toolkit_context, "retrieve-surrounding",
                     G_CALLBACK(on_retrieve_surrounding), self);
    g_signal_connect(self->toolkit_context, "delete-surrounding", G_CALLBACK(on_delete_surrounding),
                     self);
    g_signal_connect(self, "notify::input-purpose", G_CALLBACK(on_purpose_or_hints), nullptr);
    g_signal_connect(self, "notify::input-hints", G_CALLBACK(on_purpose_or_hints), nullptr);
}

// Dispose can run more than once, so each pointer is tested and then cleared. If the view went
// first, its weak pointer has already set the field to null and the first block is skipped.
void page_input_method_dispose(GObject* object) {
    PageInputMethod* self = reinterpret_cast<PageInputMethod*>(object);
    if (self->view != nullptr) {
        g_signal_handlers_disconnect_by_data(self->view, self);
        // The weak pointer is the address of a field in this object; left registered, the view's
        // end would write into freed memory.
        g_object_remove_weak_pointer(G_OBJECT(self->view),
                                     reinterpret_cast<gpointer*>(&self->view));
        self->view = nullptr;
    }
    if (self->toolkit_context != nullptr) {
        // Disconnected first, so that nothing emitted while the window is cleared reaches this
        // object.
        g_signal_handlers_disconnect_by_data(self->toolkit_context, self);
        gtk_im_context_set_client_window(self->toolkit_context, nullptr);
        g_clear_object(&self->toolkit_context);
    }
    G_OBJECT_CLASS(page_input_method_parent_class)->dispose(object);
}

void page_input_method_finalize(GObject* object) {
    // Finalize runs once, unlike dispose, so the string needs no null check.
    delete reinterpret_cast<PageInputMethod*>(object)->surrounding;
    G_OBJECT_CLASS(page_input_method_parent_class)->finalize(object);
}

// Runs once for the type, before its first instance; slots not set here keep the parent class's
// behaviour.
void page_input_method_class_init(PageInputMethodClass* type_class) {
    G_OBJECT_CLASS(type_class)->dispose = page_input_method_dispose;
    G_OBJECT_CLASS(type_class)->finalize = page_input_method_finalize;
    WebKitInputMethodContextClass* context_class = &type_class->parent_class;
    context_class->set_enable_preedit = set_enable_preedit;
    context_class->get_preedit = get_preedit;
    context_class->filter_key_event = filter_key_event;
    context_class->notify_focus_in = notify_focus_in;
    context_class->notify_focus_out = notify_focus_out;
    context_class->notify_cursor_area = notify_cursor_area;
    context_class->notify_surrounding = notify_surrounding;
    context_class->reset = reset;
}

}  // namespace

void use_toplevel_input_method(WebKitWebView* view) {
    auto* self = static_cast<PageInputMethod*>(g_object_new(page_input_method_get_type(), nullptr));
    // Filled in before the context is handed over, so the engine's first call already finds the
    // view.
    self->view = GTK_WIDGET(view);
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&self->view));
    g_signal_connect(view, "unrealize", G_CALLBACK(on_view_unrealize), self);
    webkit_web_view_set_input_method_context(view, WEBKIT_INPUT_METHOD_CONTEXT(self));
    // The view took its own reference when the context was set; dropping this one leaves the view
    // as owner, and the weak pointer back to it avoids a cycle.
    g_object_unref(self);
}

}  // namespace tekamo
