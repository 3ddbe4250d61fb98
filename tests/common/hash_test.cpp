/*
 * Checks the hash functions by comparing the hex form of their digests with fixed values. Since
 * each comparison goes through to_hex, that function has a test of its own for digit order, case
 * and padding. The message lengths are chosen around the block sizes, where padding mistakes show.
 */
#include "common/hash.h"

#include <gtest/gtest.h>

namespace tekamo {
namespace {

std::string counting_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i % 256);
    }
    return bytes;
}

struct DigestCase {
    std::string message;
    const char* expected_hex;
};

// Expected values beyond the published ones come from a separate Keccak-f[1600] written
// from the reference description; 135, 136 and 200 bytes cover the padding and block edges.
TEST(Hash, Keccak256IsEthereumKeccakNotSha3) {
    // Keccak-256 takes in 136 bytes per block: 135 leaves one byte for the padding, 136 needs a
    // further block for it, and 200 spans two blocks. SHA3-256 pads with different bits, so its
    // digests differ even for the empty message.
    const DigestCase cases[] = {
        {"", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
        {"abc", "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
        {std::string(135, 'a'), "34367dc248bbd832f4e3e69dfaac2f92638bd0bbd18f2912ba4ef454919cf446"},
        {std::string(136, 'a'), "a6c4d403279fe3e0af03729caada8374b5ca54d8065329a3ebcaeb4b60aa386e"},
        {counting_bytes(200), "bfb0aa97863e797943cf7c33bb7e880bb4543f3d2703c0923c6901c2af57b890"},
    };
    for (const DigestCase& c : cases) {
        EXPECT_EQ(to_hex(keccak256(c.message)), c.expected_hex) << c.message.size() << " bytes";
    }
}

TEST(Hash, Sha256MatchesStandardVectors) {
    // The third message is 56 bytes long, so the padding with its 8-byte length no longer fits in
    // the first 64-byte block. The million bytes fill exactly 15625 blocks.
    const DigestCase cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const DigestCase& c : cases) {
        EXPECT_EQ(to_hex(sha256(c.message)), c.expected_hex) << c.message.size() << " bytes";
    }
}

// The second round takes the 32 raw digest bytes, not their 64 hex characters.
TEST(Hash, DoubleSha256HashesTheDigestBytes) {
    EXPECT_EQ(to_hex(double_sha256("hello")),
              "9595c9df90075148eb06860365df33584b75bff782a510c6cd4883a419833d50");
}

TEST(Hash, HexIsLowerCaseTwoDigitsPerByte) {
    const std::uint8_t bytes[] = {0x00, 0x0F, 0xA0, 0xFF};
    EXPECT_EQ(to_hex(bytes, sizeof bytes), "000fa0ff");
    EXPECT_EQ(to_hex(bytes, 0), "");
}

}  // namespace
}  // namespace tekamo
