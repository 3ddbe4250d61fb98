// The archive container: exact sizes, both versions, every check of the reader with its text,
// and agreement with the independent Python reader and writer.
#include "backup/archive.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "tests/backup/reference.h"
#include "tests/store/temp_dir.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;
using testing::run_reference;
using testing::slurp;
using testing::spit;

constexpr const char* kPassphrase = "correct horse";
constexpr const char* kSaltHex = "000102030405060708090a0b0c0d0e0f";

BackupSalt fixed_salt() {
    BackupSalt salt{};
    for (std::size_t i = 0; i < salt.size(); ++i) {
        salt[i] = static_cast<std::uint8_t>(i);
    }
    return salt;
}

// The key is derived on the first call and kept in a function-local static. It belongs to
// kPassphrase and fixed_salt(), whose bytes must stay equal to kSaltHex, or archives from the
// Python writer would no longer open with it.
const VaultKey& fixture_key() {
    static const VaultKey key = derive_backup_key(kPassphrase, fixed_salt()).value();
    return key;
}

// mt19937 gives the same sequence for a seed on every platform, so a payload is reproducible from
// its size and seed. Each byte is the low eight bits of one draw.
std::string pseudo_random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

class Archive : public ::testing::Test {
  protected:
    fs::path at(const std::string& name) const { return dir_.path() / name; }

    // An archive from the Python writer with 16-byte blocks: 40 bytes give blocks of 16, 16 and
    // 8 bytes, so the whole file is 188 bytes and every offset can be tried.
    std::string reference_archive(int version) {
        spit(at("small.payload"), pseudo_random_bytes(40, 1));
        const auto run = run_reference(
            {"encrypt", at("small.payload"), at("small.tkmbak"), kPassphrase, "--version",
             std::to_string(version), "--block-size", "16", "--salt", kSaltHex},
            at("python"));
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return slurp(at("small.tkmbak"));
    }

    // The reader's text, or "" with the decrypted bytes in `plain`.
    std::string decrypt_bytes(const std::string& archive, std::string* plain = nullptr) {
        spit(at("in.tkmbak"), archive);
        auto blocks = decrypt_backup_stream(at("in.tkmbak"), at("out.bin"), fixture_key());
        if (!blocks) {
            return blocks.error();
        }
        if (plain != nullptr) {
            *plain = slurp(at("out.bin"));
        }
        return "";
    }

    testing::TempDir dir_;
};

TEST(BlockAad, IsHeaderSaltAndLittleEndianIndex) {
    const HeaderTag header{'T', 'K', 'M', 'B', 'A', 'K', 2, 0};
    const auto aad = block_aad(header, fixed_salt(), 0x0102030405060708);
    EXPECT_EQ(std::string(aad.begin(), aad.begin() + 8), std::string("TKMBAK\x02\x00", 8));
    EXPECT_EQ(aad[8], 0);
    // Bytes 8 to 23 are the salt, where each value is its own position in the salt, so the last
    // one is 15. The index fills bytes 24 to 31 with its low byte first: 08 at 24 and 01 at 31.
    EXPECT_EQ(aad[23], 15);
    EXPECT_EQ(aad[24], 0x08);
    EXPECT_EQ(aad[31], 0x01);
}

