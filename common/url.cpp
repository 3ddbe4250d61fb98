#include "common/url.h"

#include <algorithm>

#include "common/text.h"

namespace tekamo {

namespace {

// U+0000 to U+001F and U+007F; every other character is at least two bytes long or printable.
bool is_control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

std::unexpected<std::string> refuse(std::string_view reason) {
    return std::unexpected("INVALID_URL_SCHEME: " + std::string(reason));
}

}  // namespace

std::expected<std::string, std::string> validate_url(std::string_view url) {
    const std::string_view text = trim(url);
    if (text.empty()) {
        return refuse("URL 不能为空");
    }
    if (text.starts_with("\\\\") || text.starts_with("//")) {
        return refuse("禁止使用 UNC 路径或协议相对路径");
    }
    if (text.size() >= 2 && text[1] == ':' && is_ascii_letter(text[0])) {
        return refuse("禁止使用本地驱动器文件路径");
    }
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return refuse("缺少协议头");
    }
    const std::string_view scheme = text.substr(0, colon);
    for (const char c : scheme) {
        if (!is_ascii_letter(c)) {
            return refuse("协议头格式无效");
        }
    }
    const std::string lowered = ascii_lower(scheme);
    if (lowered != "http" && lowered != "https") {
        return refuse("协议 '" + lowered + "' 不受支持，仅支持 http 和 https 链接");
    }
    const std::string_view rest = text.substr(colon);
    if (!rest.starts_with("://")) {
        return refuse("URL 必须使用 '://' 分隔协议与主机名");
    }
    const std::string_view after = rest.substr(3);
    if (after.empty()) {
        return refuse("URL 缺少主机名");
    }
    const std::string_view host = after.substr(0, after.find_first_of("/?#"));
    if (host.empty()) {
        return refuse("URL 缺少有效主机名");
    }
    if (host.find('\\') != std::string_view::npos) {
        return refuse("主机名中禁止包含反斜杠");
    }
    if (host.find('@') != std::string_view::npos) {
        return refuse("禁止在 URL 中携带凭据");
    }
    if (contains_white_space(host)) {
        return refuse("主机名不能包含空白字符");
    }
    // Checked last so that each earlier rule keeps its own message; a line break or a NUL
    // anywhere could end the link early or split it for the program that opens it.
    if (std::ranges::any_of(text, is_control)) {
        return refuse("URL 不能包含控制字符");
    }
    return std::string(text);
}

}  // namespace tekamo
