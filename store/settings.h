#pragma once
// The user settings record: sixteen keys stored as one text row each in table `settings`.
#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "store/sqlite.h"

namespace tekamo {

struct Settings {
    std::int64_t image_cleanup_days = 0;
    std::int64_t clipboard_clear_secs = 30;
    bool close_to_tray = true;
    bool autostart = false;
    bool hotkey_enabled = true;
    bool quick_hide_after_save = true;
    std::string backup_dir;
    std::int64_t backup_keep = 7;
    bool backup_auto = false;
    std::int64_t backup_auto_hours = 24;
    std::string language = "auto";
    std::string theme = "dark";
    bool always_on_top = false;
    bool blur_translucent = true;
    std::int64_t blur_opacity = 80;
    bool sticky_privacy_blur = true;

    // Set by `load_settings` when the stored record could not be read (completely): such a
    // record and every copy of it are refused by `save_settings`, so a failed read never
    // overwrites what is stored. Not part of the JSON form or of equality.
    bool from_fallback = false;

    bool operator==(const Settings& other) const;
};

// Never fails: an unreadable table gives the defaults (marked `from_fallback`), an
// unreadable row or value the default of that key.
Settings load_settings(Connection& connection);

// Clamps every field into its limits, in place.
void normalize_settings(Settings& settings);

// Writes the sixteen rows in the declared order, stopping at the first failure (rows written
// before it stay). Refuses a record marked `from_fallback` without writing anything.
DbResult<> save_settings(Connection& connection, const Settings& settings);

// The sixteen keys in their declared order.
nlohmann::ordered_json serialize_settings(const Settings& settings);

// A value of the JSON form that has the wrong type: the key, and why ("invalid type: string,
// expected a boolean").
struct SettingsFieldError {
    std::string key;
    std::string reason;
};

// Reads the JSON form over `settings`: each key present replaces its field, a missing key leaves
// it, an unknown key is ignored. Stops at the first value of the wrong type.
std::expected<void, SettingsFieldError> read_settings_json(const nlohmann::json& object,
                                                           Settings& settings);

// Error text of `save_settings` for a record that came from a failed read.
inline constexpr const char* kFallbackSettingsNotSaved =
    "设置未能从数据库读取，为免覆盖已保存的设置，本次未保存";

}  // namespace tekamo
