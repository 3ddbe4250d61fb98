/*
 * Works out which input module GTK would load and whether choosing the X input method would leave
 * the user without a server. parse_input_module_cache turns the cache text into modules,
 * gtk_input_module picks one from the environment's list or else by locale, and
 * xim_fallback_reason judges that choice against XMODIFIERS. The functions work on their arguments
 * alone, so the caller supplies the environment values, the cache text and whether the server is
 * present.
 */
#include "platform/input_method.h"

#include <algorithm>
#include <cctype>

namespace tekamo {

namespace {

constexpr std::string_view kXim = "xim";

// The double-quoted fields of one cache line, in order.
std::vector<std::string> quoted_fields(std::string_view line) {
    std::vector<std::string> fields;
    while (true) {
        const auto open = line.find('"');
        if (open == std::string_view::npos) {
            return fields;
        }
        const auto close = line.find('"', open + 1);
        // An opening quote without a partner ends the scan, and the fields found so far are kept.
        if (close == std::string_view::npos) {
            return fields;
        }
        fields.emplace_back(line.substr(open + 1, close - open - 1));
        line.remove_prefix(close + 1);
    }
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // The size test comes first because std::equal reads as many characters from b as a has. The
    // casts matter since std::tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// GTK's ranking of one default locale against the stripped locale: any, same language and
// territory, same language.
int locale_match(std::string_view locale, std::string_view against) {
    if (against == "*") {
        return 1;
    }
    if (equal_ignoring_case(locale, against)) {
        return 4;
    }
    if (locale.size() >= 2 && against.size() >= 2 &&
        equal_ignoring_case(locale.substr(0, 2), against.substr(0, 2))) {
        return against.size() == 2 ? 3 : 2;
    }
    return 0;
}

// Takes the first entry off a colon-separated list and advances the caller's view: "a:b" returns
// "a" and leaves "b". Without a colon the view becomes empty, which ends the callers' loops.
std::string_view next_entry(std::string_view& list) {
    const auto colon = list.find(':');
    const std::string_view entry = list.substr(0, colon);
    list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
    return entry;
}

}  // namespace

std::vector<InputModule> parse_input_module_cache(std::string_view text) {
    std::vector<InputModule> modules;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // A last line without a newline is still parsed, after which the empty view ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // A context line: id, name, translation domain, its folder, default locales. The line
        // naming the module's file has one field only.
        std::vector<std::string> fields = quoted_fields(line);
        if (!line.starts_with('#') && fields.size() == 5) {
            modules.push_back(InputModule{std::move(fields[0]), std::move(fields[4])});
        }
    }
    return modules;
}

std::string gtk_input_module(std::optional<std::string_view> gtk_im_module,
                             std::string_view ctype_locale, std::span<const InputModule> modules) {
    const auto installed = [&](std::string_view id) {
        return std::any_of(modules.begin(), modules.end(),
                           [&](const InputModule& module) { return module.id == id; });
    };
    // The first usable entry wins and unknown ones are passed over. An unset variable, an empty
    // one and one naming nothing usable all fall through to the locale.
    for (std::string_view list = gtk_im_module.value_or(""); !list.empty();) {
        const std::string_view entry = next_entry(list);
        if (entry == kSimpleInputContext || entry == "gtk-im-context-none" || installed(entry)) {
            return std::string(entry);
        }
    }
    // Drops the encoding and modifier, so ko_KR.UTF-8 is compared as ko_KR.
    const std::string_view locale = ctype_locale.substr(0, ctype_locale.find_first_of(".@"));
    std::string chosen(kSimpleInputContext);
    int best = 0;
    for (const InputModule& module : modules) {
        for (std::string_view list = module.default_locales; !list.empty();) {
            const int match = locale_match(locale, next_entry(list));
            // With >= a later module wins a tie. The test for more than 0 is needed because best
            // starts at 0, and a module that does not match would otherwise be chosen.
            if (match > 0 && match >= best) {
                chosen = module.id;
                best = match;
            }
        }
    }
    return chosen;
}

std::optional<std::string> named_xim_server(std::optional<std::string_view> xmodifiers) {
    if (!xmodifiers) {
        return std::nullopt;
    }
    const auto at = xmodifiers->find("@im=");
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view name = xmodifiers->substr(at + 4);
    // Cuts at the next modifier: "@im=abc@x=y" gives "abc". An empty name or "none" counts as no
    // server.
    name = name.substr(0, name.find('@'));
    if (name.empty() || name == "none") {
        return std::nullopt;
    }
    return std::string(name);
}

// Returns text only when there is a reason to fall back; nullopt covers both another module and an
// X input method whose named server is present. server_present matters only once XMODIFIERS names
// a server.
std::optional<std::string> xim_fallback_reason(std::string_view chosen_module,
                                               std::optional<std::string_view> xmodifiers,
                                               bool server_present) {
    if (chosen_module != kXim) {
        return std::nullopt;
    }
    const auto server = named_xim_server(xmodifiers);
    if (!server) {
        return "GTK would use the X input method, but XMODIFIERS names no input-method server";
    }
    if (!server_present) {
        return "GTK would use the X input method, but the input-method server \"" + *server +
               "\" is not running on this display";
    }
    return std::nullopt;
}

}  // namespace tekamo
