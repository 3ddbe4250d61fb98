/*
 * Checks how text fields are sealed into printable strings and opened again. A sealed value is a
 * seven-character prefix followed by the Base64 of nonce, ciphertext and tag, and in the current
 * form it is bound to associated data that names its storage place. seal_field and unseal_value
 * take key and associated data as arguments, and unseal_field also lets unsealed text through. The
 * item functions work out the associated data from id and column and use the key in a shared
 * holder, so their tests go through a fixture that clears it.
 */
#include "crypto/sealed_field.h"
#include "store/vault_key.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base64.h"

namespace tekamo {
namespace {

// Gives repeatable keys that differ by seed: seed 1 starts 1, 8, 15 and seed 2 starts 2, 9, 16.
VaultKey key_of(std::uint8_t seed) {
    std::array<std::uint8_t, VaultKey::kSize> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return VaultKey(bytes);
}

const VaultKey kKey = key_of(1);
const VaultKey kOtherKey = key_of(2);
const std::string kTitleAad = "items:7:title";

std::string body_of(const std::string& sealed) {
    // Skips the seven characters of "enc:v2:" or "enc:v1:". A shorter string makes substr throw.
    return sealed.substr(7);
}

// Re-encodes the sealed bytes after `change` so the Base64 stays canonical.
template <typename Change>
std::string with_bytes_changed(const std::string& sealed, Change change) {
    // The result is dereferenced unchecked, so the body passed in must be valid Base64.
    std::vector<std::uint8_t> bytes = *base64_decode(body_of(sealed));
    change(bytes);
    return sealed.substr(0, 7) + base64_encode(bytes);
}

TEST(SealField, SealedLengthFollowsThePlaintextLength) {
    for (std::size_t n : {0U, 1U, 2U, 3U, 4U, 100U, 1000U}) {
        const std::string plaintext(n, 'x');
        const std::string sealed = seal_field(kKey, kTitleAad, plaintext);
        EXPECT_TRUE(sealed.starts_with("enc:v2:"));
        // Nonce and tag add 28 bytes, and Base64 turns each started group of 3 into 4 characters.
        // For n = 0, 1 and 2 that is 10 groups and 47 characters in all; n = 3 needs 11 groups and
        // gives 51.
        EXPECT_EQ(sealed.size(), 7 + 4 * ((n + 28 + 2) / 3)) << n;
        EXPECT_EQ(unseal_value(kKey, kTitleAad, sealed), plaintext) << n;
    }
    EXPECT_EQ(seal_field(kKey, kTitleAad, "").size(), 47U);
}

TEST(SealField, EverySealingDrawsAFreshNonce) {
    const std::string first = seal_field(kKey, kTitleAad, "同一段文字");
    const std::string second = seal_field(kKey, kTitleAad, "同一段文字");
    EXPECT_NE(first, second);
    EXPECT_EQ(unseal_value(kKey, kTitleAad, first), "同一段文字");
    EXPECT_EQ(unseal_value(kKey, kTitleAad, second), "同一段文字");
}

TEST(UnsealValue, ReportsEachKindOfFailure) {
    const std::string sealed = seal_field(kKey, kTitleAad, "secret");
    const std::string sealed_empty = seal_field(kKey, kTitleAad, "");  // ends in "=="
    // One byte short of the 28 that nonce and tag take. The Base64 itself is valid, yet such a
    // body is reported as InvalidBase64 too.
    const std::vector<std::uint8_t> bytes27(27, 0xAB);
    struct Case {
        std::string name;
        std::string stored;
        // A reference, so the key must outlive the table; both keys used here are globals.
        const VaultKey& key;
        std::string aad;
        SealError error;
    };
    // Each case gets past the checks that come before the one it aims at. The 40 hyphens have a
    // valid length, so only the alphabet rejects them. The cut tag leaves 33 of 34 bytes, above
    // the minimum of 28, so authentication fails. The non-UTF-8 text is sealed with the right key,
    // because the text is judged only after it has opened.
    const Case cases[] = {
        {"empty", "", kKey, kTitleAad, SealError::NotSealed},
        {"six bytes", "enc:v2", kKey, kTitleAad, SealError::NotSealed},
        {"plain", "just a note", kKey, kTitleAad, SealError::NotSealed},
        {"upper-case prefix", "ENC:V2:" + body_of(sealed), kKey, kTitleAad, SealError::NotSealed},
        {"other version", "enc:v3:" + body_of(sealed), kKey, kTitleAad, SealError::NotSealed},
        {"empty body", "enc:v2:", kKey, kTitleAad, SealError::InvalidBase64},
        {"27 bytes", "enc:v2:" + base64_encode(bytes27), kKey, kTitleAad, SealError::InvalidBase64},
        {"missing pad", sealed_empty.substr(0, sealed_empty.size() - 1), kKey, kTitleAad,
         SealError::InvalidBase64},
        {"trailing line feed", sealed + "\n", kKey, kTitleAad, SealError::InvalidBase64},
        {"URL-safe body", "enc:v2:" + std::string(40, '-'), kKey, kTitleAad,
         SealError::InvalidBase64},
        {"wrong key", sealed, kOtherKey, kTitleAad, SealError::AuthFailed},
        {"other column", sealed, kKey, "items:7:content", SealError::AuthFailed},
        {"other item", sealed, kKey, "items:8:title", SealError::AuthFailed},
        {"no associated data", sealed, kKey, "", SealError::AuthFailed},
        {"damaged ciphertext",
         with_bytes_changed(sealed, [](std::vector<std::uint8_t>& b) { b[12] ^= 1; }), kKey,
         kTitleAad, SealError::AuthFailed},
        {"damaged nonce",
         with_bytes_changed(sealed, [](std::vector<std::uint8_t>& b) { b[0] ^= 0x80; }), kKey,
         kTitleAad, SealError::AuthFailed},
        {"cut tag", with_bytes_changed(sealed, [](std::vector<std::uint8_t>& b) { b.pop_back(); }),
         kKey, kTitleAad, SealError::AuthFailed},
        {"forged non-UTF-8", seal_field(kKey, kTitleAad, "ok\xFF\xFE"), kKey, kTitleAad,
         SealError::InvalidUtf8},
    };
    for (const Case& c : cases) {
        const auto opened = unseal_value(c.key, c.aad, c.stored);
        // Must stop the test here, as error() may not be read from a result that holds a value.
        ASSERT_FALSE(opened.has_value()) << c.name;
        EXPECT_EQ(opened.error(), c.error) << c.name;
    }
    EXPECT_EQ(unseal_value(kKey, kTitleAad, sealed), "secret");
}

TEST(UnsealValue, OlderFormOpensWithAnyAssociatedData) {
    // The older form is the current one sealed without associated data, under the other prefix.
    const std::string v1 = "enc:v1:" + body_of(seal_field(kKey, "", "旧的值"));
    // The prefix decides: under "enc:v1:" the caller's associated data is ignored, so each of
    // these opens the same value.
    for (const std::string aad : {"", "items:7:title", "settings:enc_verifier"}) {
        EXPECT_EQ(unseal_value(kKey, aad, v1), "旧的值") << aad;
        EXPECT_EQ(unseal_field(kKey, aad, v1), "旧的值") << aad;
    }
    EXPECT_EQ(unseal_value(kOtherKey, kTitleAad, v1).error(), SealError::AuthFailed);
    // The same bytes under the current prefix are bound to their (empty) associated data.
    const std::string v2 = "enc:v2:" + body_of(v1);
    // Opens only because the bytes were sealed with empty associated data, which the current
    // prefix does take into account.
    EXPECT_EQ(unseal_value(kKey, "", v2), "旧的值");
    EXPECT_EQ(unseal_value(kKey, kTitleAad, v2).error(), SealError::AuthFailed);
}

TEST(UnsealField, PlainValuesPassThroughAndSealedOnesOpen) {
    // Where unseal_value answers NotSealed, unseal_field returns the text unchanged. "enc:v2"
    // lacks the last colon, and the prefix is matched by exact case and known version.
    for (const std::string plain :
         {"", "abc", "enc:v2", "ENC:V2:Zm9v", "enc:v3:Zm9vYmFy", "Enc:v1:Zm9v", "a longer note"}) {
        EXPECT_EQ(unseal_field(kKey, kTitleAad, plain), plain) << plain;
    }
    EXPECT_EQ(unseal_field(kKey, kTitleAad, seal_field(kKey, kTitleAad, "x")), "x");
    // With a full known prefix the value counts as sealed, so a bad body is an error and is not
    // passed through as text.
    EXPECT_EQ(unseal_field(kKey, kTitleAad, "enc:v2:!!!!").error(), SealError::InvalidBase64);
    EXPECT_EQ(unseal_field(kOtherKey, kTitleAad, seal_field(kKey, kTitleAad, "x")).error(),
              SealError::AuthFailed);
}

// Fixes both number and text of each kind, so reordering the enumerators fails here.
TEST(SealError, KindsKeepTheirNumbersAndTexts) {
    struct Case {
        SealError error;
        int number;
        std::string text;
    };
    const Case cases[] = {
        {SealError::NotSealed, 0, "not_sealed"},
        {SealError::InvalidBase64, 1, "invalid_base64"},
        {SealError::AuthFailed, 2, "auth_failed"},
        {SealError::InvalidUtf8, 3, "invalid_utf8"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<int>(c.error), c.number);
        EXPECT_EQ(seal_error_text(c.error), c.text);
    }
}

// These strings are authenticated with the values, so a changed format would leave values sealed
// under the old one unable to open.
TEST(AssociatedData, NamesTheStoragePlace) {
    EXPECT_EQ(item_field_aad(42, "meta"), "items:42:meta");
    EXPECT_EQ(item_field_aad(-3, "note"), "items:-3:note");
    EXPECT_EQ(settings_aad("enc_verifier"), "settings:enc_verifier");
    EXPECT_EQ(settings_aad("ai_byok_api_key"), "settings:ai_byok_api_key");
}

// The key holder outlives a single test. Clearing it on both sides keeps a key set by one test
// from reaching the next, even when a test stops early.
class ItemFields : public ::testing::Test {
  protected:
    void SetUp() override { clear_vault_key(); }
    void TearDown() override { clear_vault_key(); }
};

TEST_F(ItemFields, WithAKeyFieldsAreSealedForTheirPlace) {
    set_vault_key(kKey);
    const std::string sealed = seal_item_field(7, "title", "标题");
    EXPECT_TRUE(sealed.starts_with("enc:v2:"));
    EXPECT_EQ(unseal_item_field(7, "title", sealed), "标题");
    // Opening with the explicit text shows which associated data seal_item_field used for id 7 and
    // column title.
    EXPECT_EQ(unseal_field(kKey, "items:7:title", sealed), "标题");
    // Copied into another column of the item, or into another item, it no longer opens.
    EXPECT_EQ(unseal_item_field(7, "content", sealed).error(), SealError::AuthFailed);
    EXPECT_EQ(unseal_item_field(8, "title", sealed).error(), SealError::AuthFailed);
    // Under another key it does not open either.
    set_vault_key(kOtherKey);
    EXPECT_EQ(unseal_item_field(7, "title", sealed).error(), SealError::AuthFailed);
}

// Differs from seal_field, which turns an empty text into 47 characters: here an empty value stays
// empty even with a key set.
TEST_F(ItemFields, EmptyValuesAreNeverSealed) {
    set_vault_key(kKey);
    EXPECT_EQ(seal_item_field(7, "note", ""), "");
    EXPECT_EQ(unseal_item_field(7, "note", ""), "");
}

// Sealing without a key returns the text as it is, but a sealed value gives AuthFailed and never
// its raw sealed text.
TEST_F(ItemFields, WithoutAKeyValuesStayPlainAndSealedOnesFail) {
    set_vault_key(kKey);
    const std::string sealed = seal_item_field(7, "tags", "a,b");
    clear_vault_key();
    EXPECT_EQ(seal_item_field(7, "tags", "a,b"), "a,b");
    EXPECT_EQ(unseal_item_field(7, "tags", sealed).error(), SealError::AuthFailed);
    EXPECT_EQ(unseal_item_field(7, "tags", ""), "");
}

TEST_F(ItemFields, PlainValuesPassThroughWithOrWithoutAKey) {
    // The keyless round has to come first: it relies on SetUp having cleared the holder, and the
    // second round leaves a key in it.
    for (bool with_key : {false, true}) {
        if (with_key) {
            set_vault_key(kKey);
        }
        EXPECT_EQ(unseal_item_field(7, "content", "abc"), "abc");
        EXPECT_EQ(unseal_item_field(7, "content", "a longer plain value"), "a longer plain value");
        EXPECT_EQ(unseal_item_field(7, "content", "enc:v9:Zm9v"), "enc:v9:Zm9v");
    }
}

TEST_F(ItemFields, ABrokenKeyHolderReadsAsNoKey) {
    set_vault_key(kKey);
    const std::string sealed = seal_item_field(7, "title", "t");
    // The callback throws without touching the key. The exception reaches the caller, and from
    // then on the holder reads as empty, as the next two checks show.
    EXPECT_THROW(vault_key_state().write(
                     [](std::optional<VaultKey>&) { throw std::runtime_error("writer failed"); }),
                 std::runtime_error);
    EXPECT_EQ(seal_item_field(7, "title", "t"), "t");
    EXPECT_EQ(unseal_item_field(7, "title", sealed).error(), SealError::AuthFailed);
}

// Pins the digests to known SHA-256 values; the Chinese text is hashed as its encoded bytes.
TEST(Digests, AreLowerCaseHexSha256) {
    const std::string empty_sha256 =
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    EXPECT_EQ(content_hash(""), empty_sha256);
    EXPECT_EQ(content_hash("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(content_hash("中文"),
              "72726d8818f693066ceb69afa364218b692e62ea92b385782363780f47529c21");
    std::vector<std::uint8_t> salt;
    // The salt is the 16 bytes 00 to 0f.
    for (std::uint8_t i = 0; i < 16; ++i) {
        salt.push_back(i);
    }
    EXPECT_EQ(salt_fingerprint(salt),
              "be45cb2605bf36bebde684841a28f0fd43c69850a3dce5fedba69928ee3a8991");
    // An empty salt is accepted and gives the digest of no bytes, the same as content_hash("").
    EXPECT_EQ(salt_fingerprint({}), empty_sha256);
}

}  // namespace
}  // namespace tekamo
