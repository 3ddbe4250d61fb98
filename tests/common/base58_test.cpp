/*
 * Checks base58_decode against fixed pairs of text and bytes, and by decoding what a small encoder
 * written here produces. Text with a character outside the alphabet must give an empty result,
 * while empty text is valid and gives no bytes. The fixed pairs do not depend on the encoder, so
 * they would show a mistake that the encoder and the decoder had in common.
 */
#include "common/base58.h"

#include <gtest/gtest.h>

#include <string>

namespace tekamo {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Reference encoder, only to check that decoding inverts it.
std::string encode(const Bytes& bytes) {
    static constexpr std::string_view kAlphabet =
        "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    Bytes value(bytes);
    std::string digits;
    std::size_t start = 0;
    // Leading zero bytes do not change the number's value, so the division below would lose them;
    // they are counted here and written as one '1' each.
    while (start < value.size() && value[start] == 0) {
        ++start;
    }
    // Each pass divides the big-endian number by 58 in place and yields the next digit, lowest
    // first. For {0x01, 0x00}, which is 256, the first pass leaves 4 with remainder 24 ('R') and
    // the second gives 4 ('5'), so the reversed text is "5R".
    for (std::size_t first = start; first < value.size();) {
        unsigned int remainder = 0;
        for (std::size_t i = first; i < value.size(); ++i) {
            // The remainder is at most 57, so current is at most 14847 and its quotient by 58
            // still fits in a byte.
            const unsigned int current = remainder * 256 + value[i];
            value[i] = static_cast<std::uint8_t>(current / 58);
            remainder = current % 58;
        }
        digits.push_back(kAlphabet[remainder]);
        while (first < value.size() && value[first] == 0) {
            ++first;
        }
    }
    return std::string(start, '1') + std::string(digits.rbegin(), digits.rend());
}

TEST(Base58, DecodesKnownValues) {
    struct Case {
        std::string_view text;
        Bytes expected;
    };
    const Case cases[] = {
        {"", {}},
        {"1", {0x00}},
        {"111", {0x00, 0x00, 0x00}},
        {"2", {0x01}},
        {"z", {57}},
        {"21", {58}},
        {"5R", {0x01, 0x00}},
        {"1112", {0x00, 0x00, 0x00, 0x01}},
        {"StV1DL6CwTryKyV", bytes_of("hello world")},
    };
    for (const Case& c : cases) {
        const auto decoded = base58_decode(c.text);
        ASSERT_TRUE(decoded.has_value()) << c.text;
        EXPECT_EQ(*decoded, c.expected) << c.text;
    }
}

TEST(Base58, CharacterOutsideAlphabetGivesNothing) {
    for (const std::string_view text : {"0", "O", "I", "l", "abc+", "ab c", "1\xC3\xA9", "+"}) {
        EXPECT_FALSE(base58_decode(text).has_value()) << text;
    }
}

TEST(Base58, InvertsEncodingIncludingLeadingZerosAndLongValues) {
    // 300 bytes make the values wrap past 255, and as 7 is odd every byte value occurs.
    Bytes counting(300);
    for (std::size_t i = 0; i < counting.size(); ++i) {
        counting[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    const Bytes samples[] = {
        Bytes(32, 0x00), Bytes(32, 0xFF), Bytes{0x00, 0x00, 0xFF, 0x00}, {0x41, 0x00}, counting,
    };
    for (const Bytes& sample : samples) {
        const auto decoded = base58_decode(encode(sample));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, sample) << encode(sample);
    }
}

}  // namespace
}  // namespace tekamo
