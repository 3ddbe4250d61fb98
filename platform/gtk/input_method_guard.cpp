/*
 * Works out which input module GTK would pick from the environment, the locale and the module
 * cache file. If that is XIM and a server is named, it asks the X display whether the server is
 * there. When there is a reason to fall back, it overwrites GTK_IM_MODULE in this process's own
 * environment, so it has to run before GTK reads that variable.
 */
#include "platform/gtk/input_method_guard.h"

#include <X11/Xlib.h>
#include <glib.h>

#include <clocale>
#include <cstdlib>

#include "platform/input_method.h"

namespace tekamo {

namespace {

// An unset variable gives nullopt, a set but empty one an empty view. The view points into the
// environment itself, so it must not be used after that variable changes.
std::optional<std::string_view> environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string_view>(value) : std::nullopt;
}

std::vector<InputModule> installed_input_modules() {
    const char* file = std::getenv("GTK_IM_MODULE_FILE");
    gchar* text = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(file != nullptr && *file != '\0' ? file : TEKAMO_GTK_IM_MODULE_CACHE,
                             &text, &length, nullptr)) {
        // A cache that cannot be read counts as one without modules, not as an error.
        return {};
    }
    std::vector<InputModule> modules = parse_input_module_cache(std::string_view(text, length));
    g_free(text);
    return modules;
}

// An XIM server owns the selection "@server=NAME" on the display GTK will open.
bool xim_server_on_display(const std::string& name) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return false;
    }
    const std::string selection = "@server=" + name;
    // True looks the atom up without creating it: a name that no client has interned gives None,
    // and then nobody can own the selection.
    const Atom atom = XInternAtom(display, selection.c_str(), True);
    const bool owned = atom != None && XGetSelectionOwner(display, atom) != None;
    XCloseDisplay(display);
    return owned;
}

}  // namespace

std::optional<std::string> avoid_absent_xim_server() {
    // gtk_init sets the same locale; GTK ranks its modules by its character type.
    std::setlocale(LC_ALL, "");
    const char* ctype = std::setlocale(LC_CTYPE, nullptr);
    const std::vector<InputModule> modules = installed_input_modules();
    const std::string chosen =
        gtk_input_module(environment("GTK_IM_MODULE"), ctype != nullptr ? ctype : "", modules);
    const auto xmodifiers = environment("XMODIFIERS");
    const auto server = named_xim_server(xmodifiers);
    // The display is opened only when XIM was chosen and a server is named.
    const bool present = chosen == "xim" && server && xim_server_on_display(*server);
    auto reason = xim_fallback_reason(chosen, xmodifiers, present);
    if (reason) {
        g_setenv("GTK_IM_MODULE", std::string(kSimpleInputContext).c_str(), TRUE);
    }
    return reason;
}

}  // namespace tekamo
