/*
 * Maps page URIs to entries of a sorted asset table and sorts links into application pages and
 * external ones. A URI first loses its scheme, host and query, then its escapes are decoded, and
 * the result is the key for the table search. The origin test uses only the first of these steps,
 * so a URI with a broken escape still counts as an application page although it names no asset.
 */
#include "platform/gtk/assets.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/text.h"
#include "platform/page_policy.h"

namespace tekamo {

namespace {

constexpr std::string_view kAppHost = "app";

// Extensions are in lower case with their dot, because the lookup lowers the path's extension
// before comparing.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kMimeTypes{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
}};

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61), so one range check covers both cases.
    c = static_cast<char>(c | 0x20);
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Percent-decoding; nothing when an escape is broken or the result is not UTF-8 text.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must be there: "%41" passes with 2 < 3, while "%4" fails with 2 >= 2.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // Checked on the whole result, since one character may span several escapes, as in "%C3%A9".
    if (!is_valid_utf8(out)) {
        return std::nullopt;
    }
    return out;
}

// The part after "tekamo://app", up to the query or fragment; nothing for another origin.
std::optional<std::string_view> app_uri_path(std::string_view uri) {
    const std::string prefix = std::string(kAppScheme) + "://" + std::string(kAppHost);
    if (uri.size() < prefix.size() || ascii_lower(uri.substr(0, prefix.size())) != prefix) {
        return std::nullopt;
    }
    std::string_view rest = uri.substr(prefix.size());
    // Cut before decoding, so an escaped "%3F" stays part of the path instead of starting a query.
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (!rest.empty() && rest.front() != '/') {
        return std::nullopt;  // "tekamo://apple/..." or a port
    }
    return rest;
}

}  // namespace

const AssetEntry* find_asset(std::span<const AssetEntry> assets, std::string_view path) {
    const auto found = std::lower_bound(
        assets.begin(), assets.end(), path,
        [](const AssetEntry& entry, std::string_view wanted) { return entry.path < wanted; });
    // The search gives the first entry not less than the path, which may be a different file or
    // the end.
    if (found == assets.end() || found->path != path) {
        return nullptr;
    }
    return &*found;
}

std::string_view mime_type_for(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    // A dot counts only in the last segment: "/v1.2/readme" has its dot at 3 and its last slash at
    // 5, so it has no extension.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        const std::string extension = ascii_lower(path.substr(dot));
        for (const auto& [known, type] : kMimeTypes) {
            if (extension == known) {
                return type;
            }
        }
    }
    return "application/octet-stream";
}

std::optional<std::string> asset_path_for_uri(std::string_view uri) {
    const auto raw = app_uri_path(uri);
    if (!raw) {
        return std::nullopt;
    }
    auto path = percent_decode(*raw);
    // "%00" decodes to valid UTF-8, so a NUL needs its own check.
    if (!path || path->find('\0') != std::string::npos) {
        return std::nullopt;
    }
    if (path->empty() || *path == "/") {
        return std::string("/index.html");
    }
    return path;
}

std::string app_page_uri(std::string_view page) {
    // The page is appended unescaped, which keeps a query such as "?id=5" working; it comes
    // without a leading slash.
    return std::string(kAppScheme) + "://" + std::string(kAppHost) + "/" + std::string(page);
}

bool is_app_uri(std::string_view uri) {
    return app_uri_path(uri).has_value();
}

bool is_external_link(std::string_view uri) {
    const std::string lower = ascii_lower(uri.substr(0, 8));
    for (const std::string_view prefix : {"http://", "https://", "mailto:", "tel:"}) {
        if (lower.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

}  // namespace tekamo
