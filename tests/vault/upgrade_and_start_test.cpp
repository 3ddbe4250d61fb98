// The upgrade of older sealed values and the unlock with the remembered key at start-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/base64.h"
#include "crypto/image_seal.h"
#include "crypto/sealed_field.h"
#include "store/data_dir.h"
#include "tests/vault/vault_test_env.h"
#include "vault/aad_upgrade.h"
#include "vault/device_key.h"
#include "vault/key_derivation.h"
#include "vault/startup.h"
#include "vault/status.h"
#include "vault/vault_rows.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;
using testing::key_of;

// Sealed without associated data, so the value is not bound to its row and column; substr(7) drops
// the seven characters of "enc:v2:".
std::string seal_first_version(const VaultKey& key, std::string_view plain) {
    return "enc:v1:" + seal_field(key, "", plain).substr(7);
}

// Adds a bool for each directory entry, so the sum is the number of database copies made before an
// upgrade.
std::size_t pre_upgrade_copies() {
    std::size_t copies = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(resolve_data_dir().path)) {
        copies += entry.path().filename().string().starts_with("data.db.pre-aad-migration-");
    }
    return copies;
}

class VaultUpgradeTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::VaultDesktop::get().reset(temp_.path()); }

    // A vault under `key` whose verifier is `verifier`.
    static void write_vault(Connection& connection, const std::string& verifier) {
        // The salt is not related to `key`: the upgrade gets its key directly and derives nothing,
        // so the row only has to be present.
        const std::vector<std::uint8_t> salt(16, 3);
        ASSERT_TRUE(write_setting(connection, "enc_salt", base64_encode(salt)));
        ASSERT_TRUE(write_setting(connection, "enc_verifier", verifier));
    }
    static void set_column(Connection& connection, std::int64_t id, const char* column,
                           const std::string& value) {
        // A column name cannot be a bound parameter, so it is joined into the SQL, while value and
        // id are bound. The update writes the text as given, which lets a test store older or
        // foreign sealed values.
        auto update =
            connection.prepare(std::string("UPDATE items SET ") + column + " = ?1 WHERE id = ?2");
        ASSERT_TRUE(update && update->bind_all({value, id}) && update->run());
    }

    testing::TempDir temp_;
};

TEST_F(VaultUpgradeTest, AnOlderVerifierAloneUpgradesEveryRowAfterACopy) {
    const VaultKey key = key_of(1);
    auto connection = managed_state().db_conn.lock();
    write_vault(*connection, seal_first_version(key, kVerifierMarker));
    // Between them the two items hold a plain title, a value already in the current form, an empty
    // note and an older sealed note, so one upgrade meets each kind.
    const std::int64_t id = testing::insert_raw_item(*connection, "plain", "", "");
    const std::string current = seal_field(key, item_field_aad(id, "content"), "kept");
    set_column(*connection, id, "content", current);
    const std::int64_t deleted = testing::insert_raw_item(*connection, "t", "c");
    set_column(*connection, deleted, "note", seal_first_version(key, "older"));
    // An item in the recycle bin can be restored later, so its values must be upgraded like the
    // others.
    set_column(*connection, deleted, "deleted_at", "2026-01-02T00:00:00.000Z");

    ASSERT_TRUE(migrate_to_aad_v2(*connection, key));
    EXPECT_EQ(pre_upgrade_copies(), 1u);
    // Byte for byte the same: a value already in the current form is left alone and not sealed
    // again.
    EXPECT_EQ(testing::column_of(*connection, id, "content"), current);
    EXPECT_EQ(testing::column_of(*connection, id, "note"), "");
    EXPECT_EQ(
        unseal_value(key, item_field_aad(id, "title"), testing::column_of(*connection, id, "title"))
            .value_or("?"),
        "plain");
    // Opening it with associated data proves that the note was really sealed anew and did not just
    // get another prefix.
    EXPECT_EQ(unseal_value(key, item_field_aad(deleted, "note"),
                           testing::column_of(*connection, deleted, "note"))
                  .value_or("?"),
              "older");
    const std::string verifier = read_setting(*connection, "enc_verifier").value();
    EXPECT_TRUE(verifier.starts_with("enc:v2:"));
    // The verifier has to move along with the rows, or it would go on marking the vault as an
    // older one.
    EXPECT_TRUE(verify_vault_key(key, verifier));
    EXPECT_EQ(read_setting(*connection, "aad_version"), "2");
}

