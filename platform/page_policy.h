#pragma once
// What a desktop needs to know about the application it hosts, handed to it when it is built:
// the names it files things under, the policy its pages are served with, the windows that exist
// from the start, and which page-side window operations each window may use.
#include <functional>
#include <span>
#include <string_view>

#include "platform/platform.h"

namespace tekamo {

// The URL scheme the pages are served from ("tekamo://app/index.html").
inline constexpr std::string_view kAppScheme = "tekamo";

// Page-side operations a window may be granted (the program's own commands are open to all).
enum class PageOperation {
    event_listen,
    event_emit,
    window_queries,
    message_dialog,
    open_url,
    reveal_file,
    start_dragging,
    close_window,
    set_always_on_top,
    set_size,
};

struct PagePolicy {
    // Names the lock, socket, tray icon and login entry.
    std::string_view identifier;
    std::string_view product_name;
    std::string_view description;
    // What a launcher shows an English-speaking user.
    std::string_view english_name;
    std::string_view english_description;
    // Sent as the Content-Security-Policy header with every page.
    std::string_view content_security_policy;
    // Created before the start-up sequence runs.
    std::span<const WindowSpec> start_windows;
    // Whether the window with this label may use the operation; none may when unset.
    std::function<bool(std::string_view label, PageOperation operation)> window_may;
};

}  // namespace tekamo
