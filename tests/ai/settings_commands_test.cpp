/*
 * Exercises the settings commands against a test database and checks both what they report and
 * which rows they leave behind. Tests seed rows or call update_ai_config, then look at the outcome
 * through ai_status, load_ai_config or the raw row. The last argument of update_ai_config decides
 * whether a blank key erases the stored one, and much here turns on that flag together with the
 * vault key held at the time of the call.
 */
#include "ai/settings_commands.h"

#include <gtest/gtest.h>

#include "ai/quota.h"
#include "crypto/sealed_field.h"
#include "tests/ai/ai_db.h"

namespace tekamo {
namespace {

using AiSettingsCommands = testing::AiDatabase;
using testing::test_vault_key;

AiConfig config_with_key(std::string channel, std::string key) {
    return AiConfig{std::move(channel), "https://own.example/v1", std::move(key), "qwen-max"};
}

TEST_F(AiSettingsCommands, StatusOfAnEmptyTableInItsKeyOrder) {
    // Compares the dumped text rather than parsed values, so the order of the keys is pinned along
    // with the defaults.
    EXPECT_EQ(ai_status(db_).dump(),
              R"({"channel":"official","official_quota_limit":100,"official_quota_used":0,)"
              R"("byok_base_url":"https://api.deepseek.com/v1","byok_model":"deepseek-chat",)"
              R"("has_byok_key":false,"byok_key_masked":"","byok_key_count":0})");
}

TEST_F(AiSettingsCommands, StatusCountsAndMasksThePool) {
    seed("ai_quota_date", local_date_today());
    seed("ai_quota_used", "42");
    ASSERT_TRUE(update_ai_config(
        db_, config_with_key("byok", "sk-first-aaaa1111,sk-second-bbbb2222,sk-third-cccc3333"),
        false));
    const auto status = ai_status(db_);
    EXPECT_EQ(status["channel"], "byok");
    EXPECT_EQ(status["official_quota_used"], 42);
    EXPECT_EQ(status["byok_base_url"], "https://own.example/v1");
    EXPECT_EQ(status["byok_model"], "qwen-max");
    EXPECT_EQ(status["has_byok_key"], true);
    EXPECT_EQ(status["byok_key_count"], 3);
    EXPECT_EQ(status["byok_key_masked"], "3 个 Key 轮询池 (sk-f••••••••1111 ~ sk-t••••••••3333)");
    // The middle key may show only through the count of 3; the mask names just the two ends of the
    // pool.
    EXPECT_EQ(status.dump().find("second"), std::string::npos);
}

TEST(MaskedKeyPool, NoneOneOrAPool) {
    // Separators and blanks alone split into no key, which gives an empty string instead of a
    // mask.
    EXPECT_EQ(masked_key_pool(" ;, "), "");
    EXPECT_EQ(masked_key_pool(" sk-only-key-1234 "), "sk-o••••••••1234");
    // A line break separates keys too. The first one has five characters, too few to show any, so
    // it is masked whole.
    EXPECT_EQ(masked_key_pool("short\nsk-last-key-9999"),
              "2 个 Key 轮询池 (•••••••• ~ sk-l••••••••9999)");
}

TEST_F(AiSettingsCommands, ABlankKeyKeepsTheStoredKeyUnlessCleared) {
    ASSERT_TRUE(update_ai_config(db_, config_with_key("byok", "sk-kept-key-0001"), false));
    // Two spaces count as blank: the channel changes while the key stays.
    ASSERT_TRUE(update_ai_config(db_, config_with_key("official", "  "), false));
    EXPECT_EQ(load_ai_config(db_), config_with_key("official", "sk-kept-key-0001"));

    // The clearing flag matters for a blank key only; a new key given with it is stored as usual.
    ASSERT_TRUE(update_ai_config(db_, config_with_key("byok", "sk-new-key-0002"), true));
    EXPECT_EQ(load_ai_config(db_).byok_api_key, "sk-new-key-0002");

    ASSERT_TRUE(update_ai_config(db_, config_with_key("byok", ""), true));
    // Clearing leaves an empty row, it does not delete it.
    EXPECT_EQ(row("ai_byok_api_key"), "");
}

TEST_F(AiSettingsCommands, AKeptKeyIsSealedAnewWhenTheVaultKeyIsHeld) {
    seed("ai_byok_api_key", "sk-plain-before-vault");
    set_vault_key(test_vault_key(3));
    // Keeping a key still rewrites its row, and that is how a plain key gains its seal once a
    // vault key is held.
    ASSERT_TRUE(update_ai_config(db_, config_with_key("byok", ""), false));
    const std::string stored = row("ai_byok_api_key").value();
    EXPECT_TRUE(stored.starts_with("enc:v2:"));
    EXPECT_EQ(unseal_value(test_vault_key(3), "settings:ai_byok_api_key", stored),
              "sk-plain-before-vault");
}

TEST_F(AiSettingsCommands, AKeyRowThatDoesNotOpenSurvivesAKeepingUpdate) {
    // Sealed under key 4, while the loop holds first no key and then key 5, so neither pass can
    // open it.
    const std::string sealed = seal_field(test_vault_key(4), "settings:ai_byok_api_key", "sk-x");
    for (const std::optional<VaultKey>& held :
         {std::optional<VaultKey>(), std::optional<VaultKey>(test_vault_key(5))}) {
        clear_vault_key();
        if (held) {
            set_vault_key(*held);
        }
        seed("ai_byok_api_key", sealed);
        ASSERT_TRUE(update_ai_config(db_, config_with_key("byok", "\n"), false));
        // The unopened key reads as empty, and writing that back would lose the sealed one. The
        // row has to stay byte for byte while the other rows are still updated.
        EXPECT_EQ(row("ai_byok_api_key"), sealed);
        EXPECT_EQ(row("ai_channel"), "byok");
        EXPECT_EQ(ai_status(db_)["has_byok_key"], false);
    }
    // A blob in place of text cannot be read as a key either and must survive the same way; the
    // comparison is done in SQL to keep its type.
    ASSERT_TRUE(db_.exec("UPDATE settings SET v = X'FF00' WHERE k = 'ai_byok_api_key'"));
    ASSERT_TRUE(update_ai_config(db_, config_with_key("official", ""), false));
    EXPECT_EQ(db_.query_int64("SELECT v = X'FF00' FROM settings WHERE k = 'ai_byok_api_key'"), 1);
}

}  // namespace
}  // namespace tekamo
