/*
 * Names and values are encoded byte by byte as form data, for a request body or a URL's query; "a
 * b&c" becomes "a+b%26c".
 */
#include "net/form.h"

namespace tekamo {

namespace {

void append_encoded(std::string& out, std::string_view text) {
    constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : text) {
        // Plain char may be signed; without the cast a byte such as 0xE9 would give a negative
        // index into the hex digits.
        const auto byte = static_cast<unsigned char>(c);
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.' || c == '_';
        if (kept) {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
        }
    }
}

}  // namespace

std::string form_urlencode(std::span<const FormField> fields) {
    std::string out;
    for (const FormField& field : fields) {
        // Every field writes at least "=", so only the first one finds the text empty.
        if (!out.empty()) {
            out += '&';
        }
        append_encoded(out, field.name);
        out += '=';
        append_encoded(out, field.value);
    }
    return out;
}

std::string url_with_query(std::string_view url, std::span<const FormField> fields) {
    std::string out(url);
    if (!fields.empty()) {
        out += url.find('?') == std::string_view::npos ? '?' : '&';
        out += form_urlencode(fields);
    }
    return out;
}

}  // namespace tekamo
