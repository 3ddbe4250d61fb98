#include "common/unicode.h"

#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "common/text.h"

namespace tekamo {

namespace {

// The root locale: no Turkish or Lithuanian rules.
constexpr const char* kRootLocale = "";
constexpr char32_t kCombiningDotAbove = 0x0307;

bool is_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void ascii_lower_into(std::string_view text, std::string& out) {
    out.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
}

// U+0130 (to "i" and U+0307) and U+212A KELVIN SIGN (to "k") are the only characters outside
// ASCII whose lower case holds ASCII.
bool maps_into_ascii(std::string_view text) {
    return text.find("\xC4\xB0") != std::string_view::npos ||
           text.find("\xE2\x84\xAA") != std::string_view::npos;
}

// A character that lower-casing neither changes nor produces from another one.
bool maps_only_to_itself(char32_t code_point) {
    return !is_cased(code_point) && code_point != kCombiningDotAbove;
}

}  // namespace

void lowercase_full_into(std::string_view text, std::string& out) {
    if (is_ascii(text)) {
        ascii_lower_into(text, out);
        return;
    }
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 2)) {
        throw std::length_error("text too long to lower-case");
    }
    const auto length = static_cast<int32_t>(text.size());
    // A character grows by half its length at most (U+0130 becomes i and U+0307).
    int32_t capacity = length + length / 2 + 4;
    for (;;) {
        out.resize(static_cast<std::size_t>(capacity));
        UErrorCode status = U_ZERO_ERROR;
        const int32_t written = icu::CaseMap::utf8ToLower(kRootLocale, 0, text.data(), length,
                                                          out.data(), capacity, nullptr, status);
        if (status == U_BUFFER_OVERFLOW_ERROR && written > capacity) {
            capacity = written;
            continue;
        }
        if (U_FAILURE(status)) {
            throw std::runtime_error(std::string("lower-casing failed: ") + u_errorName(status));
        }
        out.resize(static_cast<std::size_t>(written));
        return;
    }
}

namespace {

// True when lower-casing changes no character outside ASCII: then folding ASCII is the whole
// mapping (only such characters have a lower case other than themselves, the final sigma among
// them, so no context matters either). Most text outside Latin script qualifies.
bool only_ascii_changes_when_lowercased(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const DecodedChar decoded = decode_utf8_at(text, pos);
        if (u_hasBinaryProperty(static_cast<UChar32>(decoded.code_point),
                                UCHAR_CHANGES_WHEN_LOWERCASED)) {
            return false;
        }
        pos += decoded.length;
    }
    return true;
}

}  // namespace

std::size_t lowercase_full_to(std::string_view text, std::span<char> out) {
    if (only_ascii_changes_when_lowercased(text)) {
        if (out.size() >= text.size()) {
            std::ranges::transform(text, out.begin(), [](char c) {
                return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            });
        }
        return text.size();
    }
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 2)) {
        throw std::length_error("text too long to lower-case");
    }
    const auto capacity = static_cast<int32_t>(
        std::min<std::size_t>(out.size(), std::numeric_limits<int32_t>::max()));
    UErrorCode status = U_ZERO_ERROR;
    const int32_t written =
        icu::CaseMap::utf8ToLower(kRootLocale, 0, text.data(), static_cast<int32_t>(text.size()),
                                  out.data(), capacity, nullptr, status);
    if (status == U_BUFFER_OVERFLOW_ERROR && written > capacity) {
        return static_cast<std::size_t>(written);
    }
    if (U_FAILURE(status)) {
        throw std::runtime_error(std::string("lower-casing failed: ") + u_errorName(status));
    }
    return static_cast<std::size_t>(written);
}

std::string lowercase_full(std::string_view text) {
    std::string out;
    lowercase_full_into(text, out);
    return out;
}

bool is_alphanumeric(char32_t code_point) {
    const auto c = static_cast<UChar32>(code_point);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) {
        return true;
    }
    const int8_t category = u_charType(c);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
           category == U_OTHER_NUMBER;
}

bool is_unicode_white_space(char32_t code_point) {
    return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_WHITE_SPACE);
}

bool is_cased(char32_t code_point) {
    return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_CASED);
}

bool is_cjk_search_char(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF);
}

bool contains_cjk_search_char(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const DecodedChar decoded = decode_utf8_at(text, pos);
        if (is_cjk_search_char(decoded.code_point)) {
            return true;
        }
        pos += decoded.length;
    }
    return false;
}

LowercaseFinder::LowercaseFinder(std::string needle) : needle_(std::move(needle)) {
    needle_is_ascii_ = is_ascii(needle_);
    std::size_t run_start = 0;
    bool all_uncased = true;
    for (std::size_t pos = 0; pos < needle_.size();) {
        const DecodedChar decoded = decode_utf8_at(needle_, pos);
        const std::size_t next = pos + decoded.length;
        if (maps_only_to_itself(decoded.code_point)) {
            if (next - run_start > uncased_run_.size()) {
                uncased_run_ = needle_.substr(run_start, next - run_start);
            }
        } else {
            all_uncased = false;
            run_start = next;
        }
        pos = next;
    }
    needle_is_uncased_ = all_uncased && !needle_.empty();
}

bool LowercaseFinder::found_in(std::string_view haystack) {
    if (!uncased_run_.empty() && haystack.find(uncased_run_) == std::string_view::npos) {
        return false;
    }
    if (needle_is_uncased_ || needle_.empty()) {
        return true;  // the run is the whole needle
    }
    if (is_ascii(haystack)) {
        if (!needle_is_ascii_) {
            return false;  // lower-cased ASCII stays ASCII
        }
        ascii_lower_into(haystack, folded_);
    } else if (needle_is_ascii_ && !maps_into_ascii(haystack)) {
        // Only ASCII letters lower-case into ASCII here, and no character maps to nothing, so
        // folding the ASCII letters alone finds the same ASCII needle.
        ascii_lower_into(haystack, folded_);
    } else {
        lowercase_full_into(haystack, folded_);
    }
    return folded_.find(needle_) != std::string::npos;
}

}  // namespace tekamo
