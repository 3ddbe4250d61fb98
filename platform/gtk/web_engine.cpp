/*
 * Loads the web engine's library at run time and defines, under their own names, the engine
 * functions the program calls. Each definition checks that it runs on the main thread, looks the
 * real function up at its first call and passes the arguments on. The lookup goes through
 * load_web_engine, which opens the library once and keeps the handle or the error in one shared
 * EngineLoad. A caller can run load_web_engine early and handle a failure itself; when the failure
 * first shows inside a forwarded call, the process ends.
 */
#include "platform/gtk/web_engine.h"

#include <dlfcn.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/gtk/main_thread.h"

namespace tekamo {

namespace {

// Lives as long as the process, because the function pointers cached by the forwarding functions
// point into the library behind handle. error has meaning only while handle is null.
struct EngineLoad {
    std::once_flag done;
    void* handle = nullptr;
    std::string error;
};

EngineLoad& engine_load() {
    // Never destroyed (the exit-lifetime rule in platform/platform.cpp).
    static EngineLoad& load = *new EngineLoad;
    // The static reference is set up once, on first use, so this works even when called during
    // static initialisation.
    return load;
}

// A program whose engine is missing or lacks a function cannot show a page at all. The call
// may come from inside the toolkit's C code, which no exception may cross.
[[noreturn]] void engine_unusable(const std::string& text) {
    // _Exit runs no destructors or exit handlers and need not flush streams, hence the explicit
    // flush before it.
    std::fprintf(stderr, "tekamo: the web engine cannot be used: %s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

// Loads the engine when nobody has yet, so no call order is forced on callers. It never returns
// null: a missing library or a missing function ends the process here, and callers need no check.
void* engine_symbol(const char* name) {
    if (auto loaded = load_web_engine(); !loaded) {
        engine_unusable(loaded.error());
    }
    // Searching by handle looks in the library and the libraries it depends on, not in the
    // program. So it finds the engine's own function and not the forwarding one of the same name
    // below, which would call itself without end.
    void* symbol = ::dlsym(engine_load().handle, name);
    if (symbol == nullptr) {
        engine_unusable(std::string(kWebEngineLibrary) + " has no " + name);
    }
    return symbol;
}

// Function must be the exact pointer type of the named symbol, since nothing checks the cast. The
// macro below takes it from the header's declaration, which keeps type and name together.
template <typename Function>
Function engine_function(const char* name) {
    return reinterpret_cast<Function>(engine_symbol(name));
}

}  // namespace

std::expected<void, std::string> load_web_engine() {
    EngineLoad& load = engine_load();
    // Callers on other threads wait here until the first attempt is over, so they see a finished
    // handle or error. A failed attempt counts as done: later calls return the same error and do
    // not try again.
    std::call_once(load.done, [&load] {
        // Its own namespace: the engine's symbols never stand in for anyone else's. Bound
        // lazily, as the program's loader bound it when the program was linked against it.
        load.handle = ::dlopen(kWebEngineLibrary, RTLD_LAZY | RTLD_LOCAL);
        if (load.handle == nullptr) {
            // dlerror gives the text of the latest failure and clears it, so it is read once,
            // right away, and copied.
            const char* text = ::dlerror();
            load.error =
                text != nullptr ? text : std::string(kWebEngineLibrary) + " cannot be loaded";
        }
    });
    if (load.handle == nullptr) {
        return std::unexpected(load.error);
    }
    return {};
}

}  // namespace tekamo

// --- The engine's functions the program calls, each passed on to the loaded library ----------
//
// Declared by the engine's headers; defined here so the program's loader never needs the
// library. A function missing here is a link error, never a silent fallback.

#define TEKAMO_ENGINE_CALL(name, ...)                                           \
    tekamo::require_main_thread(#name);                                         \
    static const auto real = tekamo::engine_function<decltype(&::name)>(#name); \
    return real(__VA_ARGS__)

extern "C" {

// The macro WEBKIT_TYPE_WEB_VIEW expands to this call, so merely naming the type can load the
// engine and needs the main thread. The same holds for the other type functions here.
GType webkit_web_view_get_type() {
    // The cached pointer is a static inside each function, so every function is looked up once and
    // later calls cost the thread check and an indirect call. The thread check comes first and
    // runs on every call, also after the lookup.
    TEKAMO_ENGINE_CALL(webkit_web_view_get_type);
}

GType webkit_navigation_policy_decision_get_type() {
    TEKAMO_ENGINE_CALL(webkit_navigation_policy_decision_get_type);
}

GType webkit_website_data_manager_get_type() {
    TEKAMO_ENGINE_CALL(webkit_website_data_manager_get_type);
}

// This function belongs to the engine's JavaScript library, yet it is looked up through the same
// handle, which also covers the libraries the engine depends on.
GType jsc_context_get_type() {
    TEKAMO_ENGINE_CALL(jsc_context_get_type);
}

// Web context and settings.

WebKitWebContext* webkit_web_context_new() {
    // With no arguments after the name, the macro's argument list is empty and the call becomes
    // real().
    TEKAMO_ENGINE_CALL(webkit_web_context_new);
}

// To forward another engine function, repeat its header declaration and give the macro the same
// name and the parameters in the same order. A wrong number of arguments does not compile, but two
// swapped ones of the same type would.
WebKitWebContext* webkit_web_context_new_with_website_data_manager(
    WebKitWebsiteDataManager* manager) {
    TEKAMO_ENGINE_CALL(webkit_web_context_new_with_website_data_manager, manager);
}

void webkit_web_context_set_cache_model(WebKitWebContext* context, WebKitCacheModel model) {
    TEKAMO_ENGINE_CALL(webkit_web_context_set_cache_model, context, model);
}

// The engine keeps callback and user_data for later requests, so what user_data points to must
// outlive this call, until destroy is run on it.
void webkit_web_context_register_uri_scheme(WebKitWebContext* context, const gchar* scheme,
                                            WebKitURISchemeRequestCallback callback,
                                            gpointer user_data, GDestroyNotify destroy) {
    TEKAMO_ENGINE_CALL(webkit_web_context_register_uri_scheme, context, scheme, callback, user_data,
                       destroy);
}

// The manager belongs to the context: the caller must not unref it.
WebKitSecurityManager* webkit_web_context_get_security_manager(WebKitWebContext* context) {
    TEKAMO_ENGINE_CALL(webkit_web_context_get_security_manager, context);
}

void webkit_security_manager_register_uri_scheme_as_secure(WebKitSecurityManager* manager,
                                                           const gchar* scheme) {
    TEKAMO_ENGINE_CALL(webkit_security_manager_register_uri_scheme_as_secure, manager, scheme);
}

void webkit_security_manager_register_uri_scheme_as_cors_enabled(WebKitSecurityManager* manager,
                                                                 const gchar* scheme) {
    TEKAMO_ENGINE_CALL(webkit_security_manager_register_uri_scheme_as_cors_enabled, manager,
                       scheme);
}

WebKitSettings* webkit_settings_new() {
    TEKAMO_ENGINE_CALL(webkit_settings_new);
}

// Settings take a gboolean, which is an int, and it is passed on unchanged.
void webkit_settings_set_enable_developer_extras(WebKitSettings* settings, gboolean enabled) {
    TEKAMO_ENGINE_CALL(webkit_settings_set_enable_developer_extras, settings, enabled);
}

void webkit_settings_set_javascript_can_open_windows_automatically(WebKitSettings* settings,
                                                                   gboolean enabled) {
    TEKAMO_ENGINE_CALL(webkit_settings_set_javascript_can_open_windows_automatically, settings,
                       enabled);
}

void webkit_settings_set_javascript_can_access_clipboard(WebKitSettings* settings,
                                                         gboolean enabled) {
    TEKAMO_ENGINE_CALL(webkit_settings_set_javascript_can_access_clipboard, settings, enabled);
}

void webkit_settings_set_hardware_acceleration_policy(WebKitSettings* settings,
                                                      WebKitHardwareAccelerationPolicy policy) {
    TEKAMO_ENGINE_CALL(webkit_settings_set_hardware_acceleration_policy, settings, policy);
}

// Scheme requests.

const gchar* webkit_uri_scheme_request_get_uri(WebKitURISchemeRequest* request) {
    TEKAMO_ENGINE_CALL(webkit_uri_scheme_request_get_uri, request);
}

// Answers the request. The body, status, headers and content type must be in the response by then.
void webkit_uri_scheme_request_finish_with_response(WebKitURISchemeRequest* request,
                                                    WebKitURISchemeResponse* response) {
    TEKAMO_ENGINE_CALL(webkit_uri_scheme_request_finish_with_response, request, response);
}

WebKitURISchemeResponse* webkit_uri_scheme_response_new(GInputStream* stream, gint64 length) {
    TEKAMO_ENGINE_CALL(webkit_uri_scheme_response_new, stream, length);
}

void webkit_uri_scheme_response_set_status(WebKitURISchemeResponse* response, guint status_code,
                                           const gchar* reason_phrase) {
    TEKAMO_ENGINE_CALL(webkit_uri_scheme_response_set_status, response, status_code, reason_phrase);
}

// The response takes over the caller's reference to the headers, so the caller must not unref them
// afterwards.
void webkit_uri_scheme_response_set_http_headers(WebKitURISchemeResponse* response,
                                                 SoupMessageHeaders* headers) {
    TEKAMO_ENGINE_CALL(webkit_uri_scheme_response_set_http_headers, response, headers);
}

void webkit_uri_scheme_response_set_content_type(WebKitURISchemeResponse* response,
                                                 const gchar* content_type) {
    TEKAMO_ENGINE_CALL(webkit_uri_scheme_response_set_content_type, response, content_type);
}

// Comes from libsoup. Looking it up through the engine's handle means the headers are made by the
// same libsoup that the engine reads them with; another major version in the process would have a
// different layout.
SoupMessageHeaders* soup_message_headers_new(SoupMessageHeadersType type) {
    TEKAMO_ENGINE_CALL(soup_message_headers_new, type);
}

void soup_message_headers_append(SoupMessageHeaders* headers, const char* name, const char* value) {
    TEKAMO_ENGINE_CALL(soup_message_headers_append, headers, name, value);
}

// Views, their scripts and their navigation.

void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
    // on_web_process_terminated in page_restart.cpp also comes through here when it loads a page
    // again.
    TEKAMO_ENGINE_CALL(webkit_web_view_load_uri, view, uri);
}

void webkit_web_view_set_background_color(WebKitWebView* view, const GdkRGBA* rgba) {
    TEKAMO_ENGINE_CALL(webkit_web_view_set_background_color, view, rgba);
}

// Returns before the script has run. The outcome reaches callback later from the main loop, so
// user_data must stay valid until then.
void webkit_web_view_evaluate_javascript(WebKitWebView* view, const char* script, gssize length,
                                         const char* world_name, const char* source_uri,
                                         GCancellable* cancellable, GAsyncReadyCallback callback,
                                         gpointer user_data) {
    TEKAMO_ENGINE_CALL(webkit_web_view_evaluate_javascript, view, script, length, world_name,
                       source_uri, cancellable, callback, user_data);
}

// Belongs inside the callback of the call above, with the result it was given. On failure it
// returns null and fills error; otherwise the caller owns the value.
JSCValue* webkit_web_view_evaluate_javascript_finish(WebKitWebView* view, GAsyncResult* result,
                                                     GError** error) {
    TEKAMO_ENGINE_CALL(webkit_web_view_evaluate_javascript_finish, view, result, error);
}

WebKitUserContentManager* webkit_user_content_manager_new() {
    TEKAMO_ENGINE_CALL(webkit_user_content_manager_new);
}

// The manager keeps its own reference to the script, so the caller still has to give back the one
// from webkit_user_script_new.
void webkit_user_content_manager_add_script(WebKitUserContentManager* manager,
                                            WebKitUserScript* script) {
    TEKAMO_ENGINE_CALL(webkit_user_content_manager_add_script, manager, script);
}

// Returns false when a handler of that name is already registered in that script world, so the
// result is worth checking.
gboolean webkit_user_content_manager_register_script_message_handler_with_reply(
    WebKitUserContentManager* manager, const char* name, const char* world_name) {
    TEKAMO_ENGINE_CALL(webkit_user_content_manager_register_script_message_handler_with_reply,
                       manager, name, world_name);
}

// Both lists end with a null pointer, and a null list sets no restriction.
WebKitUserScript* webkit_user_script_new(const gchar* source,
                                         WebKitUserContentInjectedFrames injected_frames,
                                         WebKitUserScriptInjectionTime injection_time,
                                         const gchar* const* allow_list,
                                         const gchar* const* block_list) {
    TEKAMO_ENGINE_CALL(webkit_user_script_new, source, injected_frames, injection_time, allow_list,
                       block_list);
}

void webkit_user_script_unref(WebKitUserScript* script) {
    TEKAMO_ENGINE_CALL(webkit_user_script_unref, script);
}

// A handler that answers after it has returned must hold a reference like this one, or the reply
// may be gone by then. Each needs its own unref.
WebKitScriptMessageReply* webkit_script_message_reply_ref(WebKitScriptMessageReply* reply) {
    TEKAMO_ENGINE_CALL(webkit_script_message_reply_ref, reply);
}

void webkit_script_message_reply_unref(WebKitScriptMessageReply* reply) {
    TEKAMO_ENGINE_CALL(webkit_script_message_reply_unref, reply);
}

void webkit_script_message_reply_return_value(WebKitScriptMessageReply* reply,
                                              JSCValue* reply_value) {
    TEKAMO_ENGINE_CALL(webkit_script_message_reply_return_value, reply, reply_value);
}

// As with replies, a dialog to be answered after the signal handler returns needs a reference held
// until it is closed.
WebKitScriptDialog* webkit_script_dialog_ref(WebKitScriptDialog* dialog) {
    TEKAMO_ENGINE_CALL(webkit_script_dialog_ref, dialog);
}

void webkit_script_dialog_unref(WebKitScriptDialog* dialog) {
    TEKAMO_ENGINE_CALL(webkit_script_dialog_unref, dialog);
}

WebKitScriptDialogType webkit_script_dialog_get_dialog_type(WebKitScriptDialog* dialog) {
    TEKAMO_ENGINE_CALL(webkit_script_dialog_get_dialog_type, dialog);
}

// The text belongs to the dialog; copy it if it is needed after the dialog is released.
const gchar* webkit_script_dialog_get_message(WebKitScriptDialog* dialog) {
    TEKAMO_ENGINE_CALL(webkit_script_dialog_get_message, dialog);
}

// Meant for dialogs that ask for a yes or no, so check the dialog type first.
void webkit_script_dialog_confirm_set_confirmed(WebKitScriptDialog* dialog, gboolean confirmed) {
    TEKAMO_ENGINE_CALL(webkit_script_dialog_confirm_set_confirmed, dialog, confirmed);
}

void webkit_script_dialog_close(WebKitScriptDialog* dialog) {
    TEKAMO_ENGINE_CALL(webkit_script_dialog_close, dialog);
}

// The action belongs to the decision and must not be used after it is gone. The same goes down the
// chain: the request belongs to the action, and the URI text to the request.
WebKitNavigationAction* webkit_navigation_policy_decision_get_navigation_action(
    WebKitNavigationPolicyDecision* decision) {
    TEKAMO_ENGINE_CALL(webkit_navigation_policy_decision_get_navigation_action, decision);
}

WebKitNavigationType webkit_navigation_action_get_navigation_type(
    WebKitNavigationAction* navigation) {
    TEKAMO_ENGINE_CALL(webkit_navigation_action_get_navigation_type, navigation);
}

// 0 means the navigation did not come from a mouse button.
guint webkit_navigation_action_get_mouse_button(WebKitNavigationAction* navigation) {
    TEKAMO_ENGINE_CALL(webkit_navigation_action_get_mouse_button, navigation);
}

guint webkit_navigation_action_get_modifiers(WebKitNavigationAction* navigation) {
    TEKAMO_ENGINE_CALL(webkit_navigation_action_get_modifiers, navigation);
}

WebKitURIRequest* webkit_navigation_action_get_request(WebKitNavigationAction* navigation) {
    TEKAMO_ENGINE_CALL(webkit_navigation_action_get_request, navigation);
}

const gchar* webkit_uri_request_get_uri(WebKitURIRequest* request) {
    TEKAMO_ENGINE_CALL(webkit_uri_request_get_uri, request);
}

void webkit_policy_decision_ignore(WebKitPolicyDecision* decision) {
    TEKAMO_ENGINE_CALL(webkit_policy_decision_ignore, decision);
}

// The page's input method (platform/gtk/page_input_method.cpp).

GType webkit_input_method_context_get_type() {
    // A class derived from the engine's input method context asks for this type when it is
    // registered, so the registration already needs the engine loaded.
    TEKAMO_ENGINE_CALL(webkit_input_method_context_get_type);
}

// Replaces the view's current context, which is where an input method like the one described in
// page_input_method.h is put in place.
void webkit_web_view_set_input_method_context(WebKitWebView* view,
                                              WebKitInputMethodContext* context) {
    TEKAMO_ENGINE_CALL(webkit_web_view_set_input_method_context, view, context);
}

WebKitInputMethodUnderline* webkit_input_method_underline_new(guint start_offset,
                                                              guint end_offset) {
    TEKAMO_ENGINE_CALL(webkit_input_method_underline_new, start_offset, end_offset);
}

WebKitInputPurpose webkit_input_method_context_get_input_purpose(
    WebKitInputMethodContext* context) {
    TEKAMO_ENGINE_CALL(webkit_input_method_context_get_input_purpose, context);
}

WebKitInputHints webkit_input_method_context_get_input_hints(WebKitInputMethodContext* context) {
    TEKAMO_ENGINE_CALL(webkit_input_method_context_get_input_hints, context);
}

// Values handed between the pages and the program.

JSCContext* jsc_context_new() {
    TEKAMO_ENGINE_CALL(jsc_context_new);
}

// The context is borrowed from the value; a caller that keeps it must take a reference.
JSCContext* jsc_value_get_context(JSCValue* value) {
    TEKAMO_ENGINE_CALL(jsc_value_get_context, value);
}

JSCValue* jsc_value_new_string(JSCContext* context, const char* string) {
    TEKAMO_ENGINE_CALL(jsc_value_new_string, context, string);
}

// The text is newly allocated, and the caller frees it with g_free. An indent of 0 gives it
// without line breaks.
char* jsc_value_to_json(JSCValue* value, guint indent) {
    TEKAMO_ENGINE_CALL(jsc_value_to_json, value, indent);
}

// JSON has no form for undefined, so this test tells such a value from one that jsc_value_to_json
// can write out.
gboolean jsc_value_is_undefined(JSCValue* value) {
    TEKAMO_ENGINE_CALL(jsc_value_is_undefined, value);
}

}  // extern "C"
