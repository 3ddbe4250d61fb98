/*
 * Checks how settings travel between the Settings struct and the key-value table of the database.
 * load_settings() parses each stored text and brings it into range, save_settings() writes all
 * settings back as text, and serialize_settings() gives the JSON form. Values that cannot be used
 * fall back one by one to their defaults, but a table that cannot be read marks the whole result
 * with from_fallback. That mark follows copies of the struct and makes save_settings() refuse, so
 * defaults cannot overwrite settings that were merely unreadable.
 */
#include "store/settings.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "store/db.h"
#include "tests/store/temp_dir.h"

namespace tekamo {
namespace {

// Each test works on its own data.db; open_database() has already created the settings table, so
// rows can be seeded at once. db_ is declared after dir_ and is therefore destroyed, and its
// connection closed, before it.
class SettingsStore : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = open_database(dir_ / "data.db");
        ASSERT_TRUE(opened.has_value());
        db_ = std::move(*opened);
    }

    // Writes the text as given, past save_settings(), so a test can store values that saving would
    // not produce. OR REPLACE lets the cases of one test use the same key again.
    void seed(const std::string& key, const std::string& value) {
        auto insert = db_.prepare("INSERT OR REPLACE INTO settings(k, v) VALUES(?1, ?2)");
        ASSERT_TRUE(insert.has_value());
        ASSERT_TRUE(insert->bind_all({key, value}).has_value());
        ASSERT_TRUE(insert->run().has_value());
    }

    // Ordering by rowid shows the rows in the order they were written. An unreadable column comes
    // back as "?", so it shows up as a difference.
    std::vector<std::pair<std::string, std::string>> stored_rows() {
        std::vector<std::pair<std::string, std::string>> rows;
        auto select = db_.prepare("SELECT k, v FROM settings ORDER BY rowid");
        while (select->step().value_or(false)) {
            rows.emplace_back(select->column_text(0).value_or("?"),
                              select->column_text(1).value_or("?"));
        }
        return rows;
    }

    testing::TempDir dir_;
    Connection db_;
};

TEST(Settings, DefaultsInDeclaredOrder) {
    // Comparing the whole text fixes the order of the keys as well as their names and values.
    EXPECT_EQ(serialize_settings(Settings{}).dump(),
              R"({"image_cleanup_days":0,"clipboard_clear_secs":30,"close_to_tray":true,)"
              R"("autostart":false,"hotkey_enabled":true,"quick_hide_after_save":true,)"
              R"("backup_dir":"","backup_keep":7,"backup_auto":false,"backup_auto_hours":24,)"
              R"("language":"auto","theme":"dark","always_on_top":false,)"
              R"("blur_translucent":true,"blur_opacity":80,"sticky_privacy_blur":true})");
}

// Numbers move to the nearest bound, so 91 copies become 90 and an opacity of 49 becomes 50.
// Choices are compared exactly: "System" with a capital is unknown and gives the default. The
// folder is left alone, spaces included.
TEST(Settings, NormaliseClampsAndReplacesUnknownChoices) {
    Settings s;
    s.image_cleanup_days = 5000;
    s.clipboard_clear_secs = -1;
    s.backup_keep = 91;
    s.backup_auto_hours = 0;
    s.blur_opacity = 49;
    s.language = "fr";
    s.theme = "System";
    s.backup_dir = " keep ";
    normalize_settings(s);
    EXPECT_EQ(s.image_cleanup_days, 3650);
    EXPECT_EQ(s.clipboard_clear_secs, 0);
    EXPECT_EQ(s.backup_keep, 90);
    EXPECT_EQ(s.backup_auto_hours, 1);
    EXPECT_EQ(s.blur_opacity, 50);
    EXPECT_EQ(s.language, "auto");
    EXPECT_EQ(s.theme, "dark");
    EXPECT_EQ(s.backup_dir, " keep ");
}

TEST_F(SettingsStore, EmptyTableGivesTheDefaults) {
    const Settings loaded = load_settings(db_);
    EXPECT_EQ(loaded, Settings{});
    // A table without rows was still read properly, so the defaults it gives may be saved.
    EXPECT_FALSE(loaded.from_fallback);
}

TEST_F(SettingsStore, SeededRowsAreParsedAndNormalised) {
    struct Case {
        const char* key;
        std::string stored;
        nlohmann::ordered_json expected;
    };
    // A number must fill the whole text; one leading plus is allowed, a space or a unit is not.
    // What does not parse gives the default (30 for "45s"), while what parses is clamped: "-5"
    // gives 0 and "1000" hours gives 720. Text beyond 64 bits does not parse. For switches only
    // "1" means on: close_to_tray is on by default, yet "true" turns it off.
    const Case cases[] = {
        {"clipboard_clear_secs", "+45", 45},
        {"clipboard_clear_secs", "45", 45},
        {"clipboard_clear_secs", "45s", 30},
        {"clipboard_clear_secs", "", 30},
        {"clipboard_clear_secs", " 45", 30},
        {"clipboard_clear_secs", "+-5", 30},
        {"clipboard_clear_secs", "-5", 0},
        {"clipboard_clear_secs", "1234567890123456789012345", 30},
        {"image_cleanup_days", "-9223372036854775808", 0},
        {"image_cleanup_days", "9223372036854775808", 0},
        {"blur_opacity", "100", 98},
        {"blur_opacity", "10", 50},
        {"close_to_tray", "true", false},
        {"close_to_tray", " 1", false},
        {"close_to_tray", "0", false},
        {"autostart", "1", true},
        {"language", "EN", "auto"},
        {"language", "en ", "auto"},
        {"language", "zh", "zh"},
        {"theme", "Light", "dark"},
        {"theme", "system", "system"},
        {"backup_auto_hours", "0", 1},
        {"backup_auto_hours", "1000", 720},
        {"backup_keep", "007", 7},
        {"backup_dir", "  /x  ", "  /x  "},
    };
    for (const Case& c : cases) {
        seed(c.key, c.stored);
        const Settings loaded = load_settings(db_);
        // Rows of earlier cases stay in the table, so only the case's own key is compared.
        EXPECT_EQ(serialize_settings(loaded)[c.key], c.expected) << c.key << " = " << c.stored;
        EXPECT_FALSE(loaded.from_fallback);
    }
}

