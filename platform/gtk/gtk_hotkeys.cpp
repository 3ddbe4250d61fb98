// Global hotkeys: passive key grabs on the X root window, delivered on the event-loop thread.
// A press is matched by its key code and modifiers, never by the symbol the key produces: with
// Shift held the "q" key produces "Q", and a match by symbol would grab Ctrl+Shift+Q away from
// every other program while never firing itself.
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/gtk/main_thread.h"
#include "platform/gtk/session_services.h"

namespace tekamo {

namespace {

struct KeyCombination {
    KeyCode keycode = 0;
    unsigned int modifiers = 0;
};

struct HeldHotkey {
    KeyCombination keys;
    std::function<void()> handler;
};

// The modifiers a hotkey may name; the others (Caps Lock, Num Lock, Scroll Lock) are ignored.
constexpr unsigned int kNamedModifiers = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;

// By accelerator.
std::map<std::string, std::unique_ptr<HeldHotkey>>& held() {
    require_main_thread("the global hotkeys");
    static auto& hotkeys = *new std::map<std::string, std::unique_ptr<HeldHotkey>>;
    return hotkeys;
}

Display* x_display() {
    GdkDisplay* display = gdk_display_get_default();
    return display != nullptr && GDK_IS_X11_DISPLAY(display) ? gdk_x11_display_get_xdisplay(display)
                                                             : nullptr;
}

// The modifier bit that a lock key sets on this keyboard (0 when it sets none).
unsigned int modifier_of_key(Display* display, KeySym key) {
    const KeyCode code = XKeysymToKeycode(display, key);
    XModifierKeymap* map = XGetModifierMapping(display);
    unsigned int mask = 0;
    for (int modifier = 0; code != 0 && modifier < 8 && mask == 0; ++modifier) {
        for (int i = 0; i < map->max_keypermod; ++i) {
            if (map->modifiermap[modifier * map->max_keypermod + i] == code) {
                mask = 1U << modifier;
            }
        }
    }
    XFreeModifiermap(map);
    return mask;
}

// Every combination of the lock modifiers: the grab must hold whichever locks are on.
std::vector<unsigned int> lock_variants(Display* display) {
    const unsigned int locks[] = {LockMask, modifier_of_key(display, XK_Num_Lock),
                                  modifier_of_key(display, XK_Scroll_Lock)};
    std::vector<unsigned int> variants{0};
    for (const unsigned int lock : locks) {
        if (lock == 0 || (lock & kNamedModifiers) != 0) {
            continue;
        }
        const std::size_t count = variants.size();
        for (std::size_t i = 0; i < count; ++i) {
            variants.push_back(variants[i] | lock);
        }
    }
    return variants;
}

// "Ctrl+Shift+Q" -> the "q" key with Control and Shift; nothing for a name it does not know or
// a key this keyboard lacks.
std::optional<KeyCombination> combination_of(Display* display, const std::string& accelerator) {
    KeyCombination combination;
    std::string_view rest = accelerator;
    for (auto plus = rest.find('+'); plus != std::string_view::npos; plus = rest.find('+')) {
        const std::string_view modifier = rest.substr(0, plus);
        if (modifier == "Ctrl") {
            combination.modifiers |= ControlMask;
        } else if (modifier == "Alt") {
            combination.modifiers |= Mod1Mask;
        } else if (modifier == "Shift") {
            combination.modifiers |= ShiftMask;
        } else if (modifier == "Super") {
            combination.modifiers |= Mod4Mask;
        } else {
            return std::nullopt;
        }
        rest.remove_prefix(plus + 1);
    }
    if (rest.size() != 1 || std::isalnum(static_cast<unsigned char>(rest[0])) == 0) {
        return std::nullopt;
    }
    const char name[] = {static_cast<char>(std::tolower(static_cast<unsigned char>(rest[0]))),
                         '\0'};
    const KeySym symbol = XStringToKeysym(name);
    combination.keycode = symbol != NoSymbol ? XKeysymToKeycode(display, symbol) : 0;
    if (combination.keycode == 0) {
        return std::nullopt;
    }
    return combination;
}

// The press started an X keyboard grab that lasts until the keys are released, and GTK counts
// no window as focused while it lasts: a window brought up by the hotkey would only get the
// keyboard when the user lets go. Ending the grab at once lets it have the keyboard now.
void end_key_grab(Display* display, Time pressed_at) {
    XUngrabKeyboard(display, pressed_at);
}

GdkFilterReturn on_root_event(GdkXEvent* native, GdkEvent*, gpointer) {
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress) {
        return GDK_FILTER_CONTINUE;
    }
    Display* display = event->xkey.display;
    const unsigned int pressed = event->xkey.state & kNamedModifiers;
    for (const auto& [accelerator, hotkey] : held()) {
        if (hotkey->keys.keycode == event->xkey.keycode && hotkey->keys.modifiers == pressed) {
            end_key_grab(display, event->xkey.time);
            // The handler may re-register hotkeys; it runs on a copy.
            const std::function<void()> handler = hotkey->handler;
            if (handler) {
                handler();
            }
            return GDK_FILTER_REMOVE;
        }
    }
    return GDK_FILTER_CONTINUE;
}

void ungrab(Display* display, const KeyCombination& keys) {
    const Window root = DefaultRootWindow(display);
    for (const unsigned int locks : lock_variants(display)) {
        XUngrabKey(display, keys.keycode, keys.modifiers | locks, root);
    }
}

// False when the X server refused a grab: another client holds the combination.
bool grab(const KeyCombination& keys) {
    GdkDisplay* display = gdk_display_get_default();
    Display* xdisplay = gdk_x11_display_get_xdisplay(display);
    const Window root = DefaultRootWindow(xdisplay);
    gdk_x11_display_error_trap_push(display);
    for (const unsigned int locks : lock_variants(xdisplay)) {
        XGrabKey(xdisplay, keys.keycode, keys.modifiers | locks, root, False, GrabModeAsync,
                 GrabModeAsync);
    }
    if (gdk_x11_display_error_trap_pop(display) != 0) {
        gdk_x11_display_error_trap_push(display);
        ungrab(xdisplay, keys);
        gdk_x11_display_error_trap_pop_ignored(display);
        return false;
    }
    return true;
}

PlatformResult bind(const std::string& accelerator, std::function<void()> handler) {
    Display* display = x_display();
    if (display == nullptr) {
        return std::unexpected(std::string("global hotkeys need an X11 display"));
    }
    const auto keys = combination_of(display, accelerator);
    if (!keys) {
        return std::unexpected("not a key combination: " + accelerator);
    }
    if (held().count(accelerator) > 0) {
        return std::unexpected(accelerator + " is already registered");
    }
    if (!grab(*keys)) {
        return std::unexpected(accelerator + " is held by another program");
    }
    held().emplace(accelerator,
                   std::make_unique<HeldHotkey>(HeldHotkey{*keys, std::move(handler)}));
    return {};
}

PlatformResult unbind(const std::string& accelerator) {
    const auto found = held().find(accelerator);
    if (found == held().end()) {
        return std::unexpected(accelerator + " is not registered");
    }
    if (Display* display = x_display()) {
        GdkDisplay* gdk_display = gdk_display_get_default();
        gdk_x11_display_error_trap_push(gdk_display);
        ungrab(display, found->second->keys);
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
    }
    held().erase(found);
    return {};
}

// Under Wayland the program runs on XWayland, whose grabs see keys only while one of its own
// windows has the focus: not a global hotkey at all.
PlatformResult available() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* session = std::getenv("XDG_SESSION_TYPE");
    if ((wayland != nullptr && wayland[0] != '\0') ||
        (session != nullptr && std::string_view(session) == "wayland")) {
        return std::unexpected(
            std::string("a Wayland session gives no program system-wide hotkeys"));
    }
    return {};
}

void watch_root_window() {
    if (x_display() != nullptr) {
        gdk_window_add_filter(gdk_get_default_root_window(), on_root_event, nullptr);
    }
}

}  // namespace

void fill_hotkey_services(Platform& platform) {
    watch_root_window();
    platform.register_hotkey = [](const std::string& accelerator, std::function<void()> handler) {
        return run_on_main_and_wait<PlatformResult>(
                   [&] { return bind(accelerator, std::move(handler)); })
            .value_or(std::unexpected(std::string(kLoopGone)));
    };
    platform.unregister_hotkey = [](const std::string& accelerator) {
        return run_on_main_and_wait<PlatformResult>([&] { return unbind(accelerator); })
            .value_or(std::unexpected(std::string(kLoopGone)));
    };
    platform.hotkeys_available = available;
}

}  // namespace tekamo
