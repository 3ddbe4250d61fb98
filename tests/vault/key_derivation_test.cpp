/*
 * Pins the result of derive_vault_key, because a passphrase that gave another key would no longer
 * open existing vaults. Salts follow a fixed counting pattern, so runs are repeatable, and keys
 * are compared as hex or with each other.
 */
#include "vault/key_derivation.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "common/hash.h"

namespace tekamo {
namespace {

// counting_salt(4) gives 0, 1, 2, 3; the cast would wrap after 255.
std::vector<std::uint8_t> counting_salt(std::size_t size) {
    std::vector<std::uint8_t> salt(size);
    for (std::size_t i = 0; i < size; ++i) {
        salt[i] = static_cast<std::uint8_t>(i);
    }
    return salt;
}

std::string hex_of(const VaultKey& key) {
    return to_hex(key.bytes().data(), key.bytes().size());
}

TEST(DeriveVaultKey, KnownAnswer) {
    const auto key = derive_vault_key("correct horse", counting_salt(16));
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(hex_of(*key), "d00b90c40f918cf889780d7d3a9ec3c2b1719df87dc5e4d4d93ea6163db04e17");
}

TEST(DeriveVaultKey, WhiteSpaceAroundThePassphraseDoesNotCount) {
    const auto bare = derive_vault_key("correct horse", counting_salt(16));
    ASSERT_TRUE(bare.has_value());
    // Covers ASCII white space as well as the ideographic and no-break spaces, at either end.
    for (const char* typed :
         {"  correct horse\n", "\u3000correct horse\t", "\u00a0correct horse"}) {
        const auto key = derive_vault_key(typed, counting_salt(16));
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(*key, *bare) << typed;
    }
    // Blank input trims to the empty passphrase, which gives a key, not an error.
    const auto blank = derive_vault_key(" \u3000\n", counting_salt(16));
    const auto empty = derive_vault_key("", counting_salt(16));
    ASSERT_TRUE(blank.has_value() && empty.has_value());
    EXPECT_EQ(*blank, *empty);
}

TEST(DeriveVaultKey, ShortSaltNamesTheLibraryReasonAndTheLength) {
    // Seven is one byte under the minimum; eight passes below.
    const auto key = derive_vault_key("correct horse", counting_salt(7));
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(),
              "派生密钥失败：salt is too short（盐长 7 字节，至少需要 8 字节，库文件可能已损坏）");
    EXPECT_TRUE(derive_vault_key("correct horse", counting_salt(8)).has_value());
}

}  // namespace
}  // namespace tekamo
