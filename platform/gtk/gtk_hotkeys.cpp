// Global hotkeys through keybinder: passive key grabs on the X root window, delivered on the
// event-loop thread.
#include <gdk/gdkx.h>
#include <keybinder.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>

#include "platform/gtk/main_thread.h"
#include "platform/gtk/session_services.h"

namespace tekamo {

namespace {

struct HeldHotkey {
    std::string keystring;
    std::function<void()> handler;
};

// By accelerator; the records stay where they are while keybinder points at them.
std::map<std::string, std::unique_ptr<HeldHotkey>>& held() {
    static auto& hotkeys = *new std::map<std::string, std::unique_ptr<HeldHotkey>>;
    return hotkeys;
}

// "Ctrl+Alt+N" -> "<Control><Alt>n"; nothing for a name it does not know.
std::optional<std::string> keystring_of(const std::string& accelerator) {
    std::string keystring;
    std::string_view rest = accelerator;
    for (auto plus = rest.find('+'); plus != std::string_view::npos; plus = rest.find('+')) {
        const std::string_view modifier = rest.substr(0, plus);
        if (modifier == "Ctrl") {
            keystring += "<Control>";
        } else if (modifier == "Alt") {
            keystring += "<Alt>";
        } else if (modifier == "Shift") {
            keystring += "<Shift>";
        } else if (modifier == "Super") {
            keystring += "<Super>";
        } else {
            return std::nullopt;
        }
        rest.remove_prefix(plus + 1);
    }
    if (rest.size() != 1 || std::isalnum(static_cast<unsigned char>(rest[0])) == 0) {
        return std::nullopt;
    }
    keystring += static_cast<char>(std::tolower(static_cast<unsigned char>(rest[0])));
    return keystring;
}

// The press started an X keyboard grab that lasts until the keys are released, and GTK counts
// no window as focused while it lasts: a window brought up by the hotkey would only get the
// keyboard when the user lets go. Ending the grab at once lets it have the keyboard now.
void end_key_grab() {
    GdkDisplay* display = gdk_display_get_default();
    if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
        XUngrabKeyboard(gdk_x11_display_get_xdisplay(display), keybinder_get_current_event_time());
    }
}

void on_key(const char* /*keystring*/, void* data) {
    end_key_grab();
    // The handler may re-register hotkeys; it runs on a copy.
    const std::function<void()> handler = static_cast<HeldHotkey*>(data)->handler;
    if (handler) {
        handler();
    }
}

PlatformResult bind(const std::string& accelerator, std::function<void()> handler) {
    const auto keystring = keystring_of(accelerator);
    if (!keystring) {
        return std::unexpected("not a key combination: " + accelerator);
    }
    if (held().count(accelerator) > 0) {
        return std::unexpected(accelerator + " is already registered");
    }
    auto hotkey = std::make_unique<HeldHotkey>(HeldHotkey{*keystring, std::move(handler)});
    // False when the X server refused the grab: another client holds the combination.
    if (!keybinder_bind(hotkey->keystring.c_str(), on_key, hotkey.get())) {
        return std::unexpected(accelerator + " is held by another program");
    }
    held().emplace(accelerator, std::move(hotkey));
    return {};
}

PlatformResult unbind(const std::string& accelerator) {
    const auto found = held().find(accelerator);
    if (found == held().end()) {
        return std::unexpected(accelerator + " is not registered");
    }
    keybinder_unbind(found->second->keystring.c_str(), on_key);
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

}  // namespace

void fill_hotkey_services(Platform& platform) {
    keybinder_set_use_cooked_accelerators(FALSE);
    keybinder_init();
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
