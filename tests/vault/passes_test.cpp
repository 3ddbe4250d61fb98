// The row and image passes on their own: what each does to one value or one file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/image_seal.h"
#include "crypto/sealed_field.h"
#include "store/data_dir.h"
#include "tests/vault/vault_test_env.h"
#include "vault/image_passes.h"
#include "vault/item_passes.h"
#include "vault/vault_rows.h"

namespace tekamo {
namespace {

using testing::key_of;

// The older form is the current one without associated data under the other prefix.
std::string seal_v1(const VaultKey& key, std::string_view plain) {
    // Both prefixes are seven characters long, so substr(7) keeps just the encoded payload. What
    // makes the value an older one is the empty associated data together with the prefix.
    std::string sealed = seal_field(key, "", plain);
    return "enc:v1:" + sealed.substr(7);
}

TEST(SealTest, PrefixAndLengthAsStored) {
    // Only the exact prefix counts, not what follows: "enc:v2:" with nothing behind it is sealed,
    // while a missing colon, a leading space or capitals make the text plain.
    const struct {
        std::string_view text;
        bool sealed;
    } cases[] = {{"enc:v2:", true},    {"enc:v1:abc", true}, {"enc:v2", false},
                 {" enc:v2:x", false}, {"ENC:V2:x", false},  {"", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(is_sealed_value(c.text), c.sealed) << c.text;
    }
}

TEST(VerifierTest, BothFormsProveTheKeyAndNothingElseDoes) {
    const VaultKey key = key_of(1);
    EXPECT_TRUE(verify_vault_key(key, seal_verifier(key)));
    EXPECT_TRUE(verify_vault_key(key, seal_v1(key, kVerifierMarker)));
    EXPECT_FALSE(verify_vault_key(key_of(2), seal_verifier(key)));
    // Right key and right associated data but another text: it opens, so the verifier must also
    // compare the content with the marker.
    EXPECT_FALSE(verify_vault_key(key, seal_field(key, kVerifierAad, "TEKAMO-VAULT2")));
    // The marker in plain text needs no key to write, so it must not count as proof.
    EXPECT_FALSE(verify_vault_key(key, std::string(kVerifierMarker)));
}

TEST(RekeyFieldTest, EveryValueLeavesAsCurrentFormUnderTheNewKey) {
    const VaultKey old_key = key_of(1);
    const VaultKey new_key = key_of(2);
    const std::string aad = item_field_aad(7, "content");
    // The three forms a column can hold: plain text, the current form bound to item 7 and its
    // column, and the older form bound to nothing. All must leave bound to their place under the
    // new key.
    for (const std::string& stored :
         {std::string("plain"), seal_field(old_key, aad, "plain"), seal_v1(old_key, "plain")}) {
        const auto next = rekey_field(7, "content", stored, old_key, new_key);
        ASSERT_TRUE(next.has_value()) << next.error();
        EXPECT_TRUE(next->starts_with("enc:v2:"));
        // value_or("?") turns a failed opening into a mismatch that the test reports, instead of
        // an access to a missing value.
        EXPECT_EQ(unseal_value(new_key, aad, *next).value_or("?"), "plain");
    }
    // An empty value stays empty and is not sealed.
    EXPECT_EQ(rekey_field(7, "note", "", old_key, new_key).value_or("?"), "");
}

TEST(RekeyFieldTest, AValueOfAnotherKeyStopsWithItsPlace) {
    // Key 9 is neither the old nor the new one. The error carries item and column, so whoever
    // reads it can find the value that stopped the change.
    const auto next = rekey_field(
        7, "title", seal_field(key_of(9), item_field_aad(7, "title"), "x"), key_of(1), key_of(2));
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error(), "条目 #7 列 title 用旧密钥解密失败 (AuthFailed)，换口令中止");
}

TEST(RewriteFieldTest, WithoutAHeldKeyASealedValueFailsAuthFailed) {
    // The held key is shared by the whole process, so one left by an earlier test has to go first.
    clear_vault_key();
    const auto opened = rewrite_item_field(
        3, "meta", seal_field(key_of(1), item_field_aad(3, "meta"), "{}"), false);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "条目 #3 列 meta 解密失败 (AuthFailed)，已中止，数据库未修改");
    // Plain text needs no key to be opened, so it passes even now.
    EXPECT_EQ(rewrite_item_field(3, "meta", "{}", false).value_or("?"), "{}");
}

TEST(ImageIdTest, NumberBeforeTheFirstUnderscore) {
    // One leading sign is accepted and without an underscore the whole name is read. Text that is
    // no number, a double sign or an overflow gives 0, the same id as a file without a number.
    const struct {
        std::string_view name;
        std::int64_t id;
    } cases[] = {
        {"12_ab.png", 12}, {"+12_ab.png", 12}, {"-3_x.png", -3}, {"12", 12},
        {"x_1.png", 0},    {"_1.png", 0},      {"+-1_a.png", 0}, {"99999999999999999999_a.png", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(image_file_item_id(c.name), c.id) << c.name;
    }
}

TEST(FailureSummaryTest, OnlyTheFirstThreeJoined) {
    EXPECT_EQ(failure_summary({"a", "b", "c", "d", "e"}), "a；b；c");
    EXPECT_EQ(failure_summary({"a"}), "a");
}

TEST(UnsealImageBlobTest, HeadersOnTooFewBytesAndPlainFiles) {
    const VaultKey key = key_of(1);
    const std::vector<std::uint8_t> one{0x89};
    const auto plain = unseal_image_blob(key, one);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->plain, one);
    EXPECT_FALSE(plain->aad.has_value());

    // The version-2 header followed by zeros up to 20 bytes. The header marks it as sealed, so
    // being too short is an error here and not a reason to return it as a plain picture.
    std::vector<std::uint8_t> short_v2{'T', 'E', 'K', 'I', 'M', 'G', 2, 0};
    short_v2.resize(20);
    EXPECT_EQ(unseal_image_blob(key, short_v2).error(), SealError::InvalidBase64);

    // A version-1 file of an empty picture: 36 bytes open, though not enough to count as sealed.
    Bytes v2 = seal_image_blob(key, 5, {});
    // An empty picture adds no content bytes, so 8 bytes of header and the last 28 of the sealed
    // blob make 36. Setting byte 6 to 1 changes the version from 2 to 1.
    Bytes v1(36);
    std::copy(v2.begin(), v2.begin() + 8, v1.begin());
    v1[6] = 1;
    std::copy(v2.end() - 28, v2.end(), v1.begin() + 8);
    ASSERT_EQ(v1.size(), 36u);
    // The two functions draw the line differently: classification takes these 36 bytes for plain,
    // while unsealing goes by the header and gets as far as the authentication.
    EXPECT_EQ(classify_image_file(v1), ImageFileKind::plain);
    EXPECT_EQ(unseal_image_blob(key, v1).error(), SealError::AuthFailed);  // tag bound to aad
}

class ImagePassTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::VaultDesktop::get().reset(temp_.path()); }
    std::filesystem::path image(const char* name) { return images_dir() / name; }
    testing::TempDir temp_;
};