TEST_F(VaultUpgradeTest, AValueOfAnotherKeyStopsTheUpgradeAndKeepsTheCopy) {
    const VaultKey key = key_of(1);
    auto connection = managed_state().db_conn.lock();
    write_vault(*connection, seal_first_version(key, kVerifierMarker));
    const std::int64_t id = testing::insert_raw_item(*connection, "plain", "c");
    const std::string foreign = seal_first_version(key_of(2), "x");
    // The title is plain and could be sealed, while the tags cannot be opened, so the upgrade
    // meets work it can do as well as a value that must stop it.
    set_column(*connection, id, "tags", foreign);

    const auto upgraded = migrate_to_aad_v2(*connection, key);
    ASSERT_FALSE(upgraded.has_value());
    EXPECT_EQ(upgraded.error(),
              "条目 #" + std::to_string(id) + " 列 tags 解密失败，口令错误或密文损坏");
    // Still plain: a failure must leave no row half upgraded, whatever was handled before the bad
    // value.
    EXPECT_EQ(testing::column_of(*connection, id, "title"), "plain");
    EXPECT_EQ(testing::column_of(*connection, id, "tags"), foreign);
    // The older verifier stays, so the vault still shows that it needs the upgrade.
    EXPECT_TRUE(read_setting(*connection, "enc_verifier")->starts_with("enc:v1:"));
    // The copy is made before the rows are changed and is kept after a failure.
    EXPECT_EQ(pre_upgrade_copies(), 1u);
}

// Varies the device key file against the salt and verifier rows: fitting, from another vault,
// unreadable, or without any vault. open_vault_at_start returns whether the vault is locked, so
// false covers both an unlocked vault and none at all.
class StartUnlockTest : public VaultUpgradeTest {
  protected:
    // A vault under the passphrase, its key remembered by the current fake user.
    VaultKey configure(Connection& connection) {
        const std::vector<std::uint8_t> salt(16, 3);
        const VaultKey key = derive_vault_key("correct horse", salt).value();
        EXPECT_TRUE(write_setting(connection, "enc_salt", base64_encode(salt)));
        EXPECT_TRUE(write_setting(connection, "enc_verifier", seal_verifier(key)));
        // Only the two rows are written here. The caller saves this key, or a different one, as
        // the device key.
        return key;
    }
};

TEST_F(StartUnlockTest, TheRememberedKeyUnlocks) {
    auto connection = managed_state().db_conn.lock();
    const VaultKey key = configure(*connection);
    ASSERT_TRUE(save_device_key(current_platform(), key));
    EXPECT_FALSE(open_vault_at_start(*connection));
    EXPECT_EQ(current_vault_key(), key);
}

TEST_F(StartUnlockTest, TheRememberedKeyAlsoSealsImageFilesLeftPlain) {
    auto connection = managed_state().db_conn.lock();
    const VaultKey key = configure(*connection);
    ASSERT_TRUE(save_device_key(current_platform(), key));
    const std::vector<std::uint8_t> png{'p', 'n', 'g'};
    // The item id in the name, 4, goes into the associated data when start-up seals the file, so
    // the check below opens it with the same number.
    testing::put_file(images_dir() / "4_a.png", png);
    EXPECT_FALSE(open_vault_at_start(*connection));
    const auto stored = testing::file_bytes(images_dir() / "4_a.png");
    EXPECT_EQ(classify_image_file(stored), ImageFileKind::sealed_v2);
    EXPECT_EQ(open_image_content(key, 4, stored).value(), png);
}

TEST_F(StartUnlockTest, AKeyOfAnEarlierVaultIsDeleted) {
    auto connection = managed_state().db_conn.lock();
    configure(*connection);
    // Key 7 can be unprotected but does not match the verifier. That proves it stale, and unlike a
    // file that cannot be read it is deleted.
    ASSERT_TRUE(save_device_key(current_platform(), key_of(7)));
    EXPECT_TRUE(open_vault_at_start(*connection));
    EXPECT_FALSE(vault_key_held());
    EXPECT_FALSE(device_key_exists());
}

TEST_F(StartUnlockTest, AFileThatDoesNotGiveAKeyStays) {
    auto connection = managed_state().db_conn.lock();
    const VaultKey key = configure(*connection);
    auto& protector = testing::VaultDesktop::get().protector;
    // Another user's file; then this user's protection of 31 bytes.
    ASSERT_TRUE(save_device_key(current_platform(), key));
    // The file was protected for the previous user, so unprotecting fails. That says nothing about
    // the key itself, which would still serve its owner.
    protector.user = 2;
    EXPECT_TRUE(open_vault_at_start(*connection));
    EXPECT_TRUE(device_key_exists());
    // Protected for user 2, who is the current one now, so unprotecting works and only the length
    // is wrong: 31 bytes are one short of a key.
    const auto short_key = protector.protect(std::vector<std::uint8_t>(31, 1)).value();
    testing::put_file(device_key_path(), short_key);
    EXPECT_TRUE(open_vault_at_start(*connection));
    EXPECT_TRUE(device_key_exists());
    EXPECT_FALSE(vault_key_held());
}

TEST_F(StartUnlockTest, WithoutAVaultTheFileIsLeftAlone) {
    auto connection = managed_state().db_conn.lock();
    ASSERT_TRUE(save_device_key(current_platform(), key_of(7)));
    // Without a verifier there is nothing to judge the key by, so the file is neither used nor
    // deleted.
    EXPECT_FALSE(open_vault_at_start(*connection));
    EXPECT_TRUE(device_key_exists());
    EXPECT_FALSE(vault_key_held());
}

}  // namespace
}  // namespace tekamo
