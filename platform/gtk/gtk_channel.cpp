// The pages' command channel: one script-message handler with reply per window, so every
// request carries its window's label. Requests wait in a queue until the start-up sequence
// has returned; answers always go out on the event-loop thread.
#include <jsc/jsc.h>

#include "platform/gtk/arrival_queue.h"
#include "platform/gtk/bridge_messages.h"
#include "platform/gtk/gtk_host.h"
#include "platform/gtk/host_state.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/startup_trace.h"

namespace tekamo {

namespace {

constexpr const char* kHandlerName = "tekamo";

// The engine works out what lies under the pointer, and so its tooltip, only when the pointer
// moves: a page that drops the element under a resting pointer would leave that element's
// tooltip on screen. Only while the view holds a tooltip and the pointer is over it.
bool pointer_rests_on_tooltip(GtkWidget* view) {
    GdkWindow* window = gtk_widget_get_window(view);
    if (window == nullptr || !gtk_widget_get_has_tooltip(view)) {
        return false;
    }
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
    return gdk_device_get_window_at_position(pointer, nullptr, nullptr) == window;
}

// A motion where the pointer already is makes the engine look again.
void send_motion_in_place(GtkWidget* view) {
    GdkWindow* window = gtk_widget_get_window(view);
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
    GdkEvent* motion = gdk_event_new(GDK_MOTION_NOTIFY);
    motion->motion.window = GDK_WINDOW(g_object_ref(window));
    motion->motion.send_event = TRUE;
    motion->motion.time = gtk_get_current_event_time();
    GdkModifierType state{};
    gdk_window_get_device_position_double(window, pointer, &motion->motion.x, &motion->motion.y,
                                          &state);
    motion->motion.state = state;
    gdk_device_get_position_double(pointer, nullptr, &motion->motion.x_root,
                                   &motion->motion.y_root);
    gdk_event_set_device(motion, pointer);
    gtk_widget_event(view, motion);
    gdk_event_free(motion);
}

void on_page_caught_up(GObject* view, GAsyncResult* result, gpointer) {
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    g_clear_object(&value);
    if (pointer_rests_on_tooltip(GTK_WIDGET(view))) {
        send_motion_in_place(GTK_WIDGET(view));
    }
}

// Once the page has run what it was just handed: a motion sent straight away reaches the engine
// before the page has changed.
void recheck_pointer_after_page(WebKitWebView* view) {
    if (pointer_rests_on_tooltip(GTK_WIDGET(view))) {
        webkit_web_view_evaluate_javascript(view, "0", -1, nullptr, nullptr, nullptr,
                                            on_page_caught_up, nullptr);
    }
}

// A page's promise, waiting for its envelope. Owned by whoever answers it, exactly once, on the
// event-loop thread. It does not outlive its view: once the view is gone the answer is dropped
// (the page that asked is gone with it).
class PendingReply {
  public:
    // The answer's value is made in the context the message came in, held until then: the
    // engine lets go of that context once it has been idle a while.
    PendingReply(WebKitScriptMessageReply* reply, WebKitWebView* view, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {
        g_weak_ref_init(&view_, view);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        require_main_thread("webkit_script_message_reply_unref");
        g_weak_ref_clear(&view_);
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
    }

    // The envelope goes as JSON text, which the bridge parses: an object handed over as a
    // value would lose its key order on the way into the page.
    void answer(const Reply& reply) {
        GObject* view = static_cast<GObject*>(g_weak_ref_get(&view_));
        if (view == nullptr) {
            return;
        }
        const std::string envelope = json_text(reply_envelope(reply));
        JSCValue* value = jsc_value_new_string(context_, envelope.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
        recheck_pointer_after_page(WEBKIT_WEB_VIEW(view));
        g_object_unref(view);
        trace_startup("first-command-answered");
    }

  private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    GWeakRef view_;
};

struct QueuedRequest {
    std::string label;
    PageMessage message;
    std::unique_ptr<PendingReply> reply;
};

struct Channel {
    const Dispatcher* dispatcher = nullptr;
    ArrivalQueue<QueuedRequest> requests;
};

Channel& channel() {
    require_main_thread("the pages' command channel");
    // Never destroyed (the exit-lifetime rule in platform/platform.cpp).
    static Channel& instance = *new Channel;
    return instance;
}

// Answers and releases the reply on the event-loop thread, whichever thread the answer comes
// from. Once the loop is gone the reply is left alone: it may not be released elsewhere.
void answer_on_main(PendingReply* pending, Reply reply) {
    if (on_main_thread()) {
        pending->answer(reply);
        delete pending;
        return;
    }
    post_to_main([pending, reply = std::move(reply)] {
        pending->answer(reply);
        delete pending;
    });
}

Reply refusal(std::string_view operation, const std::string& label) {
    return Reply::error_text(std::string(operation) + " not allowed on window `" + label + "`");
}

// Starts a move with the pointer where it is now: the page asks on a button press. A request
// that arrives after the button went up (it waited in the queue) starts nothing, or the window
// would follow the pointer until the next click.
void begin_window_drag(HostWindow& window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window.window));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    GdkModifierType state{};
    gdk_device_get_state(pointer, gdk_get_default_root_window(), nullptr, &state);
    if ((state & GDK_BUTTON1_MASK) == 0) {
        return;
    }
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window.window, GDK_BUTTON_PRIMARY, x, y,
                               gtk_get_current_event_time());
}

Reply handle_window_request(const std::string& label, PageMessageKind kind) {
    HostWindow* window = find_window(label);
    if (window == nullptr) {
        return Reply::error_text("window not found: " + label);
    }
    if (kind == PageMessageKind::drag) {
        if (!host_window_may(label, PageOperation::start_dragging)) {
            return refusal("start_dragging", label);
        }
        begin_window_drag(*window);
        return Reply::success();
    }
    if (!host_window_may(label, PageOperation::close_window)) {
        return refusal("close", label);
    }
    // After the answer has gone out: the view must not die inside its own message handler.
    post_to_main([label] { close_host_window(label); });
    return Reply::success();
}

void handle_request(QueuedRequest request) {
    switch (request.message.kind) {
        case PageMessageKind::invoke: {
            Request call;
            call.command = std::move(request.message.command);
            call.window = request.label;
            call.args = std::move(request.message.args);
            const std::string name = call.command;
            // The dispatcher answers a known command exactly once, maybe from a worker.
            PendingReply* pending = request.reply.release();
            const bool handled = invoke_handler(
                *channel().dispatcher, std::move(call),
                [pending](Reply reply) { answer_on_main(pending, std::move(reply)); });
            if (!handled) {
                answer_on_main(pending, Reply::error_text(command_not_found_text(name)));
            }
            return;
        }
        case PageMessageKind::emit: {
            Platform* platform = current_platform();
            PlatformResult sent = std::unexpected(std::string("no desktop"));
            if (platform != nullptr && platform->emit) {
                sent = platform->emit(request.message.event, request.message.payload);
            }
            request.reply->answer(sent ? Reply::success() : Reply::error_text(sent.error()));
            return;
        }
        case PageMessageKind::drag:
        case PageMessageKind::close:
            request.reply->answer(handle_window_request(request.label, request.message.kind));
            return;
    }
}

// The view of the window with this label, also while the window is closing.
WebKitWebView* view_of(const std::string& label) {
    const auto found = host().windows.find(label);
    return found != host().windows.end() ? found->second->view : nullptr;
}

// Handled from the loop, never inside the engine's signal: a command may run a dialog's own
// loop or take a while, and the view that asked may be destroyed meanwhile.
void handle_from_loop(QueuedRequest request) {
    auto shared = std::make_shared<QueuedRequest>(std::move(request));
    post_to_main([shared] { handle_request(std::move(*shared)); });
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
    const std::string label = static_cast<const char*>(data);
    auto pending =
        std::make_unique<PendingReply>(reply, view_of(label), jsc_value_get_context(value));
    char* text = jsc_value_to_json(value, 0);
    auto message = parse_page_message(text != nullptr ? text : "");
    g_free(text);
    if (!message) {
        pending->answer(Reply::error_text(message.error()));
        return TRUE;
    }
    QueuedRequest request{label, std::move(*message), std::move(pending)};
    if (auto now = channel().requests.arrive(std::move(request))) {
        handle_from_loop(std::move(*now));
    }
    return TRUE;
}

}  // namespace

void connect_command_channel(WebKitUserContentManager* manager, const std::string& label) {
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName,
                                                                           nullptr);
    const std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
    g_signal_connect_data(
        manager, signal.c_str(), G_CALLBACK(on_script_message), g_strdup(label.c_str()),
        [](gpointer data, GClosure*) { g_free(data); }, GConnectFlags{});
}

void deliver_event_to_views(std::string_view name, const nlohmann::ordered_json& payload) {
    const std::string script = event_delivery_script(name, payload);
    for (const auto& [label, window] : host().windows) {
        if (!window->closing && window->view != nullptr) {
            webkit_web_view_evaluate_javascript(window->view, script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        }
    }
}

void open_command_channel(const Dispatcher& dispatcher) {
    channel().dispatcher = &dispatcher;
    channel().requests.open();
    // Answered from the loop, not from inside the caller.
    post_to_main([] {
        while (auto next = channel().requests.next_waiting()) {
            handle_request(std::move(*next));
        }
    });
}

}  // namespace tekamo
