#pragma once
// Which input method GTK is about to use, and whether it must be kept from the X input method:
// with no XIM server on the display, the web engine's windows stop redrawing once a text field
// has the keyboard.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tekamo {

inline constexpr std::string_view kSimpleInputContext = "gtk-im-context-simple";

// One context of GTK's input-method module cache: its id and the locales it is the default for
// ("ko:ja:th:zh", "*" for any).
struct InputModule {
    std::string id;
    std::string default_locales;
};

// The contexts listed in the text of GTK's module cache, in file order.
std::vector<InputModule> parse_input_module_cache(std::string_view text);

// GTK's choice for a new text field: the first entry of GTK_IM_MODULE (a colon-separated list)
// that is built in or installed, else the installed context whose default locales match the
// character-type locale best (a later one wins a tie), else the simple context.
std::string gtk_input_module(std::optional<std::string_view> gtk_im_module,
                             std::string_view ctype_locale, std::span<const InputModule> modules);

// The XIM server that XMODIFIERS names ("@im=NAME"); none when unset, empty or "none".
std::optional<std::string> named_xim_server(std::optional<std::string_view> xmodifiers);

// Why GTK must fall back to the simple context: it would use XIM and no server serves it
// (`server_present`: the server that XMODIFIERS names owns its selection on the display).
// Nothing when GTK's choice can stay.
std::optional<std::string> xim_fallback_reason(std::string_view chosen_module,
                                               std::optional<std::string_view> xmodifiers,
                                               bool server_present);

}  // namespace tekamo
