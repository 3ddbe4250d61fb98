// The sealed image file byte for byte, and how each kind of content is recognised and opened.
#include "crypto/image_seal.h"

#include <gtest/gtest.h>

#include "common/hash.h"

namespace tekamo {
namespace {

// Reads two digits at a time, so "54454b" gives 0x54, 0x45, 0x4b. An odd last digit is dropped,
// and std::stoi throws when a pair does not start with a hex digit.
Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Builds a key of consecutive bytes: the default gives 00, 01, 02 and so on, which the vectors
// below need, and another start gives a key that must not open them.
VaultKey counting_key(std::uint8_t first = 0) {
    std::array<std::uint8_t, VaultKey::kSize> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return VaultKey(bytes);
}

constexpr ImageNonce kNonce = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5,
                               0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab};
// 22 bytes: the 8-byte PNG signature and 14 characters of text.
const std::string_view kPlain = "\x89PNG\r\n\x1a\nsealed picture";

// Vectors made with an independent AES-GCM implementation: key 00..1f, nonce a0..ab.
constexpr std::string_view kVersion2Item42 =
    "54454b494d4702000e0000006974656d733a34323a696d616765a0a1a2a3a4a5a6a7a8a9aaab6f48326a48c118b5"
    "1100e6bf621ee0ae19cf2d65e0d2e05a761e1baf216a5a8c7ccc04cb90fb";
// Version 1 has no length and no item text: 8 header bytes, 12 nonce bytes, 22 of ciphertext and a
// 16-byte tag. Its ciphertext equals that of version 2 because key and nonce are the same; only
// the tags differ, as version 2 also authenticates the item text.
constexpr std::string_view kVersion1 =
    "54454b494d470100a0a1a2a3a4a5a6a7a8a9aaab6f48326a48c118b51100e6bf621ee0ae19cf2d65e0d25b0e4fea"
    "3acddc841ac44557a4d96d60";
// A version-1 file of one plain byte ("x"): 37 bytes, the shortest that counts as sealed.
constexpr std::string_view kVersion1OneByte =
    "54454b494d470100a0a1a2a3a4a5a6a7a8a9aaab9e21d9824a545b4c8d3d84d06548e03f5b";

// Folds both outcomes into one string, so a test can compare the plain content or the exact error
// text with a single EXPECT_EQ.
std::string opened(std::int64_t id, const Bytes& content, const VaultKey& key = counting_key()) {
    auto plain = open_image_content(key, id, content);
    return plain ? std::string(as_chars(*plain)) : "error: " + plain.error();
}

TEST(SealedImage, VersionTwoIsWrittenByteForByte) {
    const Bytes sealed = seal_image_blob_with_nonce(counting_key(), 42, as_bytes(kPlain), kNonce);
    EXPECT_EQ(to_hex(sealed.data(), sealed.size()), kVersion2Item42);
    // The fixed 40 bytes are header 8, length 4, nonce 12 and tag 16. With the 14 bytes of
    // "items:42:image" and 22 of content the file has 76.
    EXPECT_EQ(sealed.size(), 40 + image_aad(42).size() + kPlain.size());
    EXPECT_EQ(opened(42, sealed), kPlain);
    // A fresh nonce each time.
    EXPECT_NE(seal_image_blob(counting_key(), 42, as_bytes(kPlain)),
              seal_image_blob(counting_key(), 42, as_bytes(kPlain)));
}

// Nothing in a version-1 file names its item, so the id passed in has no effect; the key still has
// to match.
TEST(SealedImage, VersionOneStillOpensForAnyItem) {
    EXPECT_EQ(opened(7, from_hex(kVersion1)), kPlain);
    EXPECT_EQ(opened(99, from_hex(kVersion1)), kPlain);
    EXPECT_EQ(opened(1, from_hex(kVersion1OneByte)), "x");
    EXPECT_EQ(opened(1, from_hex(kVersion1), counting_key(1)),
              "error: 图片校验失败（文件损坏或被篡改，可能来自其他条目）");
}

TEST(SealedImage, ContentIsClassifiedByItsHeaderAndLength) {
    const Bytes v1 = from_hex(kVersion1OneByte);
    const Bytes v2 = from_hex(kVersion2Item42);
    struct Case {
        const char* name;
        Bytes content;
        ImageFileKind kind;
    };
    // Version 1 needs 37 bytes to count as sealed, but version 2 is recognised from its 8 header
    // bytes alone. A version-2 file cut short therefore ends in an error instead of being handed
    // out as plain content.
    const Case cases[] = {
        {"empty", {}, ImageFileKind::plain},
        {"seven header bytes", Bytes(v2.begin(), v2.begin() + 7), ImageFileKind::plain},
        {"version 1 of 36 bytes", Bytes(v1.begin(), v1.end() - 1), ImageFileKind::plain},
        {"version 1 of 37 bytes", v1, ImageFileKind::sealed_v1},
        {"version 2 header alone", Bytes(v2.begin(), v2.begin() + 8), ImageFileKind::sealed_v2},
        {"version 2", v2, ImageFileKind::sealed_v2},
        {"version 3",
         [&] {
             Bytes b = v2;
             b[6] = 3;
             return b;
         }(),
         ImageFileKind::plain},
        {"reserved byte set",
         [&] {
             Bytes b = v2;
             b[7] = 1;
             return b;
         }(),
         ImageFileKind::plain},
        {"lower-case magic",
         [&] {
             Bytes b = v2;
             b[0] = 't';
             return b;
         }(),
         ImageFileKind::plain},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classify_image_file(c.content), c.kind) << c.name;
    }
    // Plain content comes back as it is, a short version-1 header included.
    const Bytes short_v1(v1.begin(), v1.end() - 1);
    EXPECT_EQ(opened(1, short_v1), std::string(as_chars(short_v1)));
}

