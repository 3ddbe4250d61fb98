/*
 * Checks validate_url, which either returns the link trimmed at both ends or refuses it with a
 * fixed code followed by a reason in Chinese. Only http and https links with a proper host pass,
 * and apart from the trimming they come back unchanged, capitals included. The tests compare whole
 * messages, so a change to the code or to any wording must be made here too.
 */
#include "common/url.h"

#include <gtest/gtest.h>

namespace tekamo {
namespace {

TEST(ValidateUrl, WebLinksPassTrimmedAndOtherwiseUnchanged) {
    const std::pair<const char*, const char*> cases[] = {
        {"  https://example.com/a b?q=1#f \u3000\n", "https://example.com/a b?q=1#f"},
        {"HTTP://EXAMPLE.COM/Path", "HTTP://EXAMPLE.COM/Path"},
        {" HTTP://Ex.COM/a b ", "HTTP://Ex.COM/a b"},
        {"http://example.com:8080", "http://example.com:8080"},
        {"https://[::1]:8443/x", "https://[::1]:8443/x"},
        // White space and "@" outside the host part are not looked at.
        {"https://example.com/@user/\\path", "https://example.com/@user/\\path"},
    };
    for (const auto& [url, cleaned] : cases) {
        EXPECT_EQ(validate_url(url), cleaned) << url;
    }
}

TEST(ValidateUrl, NulInsideTheTextIsRefused) {
    using namespace std::string_view_literals;
    // The sv literal keeps its full length, whereas a plain C string would end at the NUL; that is
    // why this case stands apart from the table below.
    EXPECT_EQ(validate_url("https://example.com/\0evil"sv),
              std::unexpected(std::string("INVALID_URL_SCHEME: URL 不能包含控制字符")));
}

TEST(ValidateUrl, EachRuleHasItsRefusal) {
    // Many rows break several rules, so the expected reason also fixes the order of the checks.
    // "C:\\Windows\\x" is reported as a drive path and not as an unknown scheme "c". A digit or
    // dot before the colon makes the scheme malformed, as in "example.com:8080", while plain
    // letters as in "host:8080" are read as an unsupported scheme, which is named in lower case.
    const std::pair<const char*, const char*> cases[] = {
        {" \t\u3000", "URL 不能为空"},
        {"\\\\server\\share", "禁止使用 UNC 路径或协议相对路径"},
        {"//example.com/x", "禁止使用 UNC 路径或协议相对路径"},
        {"C:\\Windows\\x", "禁止使用本地驱动器文件路径"},
        {"d:/data/x.html", "禁止使用本地驱动器文件路径"},
        {"example.com", "缺少协议头"},
        {"example.com:8080", "协议头格式无效"},
        {"h2tp://x", "协议头格式无效"},
        {"host:8080", "协议 'host' 不受支持，仅支持 http 和 https 链接"},
        {"ftp://example.com", "协议 'ftp' 不受支持，仅支持 http 和 https 链接"},
        {"JavaScript:alert(1)", "协议 'javascript' 不受支持，仅支持 http 和 https 链接"},
        {":foo", "协议 '' 不受支持，仅支持 http 和 https 链接"},
        {"http:example.com", "URL 必须使用 '://' 分隔协议与主机名"},
        {"https:/path", "URL 必须使用 '://' 分隔协议与主机名"},
        {"http:", "URL 必须使用 '://' 分隔协议与主机名"},
        {"http://", "URL 缺少主机名"},
        {"http:///path", "URL 缺少有效主机名"},
        {"https://?q", "URL 缺少有效主机名"},
        {"https://#f", "URL 缺少有效主机名"},
        {"http://exa\\mple.com/", "主机名中禁止包含反斜杠"},
        {"http://user:pw@example.com/", "禁止在 URL 中携带凭据"},
        {"http://a@b", "禁止在 URL 中携带凭据"},
        {"http://?q", "URL 缺少有效主机名"},
        {"http://exa mple.com/", "主机名不能包含空白字符"},
        {"http://exa\u00a0mple.com/", "主机名不能包含空白字符"},
        // Control characters: a tab in the host part is white space and keeps its rule; one
        // left in the path, or a NUL or DEL anywhere, is refused on its own.
        {"http://exa\tmple.com/", "主机名不能包含空白字符"},
        {"https://example.com/a\nb", "URL 不能包含控制字符"},
        {"https://example.com/a\rSet-Cookie:x", "URL 不能包含控制字符"},
        {"https://example.com/\x7f", "URL 不能包含控制字符"},
        {"https://example.com?q=\x01", "URL 不能包含控制字符"},
    };
    for (const auto& [url, reason] : cases) {
        EXPECT_EQ(validate_url(url), std::unexpected("INVALID_URL_SCHEME: " + std::string(reason)))
            << url;
    }
}

}  // namespace
}  // namespace tekamo
