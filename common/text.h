#pragma once
// UTF-8 and white-space helpers shared by every subsystem.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tekamo {

// Decodes one scalar value at `pos`; on an invalid sequence returns U+FFFD and length 1.
struct DecodedChar {
    char32_t code_point;
    std::size_t length;
    bool valid;
};
DecodedChar decode_utf8_at(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);
// Replaces every invalid sequence with U+FFFD, so the result is always valid UTF-8.
std::string to_valid_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t code_point);

// The Unicode White_Space property.
bool is_white_space(char32_t code_point);
std::string_view trim(std::string_view text);
bool contains_white_space(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

std::size_t char_count(std::string_view text);
// The first `max_chars` characters (the whole text when shorter); never splits a character.
std::string_view cut_chars(std::string_view text, std::size_t max_chars);
// The largest character boundary at or below `byte_index`.
std::size_t floor_char_boundary(std::string_view text, std::size_t byte_index);

// Pieces between line feeds; a carriage return before a line feed belongs to the break,
// and no empty piece follows a final line feed.
std::vector<std::string_view> split_lines(std::string_view text);
bool is_multi_line(std::string_view text);

// ASCII "0" to "9" only, in order: full-width and other Unicode digits are skipped (no byte of
// a multi-byte character is an ASCII digit).
std::string ascii_digits(std::string_view text);
inline bool is_ascii_upper(char c) {
    return c >= 'A' && c <= 'Z';
}
inline bool is_ascii_lower(char c) {
    return c >= 'a' && c <= 'z';
}
inline bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
inline bool is_ascii_letter(char c) {
    return is_ascii_upper(c) || is_ascii_lower(c);
}
inline bool is_ascii_alnum(char c) {
    return is_ascii_letter(c) || is_ascii_digit(c);
}

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view text);
bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
bool contains(std::string_view text, std::string_view needle);
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles);
// The trimmed, non-empty pieces of `text` between occurrences of `separator`.
std::vector<std::string_view> split_trimmed(std::string_view text, std::string_view separator);
// `text` with every `from` replaced by `to`; an empty `from` replaces nothing.
std::string replace_every(std::string_view text, std::string_view from, std::string_view to);
// What follows the last dot of a file name; empty when there is none or the name starts with it.
std::string_view extension_of(std::string_view file_name);
// The pieces with `separator` between each two.
std::string join_texts(const std::vector<std::string>& pieces, std::string_view separator);

}  // namespace tekamo
