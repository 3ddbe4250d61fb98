#pragma once
// The application configuration: identity, the security policy of every page, the two windows
// that exist from the start, and which page-side window operations each window may use.
#include <span>
#include <string_view>

#include "platform/page_policy.h"
#include "platform/platform.h"

namespace tekamo {

struct AppIdentity {
    std::string_view identifier;
    std::string_view product_name;
    std::string_view version;
    std::string_view author;
    std::string_view description;
    std::string_view package_name;
    std::string_view english_name;
    std::string_view english_description;
};

struct Capability {
    std::string_view window_pattern;  // a label, or a prefix glob ending in "*"
    std::span<const PageOperation> operations;
};

const AppIdentity& app_identity();
// Sent as the Content-Security-Policy header with every page.
std::string_view content_security_policy();
// "main" (visible) and "quick" (hidden), created before the start-up sequence runs.
std::span<const WindowSpec> configured_windows();
std::span<const Capability> capabilities();

// Glob match of a window label against a capability pattern ("sticky-*").
bool window_label_matches(std::string_view pattern, std::string_view label);
bool window_may(std::string_view label, PageOperation operation);

// All of the above, as the desktop is built with it.
PagePolicy page_policy();

}  // namespace tekamo
