/*
 * Converts between bytes and padded Base64 text. Encoding takes three bytes at a time and pads the
 * last group. Decoding first checks the length, the characters, the padding and the unused bits,
 * and only then builds the output, so a failure returns a kind and an offset but no partial data.
 * Both directions derive from the same alphabet string.
 */
#include "common/base64.h"

#include <array>

namespace tekamo {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(kNotInAlphabet);
    for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
        table[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}
constexpr std::array<std::uint8_t, 256> kDecodeTable = make_decode_table();

std::unexpected<Base64Error> fail(Base64ErrorKind kind, std::size_t offset) {
    return std::unexpected(Base64Error{kind, offset});
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += kBase64Alphabet[(group >> 18) & 0x3F];
        out += kBase64Alphabet[(group >> 12) & 0x3F];
        out += kBase64Alphabet[(group >> 6) & 0x3F];
        out += kBase64Alphabet[group & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The missing bytes count as zero bits: the single byte 0x4D splits into 19 and 16 and
        // becomes "TQ==".
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) {
            group |= std::uint32_t{bytes[i + 1]} << 8;
        }
        out += kBase64Alphabet[(group >> 18) & 0x3F];
        out += kBase64Alphabet[(group >> 12) & 0x3F];
        out += rest == 2 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    return base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return fail(Base64ErrorKind::InvalidLength, text.size());
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        // The text is not empty and its length is a multiple of 4, so there are at least four
        // characters to look back on.
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    const std::size_t data_chars = text.size() - padding;
    // Only the trailing one or two '=' were set aside, so any other is refused here: "A===" fails
    // at offset 1. Once this loop passes, the table gives 0 to 63 for every data character.
    for (std::size_t i = 0; i < data_chars; ++i) {
        const char c = text[i];
        if (c == '=') {
            return fail(Base64ErrorKind::InvalidPadding, i);
        }
        if (kDecodeTable[static_cast<unsigned char>(c)] == kNotInAlphabet) {
            return fail(Base64ErrorKind::InvalidCharacter, i);
        }
    }
    // One pad leaves 2 unused bits in the last data character, two pads leave 4.
    if (padding > 0) {
        // Without this check "TR==" would decode to the same byte as "TQ=="; R is 17, and 17 &
        // 0x0F is 1, so it is refused.
        const std::uint8_t unused_mask = padding == 1 ? 0x03 : 0x0F;
        const std::size_t last = data_chars - 1;
        if ((kDecodeTable[static_cast<unsigned char>(text[last])] & unused_mask) != 0) {
            return fail(Base64ErrorKind::NonZeroUnusedBits, last);
        }
    }

    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 - padding);
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (std::size_t i = 0; i < data_chars; ++i) {
        // Bits already output are not cleared; they move up and out of the 32-bit value, and the
        // 0xFF mask below hides them until then.
        bits = (bits << 6) | kDecodeTable[static_cast<unsigned char>(text[i])];
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            out.push_back(static_cast<std::uint8_t>((bits >> bit_count) & 0xFF));
        }
    }
    return out;
}

std::string describe_base64_error(const Base64Error& error) {
    switch (error.kind) {
        case Base64ErrorKind::InvalidLength:
            return "invalid length " + std::to_string(error.offset) + " (not a multiple of 4)";
        case Base64ErrorKind::InvalidCharacter:
            return "invalid character at offset " + std::to_string(error.offset);
        case Base64ErrorKind::InvalidPadding:
            return "misplaced padding at offset " + std::to_string(error.offset);
        case Base64ErrorKind::NonZeroUnusedBits:
            return "non-zero unused bits at offset " + std::to_string(error.offset);
    }
    return "invalid Base64";
}

}  // namespace tekamo