// An archive costs 28 bytes of header and 24 of trailer, plus 32 for each block: 12 of nonce, 4 of
// length and 16 of tag. One payload byte gives 52 + 32 + 1 = 85. With 1048577 bytes, one byte
// spills into a second block: 52 + 64 + 1048577 = 1048693. An empty payload can be written, but
// the reader refuses the result.
TEST_F(Archive, SizesFollowTheBlockLayout) {
    struct Case {
        std::size_t payload;
        std::uint64_t archive;
        std::uint64_t blocks;
    };
    for (const Case& c :
         {Case{0, 52, 0}, Case{1, 85, 1}, Case{1048576, 1048660, 1}, Case{1048577, 1048693, 2}}) {
        SCOPED_TRACE(c.payload);
        const std::string payload = pseudo_random_bytes(c.payload, 2);
        spit(at("p"), payload);
        auto written = encrypt_backup_stream(at("p"), at("a"), fixture_key(), fixed_salt());
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(written->bytes, c.archive);
        EXPECT_EQ(written->blocks, c.blocks);
        EXPECT_EQ(fs::file_size(at("a")), c.archive);
        EXPECT_EQ(fs::status(at("a")).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        std::string plain;
        const std::string refusal = decrypt_bytes(slurp(at("a")), &plain);
        if (c.payload == 0) {
            EXPECT_EQ(refusal, "备份文件是空的");
        } else {
            EXPECT_EQ(refusal, "");
            EXPECT_EQ(plain, payload);
        }
    }
}

TEST_F(Archive, BlockLengthsOfAFullAndAOneByteBlock) {
    spit(at("p"), pseudo_random_bytes(1048577, 3));
    ASSERT_TRUE(encrypt_backup_stream(at("p"), at("a"), fixture_key(), fixed_salt()));
    const std::string archive = slurp(at("a"));
    const auto u32_at = [&](std::size_t offset) {
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i) {
            // Working down from the highest byte reads the number as little-endian. The cast comes
            // before the OR because char may be signed, and a byte such as 0x80 would then set all
            // the upper bits.
            value = (value << 8) | static_cast<std::uint8_t>(archive[offset + i]);
        }
        return value;
    };
    EXPECT_EQ(archive.substr(0, 8), std::string("TKMBAK\x02\x00", 8));
    EXPECT_EQ(u32_at(24), 1048576u);
    // The stored length counts the ciphertext with its 16-byte tag: 1048576 + 16 = 1048592 for the
    // full block and 1 + 16 = 17 for the last. The second block starts after the first one's nonce
    // and length, 16 bytes, plus that stored length.
    EXPECT_EQ(u32_at(28 + 12), 1048592u);
    EXPECT_EQ(u32_at(28 + 16 + 1048592 + 12), 17u);
    const std::string trailer = archive.substr(archive.size() - 24);
    EXPECT_EQ(trailer.substr(0, 8), std::string("TKMEOF\x02\x00", 8));
    EXPECT_EQ(trailer.substr(8, 8), std::string("\x02\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(trailer.substr(16, 8), std::string("\x01\0\x10\0\0\0\0\0", 8));
}

TEST_F(Archive, PythonReadsWhatCppWrites) {
    const std::string payload = pseudo_random_bytes(1048577 + 5000, 4);
    spit(at("p"), payload);
    ASSERT_TRUE(encrypt_backup_stream(at("p"), at("a"), fixture_key(), fixed_salt()));
    const auto run = run_reference({"decrypt", at("a"), at("py.out"), kPassphrase}, at("python"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "2\n");
    EXPECT_EQ(slurp(at("py.out")), payload);
}

TEST_F(Archive, CppReadsWhatPythonWritesInBothVersions) {
    const std::string payload = pseudo_random_bytes(1048577 + 7, 5);
    spit(at("p"), payload);
    for (const char* version : {"1", "2"}) {
        SCOPED_TRACE(version);
        const auto run = run_reference(
            {"encrypt", at("p"), at("a"), kPassphrase, "--version", version, "--salt", kSaltHex},
            at("python"));
        ASSERT_EQ(run.exit_code, 0) << run.err;
        auto blocks = decrypt_backup_stream(at("a"), at("out.bin"), fixture_key());
        ASSERT_TRUE(blocks) << blocks.error();
        EXPECT_EQ(*blocks, 2u);
        EXPECT_EQ(slurp(at("out.bin")), payload);
    }
}

TEST_F(Archive, WrongPassphraseFailsOnTheFirstBlock) {
    spit(at("p"), "some payload");
    // The salt is the same on both sides, so only the key differs. The text is also the one for a
    // damaged block, because a failed tag cannot tell the two causes apart.
    const VaultKey other = derive_backup_key("another passphrase", fixed_salt()).value();
    ASSERT_TRUE(encrypt_backup_stream(at("p"), at("a"), other, fixed_salt()));
    EXPECT_EQ(decrypt_bytes(slurp(at("a"))), "口令不对，或者备份文件已损坏");
}

// Every corruption of the small three-block archive, with the reader's text and whether the
// output file may still hold what it held before (the header tests run before it is created).
TEST_F(Archive, CorruptionTable) {
    const std::string good = reference_archive(2);
    ASSERT_EQ(good.size(), 188u);
    ASSERT_EQ(decrypt_bytes(good), "");

    using Edit = std::function<void(std::string&)>;
    const auto flip = [](std::size_t offset) {
        return Edit([offset](std::string& a) { a[offset] = static_cast<char>(a[offset] ^ 0xFF); });
    };
    const auto set_u64 = [](std::size_t offset, std::uint64_t value) {
        return Edit([=](std::string& a) {
            for (std::size_t i = 0; i < 8; ++i) {
                a[offset + i] = static_cast<char>(value >> (8 * i));
            }
        });
    };
    const std::string magic = "不是有效的塔卡墨备份文件（魔数不符）";
    const std::string auth = "口令不对，或者备份文件已损坏";
    const std::string bad_length = "备份文件已损坏（数据块长度异常）";
    struct Case {
        std::string name;
        Edit edit;
        std::string expected;
        // True demands that out.bin still holds its earlier text, so the refusal must come before
        // the output is opened. False makes no claim about the file.
        bool output_untouched;
    };
    // Offsets in the 188 bytes: block size at 24, blocks at 28, 76 and 124, trailer at 164 with
    // its block count at 172 and its payload size at 180. In block 0 the nonce is at 28, the
    // length at 40, the ciphertext at 44 and the tag from 60 to 75.
    std::vector<Case> cases;
    for (std::size_t i = 0; i < 8; ++i) {
        cases.push_back({"magic byte " + std::to_string(i), flip(i), magic, true});
    }
    // The key passed to the reader is fixed, so a changed salt byte does not lead to a different
    // key. It is caught because the salt is part of the data each block's tag authenticates.
    for (std::size_t i = 8; i < 24; ++i) {
        cases.push_back({"salt byte " + std::to_string(i), flip(i), auth, false});
    }
    // A block size raised from 16 to 239 still decrypts, as it only bounds the block lengths.
    // Lowered to 8 it allows 8 + 16 = 24, less than the stored 32. Flipping byte 40 turns 32 into
    // 223, which is over the bound of 32. With a count of 4, a fourth block would start on the
    // trailer, where the bytes in the place of its length, 176 to 179, are zero.
    cases.insert(
        cases.end(),
        {
            {"block size widened", flip(24), "", false},
            {"block size below the blocks", [](std::string& a) { a[24] = 8; }, bad_length, false},
            {"block size zero", [](std::string& a) { a[24] = 0; }, "备份文件已损坏（块大小异常）",
             true},
            {"block size above 64 MiB", flip(27), "备份文件已损坏（块大小异常）", true},
            {"block 0 nonce", flip(28), auth, false},
            {"block 0 length", flip(40), bad_length, false},
            {"block 0 ciphertext", flip(44), auth, false},
            {"block 0 tag", flip(75), auth, false},
            {"block 1 nonce", flip(76), auth, false},
            {"block 1 length", flip(88), bad_length, false},
            {"block 1 ciphertext", flip(92), auth, false},
            {"block 1 tag", flip(123), auth, false},
            {"blocks 0 and 1 swapped",
             [](std::string& a) {
                 // Both blocks take 48 bytes, so the swap shifts nothing else. Each is intact in
                 // itself and fails only because its index is authenticated: the block sealed as
                 // number 1 now stands at number 0.
                 const std::string first = a.substr(28, 48);
                 a.replace(28, 48, a.substr(76, 48));
                 a.replace(76, 48, first);
             },
             auth, false},
            {"end marker", flip(164), "备份文件已损坏或未完整传输（缺少终止标记）", true},
            {"trailer counts 0 blocks", set_u64(172, 0), "备份文件是空的", false},
            {"trailer counts 2 blocks", set_u64(172, 2),
             "备份文件校验失败：终止标记记录大小 40 字节，实际解密 32 字节", false},
            {"trailer counts 4 blocks", set_u64(172, 4), bad_length, false},
            {"trailer size 41", set_u64(180, 41),
             "备份文件校验失败：终止标记记录大小 41 字节，实际解密 40 字节", false},
            {"27 bytes", [](std::string& a) { a.resize(27); }, "备份文件已损坏（文件长度不足）",
             true},
            {"51 bytes", [](std::string& a) { a.resize(51); },
             "备份文件已损坏（缺少数据块或终止标记）", true},
            {"52 bytes with no block",
             [](std::string& a) { a = a.substr(0, 28) + a.substr(164, 8) + std::string(16, '\0'); },
             "备份文件是空的", false},
        });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string archive = good;
        c.edit(archive);
        spit(at("out.bin"), "kept");
        EXPECT_EQ(decrypt_bytes(archive), c.expected);
        if (c.output_untouched) {
            EXPECT_EQ(slurp(at("out.bin")), "kept");
        }
    }
}

TEST_F(Archive, EveryTruncationIsRefused) {
    const std::string good = reference_archive(2);
    for (std::size_t size = 0; size < good.size(); ++size) {
        SCOPED_TRACE(size);
        // The limits are the 28-byte header and the 52 bytes of header plus trailer. From 52 bytes
        // on a trailer would fit, but the last 24 bytes of a cut file do not start with the end
        // marker.
        const std::string expected = size < 28 ? "备份文件已损坏（文件长度不足）"
                                     : size < 52 ? "备份文件已损坏（缺少数据块或终止标记）"
                                                 : "备份文件已损坏或未完整传输（缺少终止标记）";
        EXPECT_EQ(decrypt_bytes(good.substr(0, size)), expected);
    }
}

// The trailer ends the file: whatever follows it, even a second copy of it, is refused.
TEST_F(Archive, BytesAfterTheTrailerAreRefused) {
    const std::string good = reference_archive(2);
    ASSERT_EQ(decrypt_bytes(good), "");
    const std::string trailer = good.substr(good.size() - 24);
    // With the trailer repeated, the last 24 bytes are a valid trailer in themselves. Refusing
    // that case takes more than a look at the end of the file: the last counted block ends at 164,
    // while the final trailer starts at 188.
    for (const std::string& tail : {std::string(100, '\0'), trailer, std::string(1, 'x')}) {
        SCOPED_TRACE(tail.size());
        EXPECT_EQ(decrypt_bytes(good + tail), "备份文件已损坏或未完整传输（缺少终止标记）");
    }
}

// A version 1 file has no trailer: it may end after a block or inside the next nonce.
TEST_F(Archive, VersionOneEnds) {
    const std::string good = reference_archive(1);
    ASSERT_EQ(good.size(), 164u);
    struct Case {
        std::size_t size;
        std::string expected;
        std::size_t plain;
    };
    // Block 0 ends at 76. At 80 just four bytes of the next nonce follow, which still counts as an
    // end, so its 16 bytes are accepted. At 90 the nonce is whole but the length has two of its
    // four bytes, and at 100 the ciphertext stops after eight bytes; both are refused.
    for (const Case& c :
         {Case{164, "", 40}, Case{28, "备份文件是空的", 0}, Case{76, "", 16}, Case{80, "", 16},
          Case{90, "备份文件不完整", 0}, Case{100, "备份文件不完整（密文块截断）", 0}}) {
        SCOPED_TRACE(c.size);
        std::string plain;
        EXPECT_EQ(decrypt_bytes(good.substr(0, c.size), &plain), c.expected);
        if (c.expected.empty()) {
            EXPECT_EQ(plain.size(), c.plain);
        }
    }
}

TEST_F(Archive, MissingFilesNameTheStep) {
    auto written = encrypt_backup_stream(at("none"), at("a"), fixture_key(), fixed_salt());
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("打开临时文件失败：")) << written.error();
    auto read = decrypt_backup_stream(at("none"), at("out"), fixture_key());
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("打开备份失败：")) << read.error();
}

TEST(BackupKey, MatchesThePythonDerivation) {
    testing::TempDir dir;
    const auto run = run_reference({"key", kPassphrase, kSaltHex}, dir.path() / "python");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::string hex;
    // The high half of each byte goes first, so 0xA5 becomes "a5", matching the lower-case text
    // the Python side prints.
    for (const std::uint8_t byte : fixture_key().bytes()) {
        constexpr const char* kDigits = "0123456789abcdef";
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    EXPECT_EQ(run.out, hex + "\n");
    EXPECT_EQ(salt_missing_error(), "读不到加密盐");
}

}  // namespace
}  // namespace tekamo
