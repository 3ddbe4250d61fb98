#include "platform/gtk/assets.h"

#include <gtest/gtest.h>

#include <array>

namespace tekamo {
namespace {

TEST(Assets, MimeTypeByExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/bridge.js", "text/javascript"},
        {"/style.css", "text/css"},
        {"/assets/logo.png", "image/png"},
        {"/assets/icon.svg", "image/svg+xml"},
        {"/locales/zh.json", "application/json"},
        {"/INDEX.HTML", "text/html; charset=utf-8"},
        {"/assets.d/README", "application/octet-stream"},  // the dot is in a folder name
        {"/noextension", "application/octet-stream"},
        {"/archive.tar.gz", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        EXPECT_EQ(mime_type_for(path), type) << path;
    }
}

TEST(Assets, UriToAssetPath) {
    // A refused address gives nullopt, unlike an empty path, which falls back to /index.html.
    // Query and fragment are cut off and percent escapes decoded, so a%20b.png becomes "a b.png";
    // a cut-short escape or an encoded NUL refuses the whole address. The host must match in full:
    // apple begins with app and is still refused.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"tekamo://app/index.html", "/index.html"},
        {"tekamo://app/sticky.html?id=5", "/sticky.html"},
        {"tekamo://app/quick.html#top", "/quick.html"},
        {"tekamo://app/locales/zh.js", "/locales/zh.js"},
        {"tekamo://app/", "/index.html"},
        {"tekamo://app", "/index.html"},
        {"TEKAMO://APP/style.css", "/style.css"},
        {"tekamo://app/a%20b.png", "/a b.png"},
        {"tekamo://app/bad%2", std::nullopt},
        {"tekamo://app/nul%00.js", std::nullopt},
        {"tekamo://app/bad%ff.js", std::nullopt},  // not UTF-8
        {"tekamo://apple/index.html", std::nullopt},
        {"tekamo://app:80/index.html", std::nullopt},
        {"https://app/index.html", std::nullopt},
        {"tekamo:/app/index.html", std::nullopt},
    };
    for (const auto& [uri, path] : cases) {
        EXPECT_EQ(asset_path_for_uri(uri), path) << uri;
    }
}

TEST(Assets, OnlyTheAppOriginIsNavigable) {
    EXPECT_TRUE(is_app_uri(app_page_uri("sticky.html?id=-3")));
    EXPECT_EQ(app_page_uri("index.html"), "tekamo://app/index.html");
    EXPECT_FALSE(is_app_uri("https://example.com/"));
    EXPECT_FALSE(is_app_uri("about:blank"));
    EXPECT_FALSE(is_app_uri("tekamo://other/index.html"));
    EXPECT_FALSE(is_app_uri("file:///etc/passwd"));
}

TEST(Assets, ExternalLinks) {
    for (const char* uri : {"https://example.com/", "HTTP://x", "mailto:a@b.c", "tel:+4912"}) {
        EXPECT_TRUE(is_external_link(uri)) << uri;
    }
    // http:x has the right scheme but no slashes after it, which is enough to refuse it, while
    // mailto and tel pass without any.
    for (const char* uri : {"http:x", "file:///etc/passwd", "javascript:alert(1)",
                            "tekamo://app/index.html", "ftp://host/", ""}) {
        EXPECT_FALSE(is_external_link(uri)) << uri;
    }
}

TEST(Assets, LookupIsExact) {
    static constexpr unsigned char kA[] = {'a'};
    static constexpr unsigned char kB[] = {'b', 'b'};
    // The entries stand in ascending path order, like those in the table that embed_assets writes.
    const std::array assets{
        AssetEntry{"/index.html", kA},
        AssetEntry{"/locales/en.js", kB},
        AssetEntry{"/quick.html", kA},
    };
    ASSERT_NE(find_asset(assets, "/locales/en.js"), nullptr);
    EXPECT_EQ(find_asset(assets, "/locales/en.js")->bytes.size(), 2u);
    EXPECT_NE(find_asset(assets, "/quick.html"), nullptr);
    // A folder prefix, a name one letter short and a path with .. in it all miss, because no path
    // is completed or resolved.
    EXPECT_EQ(find_asset(assets, "/locales"), nullptr);
    EXPECT_EQ(find_asset(assets, "/index.htm"), nullptr);
    EXPECT_EQ(find_asset(assets, "/../index.html"), nullptr);
    EXPECT_EQ(find_asset({}, "/index.html"), nullptr);
}

}  // namespace
}  // namespace tekamo
