/*
 * Holds the fixed settings of the desktop program: its identity, the content policy of its pages,
 * the windows it configures and what each window may ask for. Window labels tie these together,
 * because window_may compares a label with the patterns in kCapabilities and refuses whatever no
 * entry grants. page_policy gathers everything into one value for the code that runs the pages.
 */
#include "config/app_config.h"
#include "tekamo_version.h"

#include <array>

namespace tekamo {

namespace {

using enum PageOperation;

constexpr std::string_view kEnglishDescription = "Parvilo - notebook for copied text";

// The values are positional, so they must stay in the order AppIdentity expects.
constexpr AppIdentity kIdentity{
    "com.tekamo.desktop", "塔卡墨", TEKAMO_VERSION, "Parvilo",
    "塔卡墨 - 摩卡簿",    "tekamo", "Parvilo",      kEnglishDescription,
};

// connect-src also names 'self' so the browser-test transport (commands over HTTP to the page's
// own origin) works under the same policy; on the desktop 'self' is the app scheme only. Styles
// come from the page folder's style sheets alone: no style block or style attribute in markup
// applies (scripts still set single properties through element.style, which no policy limits).
constexpr std::string_view kPolicy =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self'; "
    "script-src 'self'; connect-src 'self' ipc: http://ipc.localhost";

WindowSpec main_window() {
    WindowSpec spec;
    spec.label = "main";
    spec.url = "index.html";
    spec.title = "塔卡墨";
    spec.width = 900;
    spec.height = 620;
    spec.min_width = 720;
    spec.min_height = 480;
    spec.center = true;
    spec.dark_title_bar = true;
    return spec;
}

WindowSpec quick_window() {
    WindowSpec spec;
    // Must stay equal to the "quick" pattern in kCapabilities, or the window loses its
    // permissions.
    spec.label = "quick";
    spec.url = "quick.html";
    spec.title = "速记";
    spec.width = 560;
    spec.height = 240;
    spec.center = true;
    spec.resizable = false;
    spec.visible = false;
    // Without a title bar the page itself has to start a move, which is why "quick" is granted
    // start_dragging.
    spec.decorations = false;
    spec.always_on_top = true;
    spec.skip_taskbar = true;
    return spec;
}

constexpr std::array kCoreOperations{event_listen, event_emit, window_queries};
constexpr std::array kMainOperations{message_dialog, open_url, reveal_file};
constexpr std::array kDragOperations{start_dragging};
constexpr std::array kStickyOperations{close_window, set_always_on_top, set_size};

// Grants add up over all entries matching a label: "main" gets six operations, "quick" four and a
// "sticky-*" window seven.
constexpr std::array kCapabilities{
    Capability{"main", kCoreOperations},       Capability{"quick", kCoreOperations},
    Capability{"sticky-*", kCoreOperations},   Capability{"main", kMainOperations},
    Capability{"quick", kDragOperations},      Capability{"sticky-*", kDragOperations},
    Capability{"sticky-*", kStickyOperations},
};

}  // namespace

const AppIdentity& app_identity() {
    return kIdentity;
}

std::string_view content_security_policy() {
    return kPolicy;
}

std::span<const WindowSpec> configured_windows() {
    // Built on the first call and kept until the program ends, so the returned span stays valid.
    static const std::array windows{main_window(), quick_window()};
    return windows;
}

std::span<const Capability> capabilities() {
    return kCapabilities;
}

// A star counts only as the last character: "sticky-*" matches any label beginning with "sticky-",
// but not "sticky". Other patterns must equal the label.
bool window_label_matches(std::string_view pattern, std::string_view label) {
    if (!pattern.empty() && pattern.back() == '*') {
        pattern.remove_suffix(1);
        return label.substr(0, pattern.size()) == pattern;
    }
    return pattern == label;
}

bool window_may(std::string_view label, PageOperation operation) {
    for (const Capability& capability : kCapabilities) {
        if (!window_label_matches(capability.window_pattern, label)) {
            // A label can match several entries, so the search goes on until one grants the
            // operation.
            continue;
        }
        for (const PageOperation granted : capability.operations) {
            if (granted == operation) {
                return true;
            }
        }
    }
    return false;
}

PagePolicy page_policy() {
    return PagePolicy{
        .identifier = kIdentity.identifier,
        .product_name = kIdentity.product_name,
        .description = kIdentity.description,
        .english_name = kIdentity.english_name,
        .english_description = kIdentity.english_description,
        .content_security_policy = kPolicy,
        .start_windows = configured_windows(),
        .window_may = window_may,
    };
}

}  // namespace tekamo
