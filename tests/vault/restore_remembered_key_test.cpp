// A restore that brings back another vault key takes the remembered device key along: the next
// start unlocks with the restored vault's key instead of deleting a stale one without a word,
// and the answer tells the user whose passphrase now opens the vault.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "backup/restore.h"
#include "tests/vault/vault_test_env.h"
#include "vault/device_key.h"
#include "vault/key_derivation.h"
#include "vault/startup.h"
#include "vault/status.h"
#include "vault/vault_rows.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::VaultDesktop;

constexpr const char* kOldPass = "old passphrase A";
constexpr const char* kNewPass = "new passphrase B";

class RestoreRememberedKey : public ::testing::Test {
  protected:
    void SetUp() override {
        env().reset(temp_.path());
        managed_state().settings_cache.lock()->backup_dir = (temp_.path() / "backups").string();
    }

    static VaultDesktop& env() { return VaultDesktop::get(); }
    static json ok(const std::string& command, json args = json::object()) {
        const Reply reply = env().call(command, std::move(args));
        EXPECT_TRUE(reply.ok) << command << ": " << reply.value.dump();
        return json::parse(reply.value.dump());
    }

    // The key that the stored salt and `pass` give.
    static VaultKey key_for(const char* pass) {
        auto connection = managed_state().db_conn.lock();
        return derive_vault_key(pass, read_enc_salt(*connection).value()).value();
    }

    // A vault under A, remembered, with one item; its backup; then the passphrase changed to B,
    // still remembered. Answers the archive's path.
    static std::string backed_up_then_changed() {
        ok("create_item", {{"content", "written under A"}});
        ok("enable_encryption", {{"pass", kOldPass}, {"remember", true}});
        const std::string archive = ok("backup_create", {{"pass", nullptr}})["path"];
        ok("change_passphrase", {{"old", kOldPass}, {"new", kNewPass}, {"remember", true}});
        EXPECT_TRUE(device_key_exists());
        return archive;
    }

    // The next start as far as the vault goes: nothing held, the remembered key tried.
    static bool next_start_locked() {
        clear_vault_key();
        auto connection = managed_state().db_conn.lock();
        return open_vault_at_start(*connection);
    }

    testing::TempDir temp_;
};

TEST_F(RestoreRememberedKey, TheRememberedKeyFollowsTheRestoredVault) {
    const std::string archive = backed_up_then_changed();
    for (const bool locked_first : {false, true}) {
        SCOPED_TRACE(locked_first ? "restored while locked" : "restored while unlocked");
        if (locked_first) {
            ok("change_passphrase", {{"old", kOldPass}, {"new", kNewPass}, {"remember", true}});
            ok("lock_vault");
        }
        const json result = ok("backup_restore", {{"path", archive}, {"pass", kOldPass}});
        EXPECT_EQ(result["notice"], std::string(kVaultKeyFromBackupNotice));
        EXPECT_EQ(ok("security_status"), (json{{"enabled", true},
                                               {"unlocked", true},
                                               {"remembered", true},
                                               {"warning", nullptr}}));
        const VaultKey restored = key_for(kOldPass);
        EXPECT_EQ(read_device_key(current_platform()).value(), restored);

        EXPECT_FALSE(next_start_locked());
        EXPECT_EQ(current_vault_key(), restored);
        EXPECT_TRUE(device_key_exists());
        EXPECT_EQ(ok("list_items")["items"][0]["content"], "written under A");
    }
}

TEST_F(RestoreRememberedKey, AKeyThatCannotBeKeptIsForgottenAndTheNoticeSaysSo) {
    const std::string archive = backed_up_then_changed();
    env().protector.available = false;
    const json result = ok("backup_restore", {{"path", archive}, {"pass", kOldPass}});
    EXPECT_EQ(result["notice"],
              std::string(kVaultKeyFromBackupNotice) + std::string(kRememberedKeyForgottenNotice));
    EXPECT_FALSE(device_key_exists());
    EXPECT_FALSE(ok("security_status")["remembered"]);
    // The next start asks for the passphrase: the backup's one opens the vault.
    env().protector.available = true;
    EXPECT_TRUE(next_start_locked());
    const Reply wrong = env().call("unlock_vault", {{"pass", kNewPass}, {"remember", false}});
    EXPECT_FALSE(wrong.ok);
    ok("unlock_vault", {{"pass", kOldPass}, {"remember", false}});
}

TEST_F(RestoreRememberedKey, TheSameVaultKeepsItsKeyAndSaysNothing) {
    ok("enable_encryption", {{"pass", kOldPass}, {"remember", true}});
    const std::string archive = ok("backup_create", {{"pass", nullptr}})["path"];
    const auto remembered = read_device_key(current_platform()).value();
    const json result = ok("backup_restore", {{"path", archive}, {"pass", nullptr}});
    EXPECT_TRUE(result["notice"].is_null());
    EXPECT_EQ(read_device_key(current_platform()).value(), remembered);
    EXPECT_FALSE(next_start_locked());
}

// The remembered key goes without a word of its own; the notice says the vault is off.
TEST_F(RestoreRememberedKey, ABackupWithoutAVaultForgetsTheKey) {
    const std::string plain = ok("backup_create", {{"pass", "a backup passphrase"}})["path"];
    ok("enable_encryption", {{"pass", kOldPass}, {"remember", true}});
    const json result = ok("backup_restore", {{"path", plain}, {"pass", "a backup passphrase"}});
    EXPECT_EQ(result["notice"], kVaultRemovedByRestoreNotice);
    EXPECT_FALSE(device_key_exists());
    EXPECT_FALSE(next_start_locked());
    EXPECT_FALSE(ok("security_status")["enabled"]);
}

}  // namespace
}  // namespace tekamo
