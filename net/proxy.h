#pragma once
// Which proxy every outgoing HTTP connection goes through, decided afresh at each call: the
// usual environment variables first, then the desktop's proxy settings. The HTTP client never
// looks for a proxy itself, so an environment with NO_PROXY "*" really connects directly.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tekamo {

// A detected proxy; a direct connection is its absence.
struct SystemProxy {
    std::string url;  // begins with "http://" or "https://" (scheme letters as found)
    // Handed to the client as its no-proxy list: entries joined by "," without blanks, always
    // led by "localhost", "127.0.0.1" and "::1".
    std::string bypass;

    bool operator==(const SystemProxy&) const = default;
};

// The desktop's proxy settings as three plain values: the switch, the server text in the
// per-protocol form ("https=host:port;http=host:port") and the bypass text (";"-separated).
struct DesktopProxySettings {
    bool enabled = false;
    std::string server;
    std::string bypass;
};

// One setting text (an environment value or the desktop's server text) to a proxy URL; none
// for empty text, SOCKS, other schemes, or a per-protocol form without https= and http=.
std::optional<std::string> parse_proxy_server(std::string_view text);

// True when an entry of the ";"- or ","-separated list is exactly "*".
bool is_bypass_all(const std::optional<std::string>& no_proxy);

// Adds the entries of one bypass text to `list`, converted to the client's no-proxy forms and
// without case-insensitive duplicates.
void append_bypass_entries(std::vector<std::string>& list, std::string_view text);

std::string build_proxy_bypass(const std::optional<std::string>& desktop_bypass,
                               const std::optional<std::string>& env_no_proxy);

// The display form: credentials replaced by "***@", query and fragment dropped.
std::string redact_proxy_url(std::string_view url);

// The value of an environment variable, or none when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
using DesktopProxyReader = std::function<DesktopProxySettings()>;

// The detection on given sources; the reader is called only when no environment variable
// decides.
std::optional<SystemProxy> detect_proxy_from(const EnvironmentLookup& environment,
                                             const DesktopProxyReader& desktop);

// The detection on the process environment and the desktop settings as they are now.
std::optional<SystemProxy> detect_system_proxy();

}  // namespace tekamo
