/*
 * Decodes, checks and repairs UTF-8, and trims, counts, cuts, splits and joins text on top of
 * that. Validation, repair and cutting step through the text by the length decode_utf8_at reports,
 * which is at least 1 even for a broken sequence, so their loops advance on any input. Results of
 * type std::string_view point into the caller's text, which must outlive them, while std::string
 * results are copies. No state is kept between calls.
 */
#include "common/text.h"

#include <cstdint>
#include <cstring>

namespace tekamo {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

}  // namespace

// The lead byte fixes the length and the first bits, then each continuation byte adds six: C3 A9
// gives 0x03, then (0x03 << 6) | 0x29 = 0xE9. The caller must keep pos below text.size(), since
// the lead byte is read unchecked.
DecodedChar decode_utf8_at(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        // Reached by a stray continuation byte, by C0 and C1, which could only start overlong
        // forms, and by F5 and above, which would exceed U+10FFFF.
        return {kReplacement, 1, false};
    }
    if (pos + length > text.size()) {
        return {kReplacement, 1, false};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        if (!is_continuation(byte)) {
            return {kReplacement, 1, false};
        }
        value = (value << 6) | (byte & 0x3F);
    }
    // Lead byte ranges alone let some bad values through: E0 80 80 is an overlong 0, ED A0 80 is
    // the surrogate U+D800, and F4 90 80 80 is 0x110000.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {kReplacement, 1, false};
    }
    return {value, length, true};
}

bool is_valid_utf8(std::string_view text) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    for (std::size_t pos = 0; pos < text.size();) {
        // Runs of ASCII go eight bytes at a time: most stored text is mostly ASCII.
        while (pos + sizeof(std::uint64_t) <= text.size()) {
            std::uint64_t word = 0;
            // Copying avoids an unaligned read. Byte order does not matter, as the mask tests the
            // top bit of all eight bytes alike.
            std::memcpy(&word, text.data() + pos, sizeof word);
            if ((word & kHighBits) != 0) {
                break;
            }
            pos += sizeof word;
        }
        if (pos >= text.size()) {
            break;
        }
        // Handles the ASCII bytes before a non-ASCII one within a word, and a tail shorter than
        // eight bytes.
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const DecodedChar decoded = decode_utf8_at(text, pos);
        if (!decoded.valid) {
            return false;
        }
        pos += decoded.length;
    }
    return true;
}

// The branches pick one to four bytes by the size of cp: U+FFFD takes three, EF BF BD. Nothing is
// checked, so cp must be a scalar value, neither a surrogate nor above 0x10FFFF.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string to_valid_utf8(std::string_view text) {
    if (is_valid_utf8(text)) {
        return std::string(text);
    }
    std::string out;
    // A replacement turns one byte into three, so the eight spare bytes cover four of them before
    // the string has to grow.
    out.reserve(text.size() + 8);
    for (std::size_t pos = 0; pos < text.size();) {
        const DecodedChar decoded = decode_utf8_at(text, pos);
        if (decoded.valid) {
            out.append(text.substr(pos, decoded.length));
        } else {
            append_utf8(out, kReplacement);
        }
        // An invalid sequence advances by one byte, so a character cut short to E4 B8 becomes two
        // replacement characters, one for each byte.
        pos += decoded.length;
    }
    return out;
}

// Zero-width characters such as U+200B and U+FEFF are not in the set, so trimming leaves them in
// place.
bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const DecodedChar decoded = decode_utf8_at(text, pos);
        if (!decoded.valid || !is_white_space(decoded.code_point)) {
            break;
        }
        pos += decoded.length;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        // Steps back from the last byte to the lead byte of its character, since decoding only
        // works forwards.
        while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) {
            --start;
        }
        const DecodedChar decoded = decode_utf8_at(text, start);
        // The character must end exactly at end. In a space followed by a stray 0x80, the walk
        // back lands on the space, whose length 1 does not reach end, so trimming stops there.
        if (!decoded.valid || start + decoded.length != end ||
            !is_white_space(decoded.code_point)) {
            break;
        }
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    return trim_end(trim_start(text));
}

bool contains_white_space(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const DecodedChar decoded = decode_utf8_at(text, pos);
        // No validity test is needed: a broken byte decodes to U+FFFD, which is not white space.
        if (is_white_space(decoded.code_point)) {
            return true;
        }
        pos += decoded.length;
    }
    return false;
}

// Counts the bytes that start a character, without decoding. On invalid text this can differ from
// the steps of cut_chars: a lone 0x80 counts as 0 here but uses up one character there.
std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        if (!is_continuation(static_cast<unsigned char>(c))) {
            ++count;
        }
    }
    return count;
}

std::size_t floor_char_boundary(std::string_view text, std::size_t byte_index) {
    if (byte_index >= text.size()) {
        return text.size();
    }
    // In a text of one three-byte character, indexes 1 and 2 both move back to 0.
    while (byte_index > 0 && is_continuation(static_cast<unsigned char>(text[byte_index]))) {
        --byte_index;
    }
    return byte_index;
}

std::string_view cut_chars(std::string_view text, std::size_t max_chars) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) {
        pos += decode_utf8_at(text, pos).length;
    }
    return text.substr(0, pos);
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        // A carriage return at the very end, with no line feed after it, is kept: "a\r\nb\r" gives
        // "a" and "b\r".
        if (!last && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        // After the last piece this is text.size() + 1, which ends the loop. Empty text yields no
        // lines, and "\n" yields one empty line.
        start = end + 1;
    }
    return lines;
}

bool is_multi_line(std::string_view text) {
    return text.find('\n') != std::string_view::npos;
}

std::string ascii_digits(std::string_view text) {
    std::string digits;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            digits.push_back(c);
        }
    }
    return digits;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr shortens itself to the text, so a prefix longer than the text simply compares
    // unequal.
    return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    // The size test must come first, or the unsigned subtraction would wrap and substr would
    // throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool contains(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    for (const std::string_view needle : needles) {
        if (contains(text, needle)) {
            return true;
        }
    }
    return false;
}

std::vector<std::string_view> split_trimmed(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view piece = trim(text.substr(start, end - start));
        // Tested after trimming, so "a, ,b" split at "," gives just "a" and "b".
        if (!piece.empty()) {
            pieces.push_back(piece);
        }
        start = end + separator.size();
    }
    return pieces;
}

std::string replace_every(std::string_view text, std::string_view from, std::string_view to) {
    // An empty string is found at every position and would never move start forward.
    if (from.empty()) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t at = text.find(from); at != std::string_view::npos;
         at = text.find(from, start)) {
        out.append(text.substr(start, at - start));
        out.append(to);
        // The search resumes after the match in the original text, so inserted text is not
        // searched again and matches do not overlap: "aaa" with "aa" replaced by "b" gives "ba".
        start = at + from.size();
    }
    out.append(text.substr(start));
    return out;
}

std::string_view extension_of(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    // Only the last dot counts: ".config" has no extension, ".config.json" has "json", and a name
    // ending in a dot gives an empty one.
    if (dot == std::string_view::npos || dot == 0) {
        return {};
    }
    return file_name.substr(dot + 1);
}

std::string join_texts(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += pieces[i];
    }
    return out;
}

}  // namespace tekamo