TEST_F(SettingsStore, UnreadableAndForeignRowsAreSkipped) {
    // The blob x'31' holds the byte of "1" and would turn autostart on if it were read as text.
    // The theme is not valid UTF-8. The enc_salt and ai_model rows belong to other users of the
    // table.
    ASSERT_TRUE(db_.exec("INSERT INTO settings(k, v) VALUES('autostart', x'31'), "
                         "('theme', CAST(x'ff' AS TEXT)), ('enc_salt', 'AAAA'), "
                         "('ai_model', 'x'), ('hotkey_enabled', '0')")
                    .has_value());
    Settings expected;
    expected.hotkey_enabled = false;
    const Settings loaded = load_settings(db_);
    EXPECT_EQ(loaded, expected);
    // Single bad rows do not count as a failed read, so these settings can still be saved.
    EXPECT_FALSE(loaded.from_fallback);
}

TEST_F(SettingsStore, SavingTheDefaultsWritesSixteenRowsInOrder) {
    ASSERT_TRUE(save_settings(db_, Settings{}).has_value());
    // Same order as the JSON form above, with switches stored as 1 and 0.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"image_cleanup_days", "0"}, {"clipboard_clear_secs", "30"},
        {"close_to_tray", "1"},      {"autostart", "0"},
        {"hotkey_enabled", "1"},     {"quick_hide_after_save", "1"},
        {"backup_dir", ""},          {"backup_keep", "7"},
        {"backup_auto", "0"},        {"backup_auto_hours", "24"},
        {"language", "auto"},        {"theme", "dark"},
        {"always_on_top", "0"},      {"blur_translucent", "1"},
        {"blur_opacity", "80"},      {"sticky_privacy_blur", "1"},
    };
    EXPECT_EQ(stored_rows(), expected);
}

TEST_F(SettingsStore, SaveThenLoadRoundTripsAndLeavesOtherRows) {
    seed("enc_salt", "AAAA");
    Settings s;
    s.image_cleanup_days = 30;
    s.close_to_tray = false;
    s.backup_dir = "/备份 dir";
    s.language = "en";
    s.theme = "light";
    s.blur_opacity = 55;
    s.autostart = true;
    ASSERT_TRUE(save_settings(db_, s).has_value());
    s.clipboard_clear_secs = 0;
    ASSERT_TRUE(save_settings(db_, s).has_value());  // overwrites in place
    // Equality after two saves shows that the second replaced the earlier values, here the 30
    // seconds by 0.
    EXPECT_EQ(load_settings(db_), s);
    EXPECT_EQ(read_setting(db_, "enc_salt"), "AAAA");
    // The sixteen settings and the salt row: the second save added no duplicates and removed
    // nothing that is not a setting.
    EXPECT_EQ(stored_rows().size(), 17u);
}

TEST_F(SettingsStore, SaveReportsTheDatabaseError) {
    ASSERT_TRUE(db_.exec("DROP TABLE settings").has_value());
    auto saved = save_settings(db_, Settings{});
    ASSERT_FALSE(saved.has_value());
    // SQLite's own message reaches the caller unchanged.
    EXPECT_EQ(saved.error().message, "no such table: settings");
}

TEST_F(SettingsStore, AnUnreadableTableGivesMarkedDefaultsThatAreNeverSaved) {
    // Both values differ from the defaults, so the last check would notice if the fallback had
    // been written over them.
    Settings stored;
    stored.theme = "light";
    stored.autostart = true;
    ASSERT_TRUE(save_settings(db_, stored).has_value());

    auto broken = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(broken.has_value());
    Settings fallback = load_settings(*broken);  // no settings table there
    EXPECT_TRUE(fallback.from_fallback);
    // Equality leaves from_fallback out: the two compare equal although only one is marked. The
    // mark therefore needs its own check, as above.
    EXPECT_EQ(fallback, Settings{});

    // A copy changed by a caller (as the always-on-top command does) stays marked.
    Settings changed = fallback;
    changed.always_on_top = true;
    normalize_settings(changed);
    // The target database is sound; the refusal comes from the mark alone, which neither the copy,
    // the change nor normalize_settings() cleared.
    auto refused = save_settings(db_, changed);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, kFallbackSettingsNotSaved);
    EXPECT_EQ(load_settings(db_), stored);
}

TEST_F(SettingsStore, AReadThatFailsHalfWayIsMarkedAsFallback) {
    // A view whose second row fails while stepping.
    ASSERT_TRUE(db_.exec("DROP TABLE settings; CREATE VIEW settings(k, v) AS "
                         "SELECT 'theme', 'light' UNION ALL "
                         "SELECT 'language', abs(-9223372036854775807 - 1)")
                    .has_value());
    // abs() of the smallest 64-bit integer has no result, so SQLite raises an overflow error at
    // the second row. The theme from the first row is kept, but the settings are incomplete and
    // are marked, so they cannot be saved over the real ones.
    const Settings loaded = load_settings(db_);
    EXPECT_EQ(loaded.theme, "light");
    EXPECT_TRUE(loaded.from_fallback);
}

}  // namespace
}  // namespace tekamo
