/*
 * Turns Base58 text into bytes by treating it as one large number in base 58. A table built at
 * compile time gives each character's digit, and each digit is multiplied into a little-endian
 * buffer that is reversed at the end. One unknown character rejects the whole text; empty text
 * gives no bytes.
 */
#include "common/base58.h"

#include <algorithm>
#include <array>

namespace tekamo {

namespace {

constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<int, 256> make_digit_table() {
    std::array<int, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < kBase58Alphabet.size(); ++i) {
        table[static_cast<unsigned char>(kBase58Alphabet[i])] = static_cast<int>(i);
    }
    return table;
}

constexpr std::array<int, 256> kDigitValue = make_digit_table();

}  // namespace

std::optional<std::vector<std::uint8_t>> base58_decode(std::string_view text) {
    // Each digit adds less than one byte to the value, so the input length bounds the buffer.
    std::vector<std::uint8_t> little_endian;
    little_endian.reserve(text.size());
    for (const char c : text) {
        const int digit = kDigitValue[static_cast<unsigned char>(c)];
        if (digit < 0) {
            return std::nullopt;
        }
        // The carry never exceeds 57, as (255 × 58 + 57) >> 8 is 57, so a digit adds at most one
        // byte.
        auto carry = static_cast<unsigned int>(digit);
        for (std::uint8_t& byte : little_endian) {
            carry += static_cast<unsigned int>(byte) * 58U;
            byte = static_cast<std::uint8_t>(carry & 0xFFU);
            carry >>= 8;
        }
        while (carry > 0) {
            little_endian.push_back(static_cast<std::uint8_t>(carry & 0xFFU));
            carry >>= 8;
        }
    }

    // A leading '1' is digit 0 and leaves no trace in the number, so it is restored as a zero
    // byte: "112" gives 00 00 01.
    const auto leading_ones = static_cast<std::size_t>(
        std::find_if(text.begin(), text.end(), [](char c) { return c != '1'; }) - text.begin());
    std::vector<std::uint8_t> decoded(leading_ones, 0);
    decoded.insert(decoded.end(), little_endian.rbegin(), little_endian.rend());
    return decoded;
}

}  // namespace tekamo
