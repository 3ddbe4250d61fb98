#pragma once
// A fresh database for the AI tests, with helpers to seed and read settings rows and to hold a
// vault key for one test.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "store/db.h"
#include "store/vault_key.h"
#include "tests/store/temp_dir.h"

namespace tekamo::testing {

inline VaultKey test_vault_key(std::uint8_t seed) {
    std::array<std::uint8_t, VaultKey::kSize> bytes{};
    bytes.fill(seed);
    return VaultKey(bytes);
}

class AiDatabase : public ::testing::Test {
  protected:
    void SetUp() override {
        clear_vault_key();
        auto opened = open_database(dir_ / "data.db");
        ASSERT_TRUE(opened.has_value());
        db_ = std::move(*opened);
    }
    void TearDown() override { clear_vault_key(); }

    void seed(const std::string& key, const std::string& value) {
        auto insert = db_.prepare("INSERT OR REPLACE INTO settings(k, v) VALUES(?1, ?2)");
        ASSERT_TRUE(insert.has_value());
        ASSERT_TRUE(insert->bind_all({key, value}).has_value());
        ASSERT_TRUE(insert->run().has_value());
    }

    std::optional<std::string> row(const std::string& key) { return read_setting(db_, key); }

    // Makes every write of `key` fail with "refused".
    void refuse_writes_of(const std::string& key) {
        const std::string when =
            "WHEN NEW.k = '" + key + "' BEGIN SELECT RAISE(ABORT, 'refused'); END;";
        ASSERT_TRUE(db_.exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON settings " + when +
                             "CREATE TRIGGER refuse_update BEFORE UPDATE ON settings " + when));
    }

    TempDir dir_;
    Connection db_;
};

}  // namespace tekamo::testing
