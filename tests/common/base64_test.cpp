/*
 * Checks base64_encode and base64_decode together: fixed vectors in both directions, a round trip
 * over all byte values, and a table of refused texts. Decoding is strict, so each byte sequence
 * has a single accepted text, and a refusal carries an error kind and an offset. The last test
 * fixes the wording made from such an error, which gives a number and never quotes the input.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tekamo {
namespace {

// The vectors keep their bytes in a std::string, so the decoded vector is converted before the two
// are compared.
std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // The last row covers the two symbols that are not letters or digits: its 24 bits split into
    // 62, 63, 62, 63, which is "+/+/".
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF\xBF", "+/+/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        const auto decoded = base64_decode(c.text);
        ASSERT_TRUE(decoded.has_value()) << c.text;
        EXPECT_EQ(as_text(*decoded), c.bytes);
    }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryTailLength) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(i));
    }
    // Modulo 3 these sizes leave 2, 0 and 1 bytes, so the text ends in one pad, none and two pads;
    // only the size 256 includes the byte 0xFF.
    for (std::size_t size : {254U, 255U, 256U}) {
        const std::vector<std::uint8_t> part(bytes.begin(), bytes.begin() + size);
        const auto decoded = base64_decode(base64_encode(part));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, part);
    }
}

TEST(Base64, RefusesEveryNonCanonicalForm) {
    struct Case {
        std::string text;
        Base64ErrorKind kind;
        std::size_t offset;
    };
    // The length is judged before the content: " Zm9v" is refused for its 5 bytes, not for the
    // space. For InvalidLength the offset is the length of the text, otherwise it is the position
    // of the byte at fault. With unused bits that is the last data character, so "Zh==" gives 1.
    const Case cases[] = {
        {"Zg=", Base64ErrorKind::InvalidLength, 3},  // missing pad
        {"Zg", Base64ErrorKind::InvalidLength, 2},   // no padding at all
        {"Zm9vYg=", Base64ErrorKind::InvalidLength, 7},
        {" Zm9v", Base64ErrorKind::InvalidLength, 5},
        {"Zm9v\n", Base64ErrorKind::InvalidLength, 5},
        {"Zm 9", Base64ErrorKind::InvalidCharacter, 2},  // white space inside
        {"Zm9\t", Base64ErrorKind::InvalidCharacter, 3},
        {"Zm-_", Base64ErrorKind::InvalidCharacter, 2},  // URL-safe alphabet
        {"\xC3\xA9Zg", Base64ErrorKind::InvalidCharacter, 0},
        {"Zm9v\r\nZg", Base64ErrorKind::InvalidCharacter, 4},
        {"Z===", Base64ErrorKind::InvalidPadding, 1},  // three pads
        {"====", Base64ErrorKind::InvalidPadding, 0},
        {"Zg=a", Base64ErrorKind::InvalidPadding, 2},  // pad before data
        {"=Zg=", Base64ErrorKind::InvalidPadding, 0},
        {"Zg==Zg==", Base64ErrorKind::InvalidPadding, 2},  // pad inside the text
        {"Zm9v====", Base64ErrorKind::InvalidPadding, 4},
        {"Zh==", Base64ErrorKind::NonZeroUnusedBits, 1},  // 'h' leaves 0001 unused
        {"Zm9=", Base64ErrorKind::NonZeroUnusedBits, 2},  // '9' leaves 01 unused
    };
    for (const Case& c : cases) {
        const auto decoded = base64_decode(c.text);
        ASSERT_FALSE(decoded.has_value()) << c.text;
        EXPECT_EQ(decoded.error().kind, c.kind) << c.text;
        EXPECT_EQ(decoded.error().offset, c.offset) << c.text;
    }
}

TEST(Base64, ErrorDescriptionNamesThePositionNotTheInput) {
    // Eight valid characters and a space make 9 bytes, so the length is what gets reported.
    const auto decoded = base64_decode("c2VjcmV0 ");
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(describe_base64_error(decoded.error()), "invalid length 9 (not a multiple of 4)");
    EXPECT_EQ(describe_base64_error({Base64ErrorKind::InvalidCharacter, 3}),
              "invalid character at offset 3");
}

}  // namespace
}  // namespace tekamo