TEST_F(ImagePassTest, ListsOnlyFilesWithALowerCasePngExtension) {
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    testing::put_file(image("1_a.png"), bytes);
    testing::put_file(image("2_b.PNG"), bytes);
    // For std::filesystem a name that is only ".png" is a stem without an extension, so it is not
    // listed.
    testing::put_file(image(".png"), bytes);
    testing::put_file(image("3_c.png.txt"), bytes);
    // A directory with a fitting name must be left out too.
    std::filesystem::create_directories(image("4_d.png"));
    const auto listed = list_png_paths(images_dir());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].filename(), "1_a.png");
}

TEST_F(ImagePassTest, SealingUsesTheIdOfTheNameOrZero) {
    const VaultKey key = key_of(1);
    const std::vector<std::uint8_t> bytes{'p', 'n', 'g'};
    testing::put_file(image("12_a.png"), bytes);
    testing::put_file(image("shot.png"), bytes);
    const ImagePassResult result = stage_encrypted_images(key);
    EXPECT_EQ(result.converted, 2u);
    EXPECT_TRUE(result.failures.empty());
    // Staging must not touch the original; the sealed version lies beside it until the change is
    // committed.
    EXPECT_EQ(testing::file_bytes(image("12_a.png")), bytes);
    const auto staged = [&](const char* name) {
        return testing::file_bytes(staged_image_path(image(name)));
    };
    EXPECT_EQ(open_image_content(key, 12, staged("12_a.png")).value(), bytes);
    // The name has no leading number, so the picture is bound to id 0.
    EXPECT_EQ(open_image_content(key, 0, staged("shot.png")).value(), bytes);
}

TEST_F(ImagePassTest, RekeyKeepsTheStoredAssociatedDataAndStagesBesideTheFile) {
    const VaultKey old_key = key_of(1);
    const VaultKey new_key = key_of(2);
    const std::vector<std::uint8_t> bytes{'p', 'n', 'g'};
    // Stored under item 40 although the name says 12: the data it carries wins.
    testing::put_file(image("12_a.png"), seal_image_blob(old_key, 40, bytes));
    const auto before = testing::file_bytes(image("12_a.png"));
    const ImagePassResult result = stage_reencrypted_images(old_key, new_key);
    EXPECT_EQ(result.converted, 1u);
    // Unchanged originals are what makes discarding the staged files a complete way back.
    EXPECT_EQ(testing::file_bytes(image("12_a.png")), before);
    const auto staged = testing::file_bytes(staged_image_path(image("12_a.png")));
    EXPECT_EQ(open_image_content(new_key, 40, staged).value(), bytes);
    discard_staged_images();
    EXPECT_FALSE(std::filesystem::exists(staged_image_path(image("12_a.png"))));
}

TEST_F(ImagePassTest, EveryUnopenableFileIsReportedAndTheRestGoOn) {
    const VaultKey key = key_of(1);
    for (const char* name : {"1_a.png", "2_b.png", "3_c.png", "4_d.png", "5_e.png"}) {
        // All five are sealed under a foreign key, so more than one failure has to be collected.
        testing::put_file(image(name), seal_image_blob(key_of(9), 1, std::vector<std::uint8_t>{1}));
    }
    testing::put_file(image("6_f.png"), std::vector<std::uint8_t>{1, 2});
    const auto failures = check_images_open(key);
    ASSERT_EQ(failures.size(), 5u);
    // Directory order is not fixed, so only the end of the message is compared and not the file
    // name.
    EXPECT_TRUE(failures[0].ends_with(".png: 解不开（密钥不对、文件损坏或 AAD 校验失败）"));
    const ImagePassResult staged = stage_decrypted_images(key);
    // The one converted file is the plain 6_f.png: it needs no key and still counts, which shows
    // that the pass went through all six.
    EXPECT_EQ(staged.converted, 1u);
    EXPECT_EQ(staged.failures.size(), 5u);
    EXPECT_TRUE(staged.failures[0].ends_with(".png: 解密失败 (AuthFailed)"));
}

}  // namespace
}  // namespace tekamo
