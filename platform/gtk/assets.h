#pragma once
// The page folder built into the executable, and how a request URI finds a file in it.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tekamo {

struct AssetEntry {
    std::string_view path;  // below the page folder, with a leading slash: "/index.html"
    std::span<const unsigned char> bytes;
};

// The generated table of every file under src/, sorted by path.
std::span<const AssetEntry> embedded_assets();

// The entry whose path equals `path` byte for byte, or nullptr. `assets` is sorted by path.
const AssetEntry* find_asset(std::span<const AssetEntry> assets, std::string_view path);

// The Content-Type a file is served with, chosen by its extension.
std::string_view mime_type_for(std::string_view path);

// The asset path named by a page URI of the application ("tekamo://app/sticky.html?id=5" gives
// "/sticky.html"); nothing for another scheme or host, or a path that is not plain.
std::optional<std::string> asset_path_for_uri(std::string_view uri);

// The URI a window's page is loaded from: "tekamo://app/" followed by the page.
std::string app_page_uri(std::string_view page);

// True when `uri` is a page of the application (the only place a view may navigate to).
bool is_app_uri(std::string_view uri);

// True for the addresses a clicked link may open in the desktop's handler: "http://",
// "https://", "mailto:" and "tel:" ones.
bool is_external_link(std::string_view uri);

}  // namespace tekamo