TEST(SealedImage, DamagedOrForeignVersionTwoFilesAreRefused) {
    const Bytes good = from_hex(kVersion2Item42);
    const std::string short_file = "error: 读取图片解密失败";
    const std::string check_failed = "error: 图片校验失败（文件损坏或被篡改，可能来自其他条目）";
    struct Case {
        const char* name;
        Bytes content;
        std::int64_t id;
        std::string answer;
    };
    Bytes huge_length = good;
    huge_length[11] = 0xff;  // L near 4 GiB, far beyond the file
    Bytes longer_length = good;
    // The text length now takes in the first nonce byte, a0, and the nonce is read as a1 to ab
    // plus the first ciphertext byte, 6f. The 76 bytes still suffice for this layout, so the check
    // fails rather than the length test.
    longer_length[8] = 15;  // one more than the text, so the nonce shifts
    Bytes tampered = good;
    // Index 56 of 76. Ciphertext covers 38 to 59 and the tag starts at 60, so this changes
    // ciphertext and not the tag.
    tampered[good.size() - 20] ^= 1;
    const Case cases[] = {
        {"39 bytes", Bytes(good.begin(), good.begin() + 39), 42, short_file},
        {"header and length only", Bytes(good.begin(), good.begin() + 12), 42, short_file},
        {"length beyond the file", huge_length, 42, short_file},
        {"another item's file", good, 43, check_failed},
        {"length that swallows a byte", longer_length, 42, check_failed},
        {"flipped ciphertext bit", tampered, 42, check_failed},
        {"wrong key", good, 42, check_failed},
    };
    for (const Case& c : cases) {
        // The key is chosen by the case's name, so renaming that case would open the intact file
        // with the right key and fail the test.
        const VaultKey key =
            std::string_view(c.name) == "wrong key" ? counting_key(9) : counting_key();
        EXPECT_EQ(opened(c.id, c.content, key), c.answer) << c.name;
    }
}

}  // namespace
}  // namespace tekamo
