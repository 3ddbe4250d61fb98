#pragma once
// Standard Base64 (A-Z a-z 0-9 + /, "=" padding). The decoder accepts only the one canonical
// encoding of a byte string, so a stored value has exactly one accepted spelling.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tekamo {

enum class Base64ErrorKind {
    InvalidLength,     // not a whole number of four-character groups
    InvalidCharacter,  // outside the alphabet (white space included)
    InvalidPadding,    // "=" anywhere but the last one or two places of the text
    NonZeroUnusedBits  // the last character before the padding carries bits beyond the data
};

struct Base64Error {
    Base64ErrorKind kind;
    std::size_t offset;  // of the offending character; the text length for InvalidLength
};

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

// A short English description; it names positions only, never the input itself.
std::string describe_base64_error(const Base64Error& error);

}  // namespace tekamo
