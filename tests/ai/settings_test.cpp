/*
 * Pins how the AI configuration travels between the settings rows and AiConfig, and how the key
 * helpers split, mask and normalize text. load_ai_config gives the configuration alone, while
 * read_ai_config also flags a key row that is present but cannot be read, so that "no key" and
 * "key not opened" stay distinct. Saving and reading the key depend on the vault key held at the
 * moment of the call, so the sealing tests set or clear it first.
 */
#include "ai/settings.h"

#include <gtest/gtest.h>

#include "crypto/sealed_field.h"
#include "tests/ai/ai_db.h"

namespace tekamo {
namespace {

using AiSettings = testing::AiDatabase;
using testing::test_vault_key;

// Associated data for the key row: a v2 value opens only when the same string is given back.
const std::string kKeyAad = "settings:ai_byok_api_key";

TEST_F(AiSettings, EmptyTableReadsTheDefaults) {
    const AiConfig config = load_ai_config(db_);
    EXPECT_EQ(config, AiConfig{});
    EXPECT_EQ(config.channel, "official");
    EXPECT_EQ(config.byok_base_url, "https://api.deepseek.com/v1");
    EXPECT_EQ(config.byok_api_key, "");
    EXPECT_EQ(config.byok_model, "deepseek-chat");
}

TEST_F(AiSettings, StoredRowsAreTakenByTheirOwnRules) {
    struct Case {
        std::string key;
        std::string stored;
        // A pointer to member lets one table check different fields of the loaded configuration.
        std::string AiConfig::*field;
        std::string read;
    };
    // The rules differ by row. The channel must match exactly, so another case or a leading space
    // gives "official". The URL is replaced only when blank and otherwise keeps its spaces. The
    // model is trimmed and then normalized. The key is taken verbatim, and "enc:v2" without its
    // final colon is not a sealed prefix, so it reads as a plain key.
    const Case cases[] = {
        {"ai_channel", "byok", &AiConfig::channel, "byok"},
        {"ai_channel", "BYOK", &AiConfig::channel, "official"},
        {"ai_channel", " byok", &AiConfig::channel, "official"},
        {"ai_byok_base_url", " \t\u3000", &AiConfig::byok_base_url, "https://api.deepseek.com/v1"},
        {"ai_byok_base_url", " http://127.0.0.1:11434/v1 ", &AiConfig::byok_base_url,
         " http://127.0.0.1:11434/v1 "},
        {"ai_byok_model", "   ", &AiConfig::byok_model, "deepseek-chat"},
        {"ai_byok_model", "DeepSeek-FLASH", &AiConfig::byok_model, "deepseek-chat"},
        {"ai_byok_model", " gpt-4o-mini\n", &AiConfig::byok_model, "gpt-4o-mini"},
        {"ai_byok_api_key", " sk-plain ", &AiConfig::byok_api_key, " sk-plain "},
        {"ai_byok_api_key", "enc:v2", &AiConfig::byok_api_key, "enc:v2"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(db_.exec("DELETE FROM settings"));
        seed(c.key, c.stored);
        EXPECT_EQ(load_ai_config(db_).*c.field, c.read) << c.key << "=" << c.stored;
    }
}

TEST_F(AiSettings, KeyIsSealedUnderTheHeldVaultKeyAndBoundToItsRow) {
    set_vault_key(test_vault_key(7));
    AiConfig config;
    config.byok_api_key = " sk-one,sk-two ";
    ASSERT_TRUE(save_ai_config(db_, config));
    const std::string stored = row("ai_byok_api_key").value();
    EXPECT_TRUE(stored.starts_with("enc:v2:"));
    EXPECT_EQ(unseal_value(test_vault_key(7), kKeyAad, stored), " sk-one,sk-two ");
    // The same vault key with another row's name fails, so a sealed key moved to a different row
    // would not open.
    EXPECT_FALSE(unseal_value(test_vault_key(7), "settings:ai_byok_model", stored).has_value());
    EXPECT_EQ(load_ai_config(db_).byok_api_key, " sk-one,sk-two ");

    // A blank key is written as it is, even with a vault key held; sealing applies only when there
    // is something in it.
    config.byok_api_key = " \n ";
    ASSERT_TRUE(save_ai_config(db_, config));
    EXPECT_EQ(row("ai_byok_api_key"), " \n ");

    // With no vault key held, saving still succeeds and stores plain text.
    clear_vault_key();
    config.byok_api_key = "sk-plain";
    ASSERT_TRUE(save_ai_config(db_, config));
    EXPECT_EQ(row("ai_byok_api_key"), "sk-plain");
}

TEST_F(AiSettings, SealedKeyThatDoesNotOpenReadsAsNoKey) {
    const std::string v2 = seal_field(test_vault_key(1), kKeyAad, "sk-secret");
    // substr(7) drops the seven characters of "enc:v2:", so only the version label changes and the
    // sealed body stays bound to the row name.
    const std::string v1 = "enc:v1:" + v2.substr(7);
    const std::string older = "enc:v1:" + seal_field(test_vault_key(1), "", "sk-old").substr(7);
    struct Case {
        std::string stored;
        std::optional<VaultKey> held;
        std::string read;
        bool unreadable;
    };
    // Whatever the reason a sealed value fails to open (no key, another key, a changed label, bad
    // base64), the key reads as empty and the flag is raised. The sealed text itself must never
    // come back as if it were a key.
    const Case cases[] = {
        {v2, test_vault_key(1), "sk-secret", false},
        {older, test_vault_key(1), "sk-old", false},
        {v2, std::nullopt, "", true},
        {v2, test_vault_key(2), "", true},
        {v1, test_vault_key(1), "", true},  // v1 opens without associated data
        {"enc:v2:not base64!", test_vault_key(1), "", true},
    };
    for (const Case& c : cases) {
        // The vault key outlives one pass, so the case that holds none needs it cleared first.
        clear_vault_key();
        if (c.held) {
            set_vault_key(*c.held);
        }
        seed("ai_byok_api_key", c.stored);
        const AiConfigRead read = read_ai_config(db_);
        EXPECT_EQ(read.config.byok_api_key, c.read) << c.stored;
        EXPECT_EQ(read.key_row_unreadable, c.unreadable) << c.stored;
    }
}

TEST_F(AiSettings, RowsThatAreNotTextAreSkipped) {
    // These rows are blobs, so their type alone rules them out. The channel and model quietly take
    // their defaults; the key row also raises the flag.
    ASSERT_TRUE(
        db_.exec("INSERT INTO settings(k, v) VALUES ('ai_channel', X'62796F6B'),"
                 " ('ai_byok_model', X'71'), ('ai_byok_api_key', X'00')"));
    const AiConfigRead read = read_ai_config(db_);
    EXPECT_EQ(read.config, AiConfig{});
    EXPECT_TRUE(read.key_row_unreadable);
}

TEST_F(AiSettings, SaveWritesTheRowsAsGivenAndOnlyNormalisesTheModel) {
    // Values that reading would not accept are still written untouched. The unknown channel and
    // the empty URL are replaced on load, whereas the model is normalized before it is stored.
    const AiConfig config{"Something", "", "sk-a", " deepseek-flash "};
    ASSERT_TRUE(save_ai_config(db_, config));
    EXPECT_EQ(row("ai_channel"), "Something");
    EXPECT_EQ(row("ai_byok_base_url"), "");
    EXPECT_EQ(row("ai_byok_model"), "deepseek-chat");
    EXPECT_EQ(load_ai_config(db_),
              (AiConfig{"official", "https://api.deepseek.com/v1", "sk-a", "deepseek-chat"}));
}

TEST_F(AiSettings, AFailedWriteStopsTheSaveAndNamesNoKey) {
    refuse_writes_of("ai_byok_api_key");
    const auto saved = save_ai_config(db_, AiConfig{"byok", "https://x/v1", "sk-secret-1", "m"});
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().code, "INTERNAL_ERROR");
    EXPECT_EQ(saved.error().message_key, "Failed to save AI config: refused");
    // Channel and URL are written before the key and stay after the failure; the model comes later
    // and is not reached. A failed save can therefore leave a mix of new and old rows.
    EXPECT_EQ(row("ai_channel"), "byok");
    EXPECT_EQ(row("ai_byok_base_url"), "https://x/v1");
    EXPECT_EQ(row("ai_byok_model"), std::nullopt);
}

TEST(SplitApiKeys, SplitsAtLineBreaksCommasAndSemicolonsAndTrims) {
    // Empty pieces are dropped, which is why "\r\n" acts as one break. Equal keys are both kept,
    // and a space inside a piece does not split it.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"sk-1, sk-2;sk-3\n\nsk-4", {"sk-1", "sk-2", "sk-3", "sk-4"}},
        {"\u3000sk-1\r\nsk-1\t", {"sk-1", "sk-1"}},
        {"a b", {"a b"}},
        {" ,;\n\r\u3000 ", {}},
        {"", {}},
    };
    for (const auto& [text, keys] : cases) {
        EXPECT_EQ(split_api_keys(text), keys) << text;
    }
}

TEST(MaskKeyForDisplay, ShowsAtMostFourCharactersAtEachEnd) {
    // Characters are counted after trimming, not bytes. Eight or fewer are hidden whole; the last
    // case has nine, so four show at each end and one is hidden. The run of bullets has a fixed
    // length and does not tell how long the key is.
    const std::pair<std::string, std::string> cases[] = {
        {"sk-abcdefghijklmnopq", "sk-a••••••••nopq"},
        {"  sk-abcdefghijklmnopq \n", "sk-a••••••••nopq"},
        {"12345678", "••••••••"},
        {"  \u3000", ""},
        {"密钥一二三四五六七", "密钥一二••••••••四五六七"},
    };
    for (const auto& [key, masked] : cases) {
        EXPECT_EQ(mask_key_for_display(key), masked) << key;
    }
}

TEST(NormalizeModel, BlankAndTheHostedModelBecomeTheDefault) {
    // The trimmed name is compared whole and without regard to case, so a longer name with the
    // same beginning is kept.
    const std::pair<std::string, std::string> cases[] = {
        {"", "deepseek-chat"},
        {" \t", "deepseek-chat"},
        {"DEEPSEEK-flash", "deepseek-chat"},
        {" deepseek-flash-2 ", "deepseek-flash-2"},
        {" qwen-max ", "qwen-max"},
    };
    for (const auto& [model, normalized] : cases) {
        EXPECT_EQ(normalize_model(model), normalized) << model;
    }
}

}  // namespace
}  // namespace tekamo
