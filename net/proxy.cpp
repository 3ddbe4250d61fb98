/*
 * Works out which proxy, if any, the program should use and which hosts go around it. Environment
 * variables are asked first and the desktop's settings only when those give no usable proxy; a
 * bypass list with a lone "*" turns the proxy off. Whatever the source, the server text is reduced
 * to one http or https URL and the bypass texts are merged into one comma-separated list.
 * `detect_proxy_from` holds these rules and receives both sources as functions, while
 * `detect_system_proxy` supplies the real ones.
 */
#include "net/proxy.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "common/text.h"
#include "net/desktop_proxy.h"

namespace tekamo {

namespace {

// Only `text` is lowered, so `prefix` must be given in lower case or it can never match.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == prefix;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Empty pieces are kept: "a;;b" gives "a", "" and "b", and an empty text gives one empty piece, so
// the result is never empty. The pieces are views into `text`, which must outlive them.
std::vector<std::string_view> split_any(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find_first_of(separators, start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

constexpr std::string_view kProtocolPrefixes[] = {"https=", "http=", "socks=", "ftp="};
constexpr std::string_view kSocksSchemes[] = {"socks://", "socks4://", "socks4a://", "socks5://",
                                              "socks5h://"};

// Something must follow the prefix: "http=h:80" counts, a bare "http=" does not.
bool is_protocol_entry(std::string_view entry) {
    for (std::string_view prefix : kProtocolPrefixes) {
        if (starts_with_ascii_ci(entry, prefix) && entry.size() > prefix.size()) {
            return true;
        }
    }
    return false;
}

// The trimmed address of the first entry for `prefix` ("https=" or "http="), if any.
std::optional<std::string_view> protocol_address(const std::vector<std::string_view>& entries,
                                                 std::string_view prefix) {
    for (std::string_view entry : entries) {
        if (starts_with_ascii_ci(entry, prefix)) {
            return trim(entry.substr(prefix.size()));
        }
    }
    return std::nullopt;
}

std::optional<std::string> proxy_url_from_candidate(std::string_view candidate) {
    if (starts_with_ascii_ci(candidate, "http://") || starts_with_ascii_ci(candidate, "https://")) {
        return std::string(candidate);
    }
    for (std::string_view scheme : kSocksSchemes) {
        if (starts_with_ascii_ci(candidate, scheme)) {
            return std::nullopt;
        }
    }
    if (contains(candidate, "://")) {
        return std::nullopt;
    }
    return "http://" + std::string(candidate);
}

// A decimal octet as an unsigned 8-bit parse reads it: optional "+", digits, value <= 255.
std::optional<unsigned> parse_octet(std::string_view piece) {
    if (starts_with(piece, "+")) {
        piece.remove_prefix(1);
    }
    if (piece.empty()) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so a long run of digits is refused before `value` can
        // overflow: "256" stops at 25 * 10 + 6.
        if (value > 255) {
            return std::nullopt;
        }
    }
    return value;
}

// "10.*" -> "10.0.0.0/8", "192.168.*" -> "192.168.0.0/16", "192.168.1.*" -> "192.168.1.0/24".
std::optional<std::string> ipv4_prefix_to_cidr(std::string_view prefix) {
    const std::vector<std::string_view> pieces = split_any(prefix, ".");
    // Four numbers before the ".*" would be a whole address already, with nothing left for the
    // star to stand for.
    if (pieces.size() > 3) {
        return std::nullopt;
    }
    std::string cidr;
    for (std::string_view piece : pieces) {
        const std::optional<unsigned> octet = parse_octet(piece);
        if (!octet) {
            return std::nullopt;
        }
        cidr += std::to_string(*octet) + ".";
    }
    // For "192.168" the text is "192.168." so far; two rounds add "0.0.", the last dot turns into
    // "/" and 2 * 8 gives "/16". There is always a last dot to replace, because an empty piece has
    // already failed in `parse_octet`.
    for (std::size_t i = pieces.size(); i < 4; ++i) {
        cidr += "0.";
    }
    cidr.back() = '/';
    return cidr + std::to_string(pieces.size() * 8);
}

// Rewrites one desktop-style pattern: "*.lan" becomes ".lan", "10.*" becomes a network range, and
// an entry without a star stays as it is. None means the entry is dropped, as for "<local>" or a
// star in any other place. A lone "*" is dropped too; callers look for it beforehand with
// `is_bypass_all`.
std::optional<std::string> convert_bypass_entry(std::string_view entry) {
    if (entry.empty() || equals_ascii_ci(entry, "<local>")) {
        return std::nullopt;
    }
    if (starts_with(entry, "*.")) {
        const std::string_view rest = entry.substr(2);
        if (contains(rest, "*")) {
            return std::nullopt;
        }
        return "." + std::string(rest);
    }
    if (ends_with(entry, ".*")) {
        return ipv4_prefix_to_cidr(entry.substr(0, entry.size() - 2));
    }
    if (contains(entry, "*")) {
        return std::nullopt;
    }
    return std::string(entry);
}

}  // namespace

std::optional<std::string> parse_proxy_server(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    std::vector<std::string_view> entries = split_any(trimmed, ";");
    bool per_protocol = false;
    // The entries are trimmed in place, through the reference, because `protocol_address` later
    // compares their beginnings.
    for (std::string_view& entry : entries) {
        entry = trim(entry);
        per_protocol = per_protocol || is_protocol_entry(entry);
    }
    if (!per_protocol) {
        return proxy_url_from_candidate(trimmed);
    }
    std::optional<std::string_view> candidate = protocol_address(entries, "https=");
    if (!candidate) {
        candidate = protocol_address(entries, "http=");
    }
    if (!candidate) {
        return std::nullopt;
    }
    return proxy_url_from_candidate(*candidate);
}

// The star must be an entry of its own: "localhost, *" answers true, "*.lan" false. An unset list
// bypasses nothing.
bool is_bypass_all(const std::optional<std::string>& no_proxy) {
    if (!no_proxy) {
        return false;
    }
    for (std::string_view entry : split_any(*no_proxy, ";,")) {
        if (trim(entry) == "*") {
            return true;
        }
    }
    return false;
}

// Duplicates are looked for after conversion and without regard to ASCII case, also among entries
// the list held before, so "LOCALHOST" is not added to a list that has "localhost". The first
// spelling stays.
void append_bypass_entries(std::vector<std::string>& list, std::string_view text) {
    for (std::string_view raw : split_any(text, ";,")) {
        std::optional<std::string> entry = convert_bypass_entry(trim(raw));
        if (!entry) {
            continue;
        }
        bool known = false;
        for (const std::string& present : list) {
            known = known || equals_ascii_ci(present, *entry);
        }
        if (!known) {
            list.push_back(std::move(*entry));
        }
    }
}

std::string build_proxy_bypass(const std::optional<std::string>& desktop_bypass,
                               const std::optional<std::string>& env_no_proxy) {
    std::vector<std::string> list = {"localhost", "127.0.0.1", "::1"};
    if (desktop_bypass) {
        append_bypass_entries(list, *desktop_bypass);
    }
    if (env_no_proxy) {
        append_bypass_entries(list, *env_no_proxy);
    }
    std::string joined;
    for (const std::string& entry : list) {
        joined += (joined.empty() ? "" : ",") + entry;
    }
    return joined;
}

// Makes the form shown in messages, not one to connect with: the query and fragment are dropped
// and what stands before the host becomes "***", so "u:p@h:80" is shown as "***@h:80". An address
// without a scheme is handled the same way.
std::string redact_proxy_url(std::string_view url) {
    std::string_view text = trim(url);
    text = text.substr(0, text.find('#'));
    text = text.substr(0, text.find('?'));
    std::string result;
    const std::size_t scheme_end = text.find("://");
    if (scheme_end != std::string_view::npos) {
        result = std::string(text.substr(0, scheme_end)) + "://";
        text.remove_prefix(scheme_end + 3);
    }
    // Without a path `find` gives `npos`; the `min` turns that into the text's length, so the last
    // `substr` yields an empty piece instead of throwing.
    const std::size_t path_start = std::min(text.find('/'), text.size());
    std::string_view authority = text.substr(0, path_start);
    // The last "@" ends the user part, because a password may contain one: "u:p@q@h" must not
    // leave "q@h" in the message. Looking only in the authority leaves an "@" in the path alone.
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        result += "***@";
        authority.remove_prefix(at + 1);
    }
    result += authority;
    result += text.substr(path_start);
    return result;
}

std::optional<SystemProxy> detect_proxy_from(const EnvironmentLookup& environment,
                                             const DesktopProxyReader& desktop) {
    // A variable that is unset or not valid UTF-8 counts as not set.
    const auto variable = [&](const char* name) -> std::optional<std::string> {
        std::optional<std::string> value = environment(name);
        if (value && !is_valid_utf8(*value)) {
            return std::nullopt;
        }
        return value;
    };
    std::optional<std::string> no_proxy;
    // The upper-case name wins, but a blank value counts as unset and lets the lower-case one be
    // read.
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
        std::optional<std::string> value = variable(name);
        if (value && !trim(*value).empty()) {
            no_proxy = std::move(value);
            break;
        }
    }
    // Tested before any proxy is looked up, so a "*" in the environment switches off the desktop's
    // proxy too.
    if (is_bypass_all(no_proxy)) {
        return std::nullopt;
    }
    // A value that gives no usable URL, such as a SOCKS address, does not end the search: the next
    // variable is tried, and after the last the desktop's settings.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
        const std::optional<std::string> value = variable(name);
        std::optional<std::string> url = value ? parse_proxy_server(*value) : std::nullopt;
        if (url) {
            // The desktop's bypass list belongs to the desktop's proxy and is not applied to one
            // from the environment.
            return SystemProxy{std::move(*url), build_proxy_bypass(std::nullopt, no_proxy)};
        }
    }

    // Read only at this point, so the desktop is not asked when the environment has already
    // settled the matter.
    const DesktopProxySettings settings = desktop();
    if (!settings.enabled) {
        return std::nullopt;
    }
    std::optional<std::string> url = parse_proxy_server(settings.server);
    if (!url) {
        return std::nullopt;
    }
    std::optional<std::string> desktop_bypass;
    if (!trim(settings.bypass).empty()) {
        desktop_bypass = settings.bypass;
    }
    if (is_bypass_all(desktop_bypass)) {
        return std::nullopt;
    }
    // The environment's bypass entries still apply here, added to the desktop's own.
    return SystemProxy{std::move(*url), build_proxy_bypass(desktop_bypass, no_proxy)};
}

std::optional<SystemProxy> detect_system_proxy() {
    const auto environment = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) {
            return std::nullopt;
        }
        // Copies the value straight away, since the memory `getenv` points to may change when the
        // environment does.
        return std::string(value);
    };
    return detect_proxy_from(environment, read_desktop_proxy_settings);
}

}  // namespace tekamo
