/*
 * Converts the settings record to and from its two outer forms, the text rows of table `settings`
 * and a JSON object, through one list of keys and member pointers. Loading starts from the
 * defaults, lets each row with a listed key overwrite its field, then applies the limits; saving
 * upserts one row per listed key. Equality walks the same list, so a member left out of it is
 * neither stored, sent nor compared. A failed read marks the record, and saving checks that mark
 * before it touches the table. Neither saving nor the JSON read applies the limits, so a caller
 * that needs them runs the normalising step in between.
 */
#include "store/settings.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <sqlite3.h>

namespace tekamo {

namespace {

using SettingMember =
    std::variant<std::int64_t Settings::*, bool Settings::*, std::string Settings::*>;

// Ties a key, used both as the `k` column and as the JSON name, to the member it fills. The
// pointer type held in `member` selects the conversion at each std::visit, so the list itself
// needs no type tag.
struct SettingField {
    std::string_view key;
    SettingMember member;
};

// The declared order: the order of the JSON object and of the writes.
constexpr std::array<SettingField, 16> kSettingFields{{
    {"image_cleanup_days", &Settings::image_cleanup_days},
    {"clipboard_clear_secs", &Settings::clipboard_clear_secs},
    {"close_to_tray", &Settings::close_to_tray},
    {"autostart", &Settings::autostart},
    {"hotkey_enabled", &Settings::hotkey_enabled},
    {"quick_hide_after_save", &Settings::quick_hide_after_save},
    {"backup_dir", &Settings::backup_dir},
    {"backup_keep", &Settings::backup_keep},
    {"backup_auto", &Settings::backup_auto},
    {"backup_auto_hours", &Settings::backup_auto_hours},
    {"language", &Settings::language},
    {"theme", &Settings::theme},
    {"always_on_top", &Settings::always_on_top},
    {"blur_translucent", &Settings::blur_translucent},
    {"blur_opacity", &Settings::blur_opacity},
    {"sticky_privacy_blur", &Settings::sticky_privacy_blur},
}};

// Merges several lambdas into one callable for std::visit; the using declaration puts their call
// operators into one overload set. A variant alternative that no lambda accepts stops the build,
// so a new member type cannot be forgotten in a conversion.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// An optional single sign, then ASCII digits only; nothing when it does not fit 64 bits.
std::optional<std::int64_t> parse_stored_integer(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        digits.remove_prefix(1);
    }
    // Catches an empty text, a lone sign and a second sign: "+-5" leaves "-5" here, and its '-' is
    // not a digit. Past this check `text` has at least one character, which makes reading text[0]
    // valid.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    // from_chars takes "-" but not "+"; the digits were checked above.
    const std::string_view number = text[0] == '+' ? digits : text;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Digits alone do not guarantee a fit: "9223372036854775808" is one above the 64-bit maximum,
    // so from_chars reports out of range and the result is nothing.
    if (error != std::errc() || end != number.data() + number.size()) {
        return std::nullopt;
    }
    return value;
}

// A number that does not parse leaves the field as it was, which during a load is its default:
// "12x" for `backup_keep` keeps 7. A flag is true for exactly "1" and false for every other text,
// even where its default is true.
void apply_stored_value(Settings& settings, const SettingMember& member, std::string_view value) {
    std::visit(Overloaded{
                   [&](std::int64_t Settings::*field) {
                       if (auto number = parse_stored_integer(value)) {
                           settings.*field = *number;
                       }
                   },
                   [&](bool Settings::*field) { settings.*field = value == "1"; },
                   [&](std::string Settings::*field) { settings.*field = std::string(value); },
               },
               member);
}

// A row whose key is not in the list changes nothing, so rows under other keys may stay in the
// table.
void apply_stored_row(Settings& settings, std::string_view key, std::string_view value) {
    for (const SettingField& field : kSettingFields) {
        if (field.key == key) {
            apply_stored_value(settings, field.member, value);
            return;
        }
    }
}

// The inverse of apply_stored_value: flags become "1" or "0" and numbers plain decimal, which are
// forms that function reads back to the same value.
std::string stored_text(const Settings& settings, const SettingMember& member) {
    return std::visit(
        Overloaded{
            [&](std::int64_t Settings::*field) { return std::to_string(settings.*field); },
            [&](bool Settings::*field) { return std::string(settings.*field ? "1" : "0"); },
            [&](std::string Settings::*field) { return settings.*field; },
        },
        member);
}

void clamp_field(std::int64_t& value, std::int64_t low, std::int64_t high) {
    value = std::clamp(value, low, high);
}

// The match is exact and case-sensitive, so "Dark" is replaced by the fallback just like an empty
// text.
void keep_if_listed(std::string& value, std::initializer_list<std::string_view> allowed,
                    std::string_view fallback) {
    if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
        value = std::string(fallback);
    }
}

// What was sent, for a refusal; a text's content is never quoted (it may be a secret).
std::string describe_json_value(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null:
            return "null";
        case Type::boolean:
            return value.get<bool>() ? "boolean true" : "boolean false";
        case Type::number_integer:
        case Type::number_unsigned:
            return "integer " + value.dump();
        case Type::number_float:
            return "floating point " + value.dump();
        case Type::string:
            return "string";
        case Type::array:
            return "array";
        case Type::object:
            return "object";
        // Reached for the remaining kinds of the JSON library, binary and discarded values.
        default:
            return "nothing";
    }
}

// Why `value` cannot go into the field, or nothing when it was stored.
std::optional<std::string> read_json_value(Settings& settings, const SettingMember& member,
                                           const nlohmann::json& value) {
    const auto wrong_type = [&](std::string_view expected) {
        return "invalid type: " + describe_json_value(value) + ", expected " +
               std::string(expected);
    };
    return std::visit(
        Overloaded{
            [&](std::int64_t Settings::*field) -> std::optional<std::string> {
                // A non-negative number is parsed as unsigned, so the upper half of that range has
                // to be refused before the conversion below, which would wrap it to a negative
                // value. 9223372036854775808 ends here as an invalid value rather than an invalid
                // type.
                if (value.is_number_unsigned() &&
                    value.get<std::uint64_t>() >
                        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    return "invalid value: " + describe_json_value(value) + ", expected i64";
                }
                // True for signed and unsigned integers alike. A float is refused even when it is
                // whole: 5.0 is reported as a floating point.
                if (!value.is_number_integer()) {
                    return wrong_type("i64");
                }
                settings.*field = value.get<std::int64_t>();
                return std::nullopt;
            },
            [&](bool Settings::*field) -> std::optional<std::string> {
                if (!value.is_boolean()) {
                    return wrong_type("a boolean");
                }
                settings.*field = value.get<bool>();
                return std::nullopt;
            },
            [&](std::string Settings::*field) -> std::optional<std::string> {
                if (!value.is_string()) {
                    return wrong_type("a string");
                }
                settings.*field = value.get<std::string>();
                return std::nullopt;
            },
        },
        member);
}

}  // namespace

// Compares the stored texts, so two records are equal exactly when saving them would write the
// same rows.
bool Settings::operator==(const Settings& other) const {
    return std::ranges::all_of(kSettingFields, [&](const SettingField& field) {
        return stored_text(*this, field.member) == stored_text(other, field.member);
    });
}

Settings load_settings(Connection& connection) {
    Settings settings;
    auto rows = connection.prepare("SELECT k, v FROM settings");
    if (!rows) {
        // The defaults already lie within the limits, so this early return needs no normalising.
        settings.from_fallback = true;
        return settings;
    }
    for (;;) {
        auto has_row = rows->step();
        if (!has_row) {
            // What was read so far stands, but the record is incomplete.
            settings.from_fallback = true;
            break;
        }
        // A step that succeeds without a row is the normal end of the table and leaves the mark
        // unset.
        if (!*has_row) {
            break;
        }
        const auto key = rows->column_text(0);
        const auto value = rows->column_text(1);
        // A row with no text for its key or value is skipped, and that field keeps its default.
        if (key && value) {
            apply_stored_row(settings, *key, *value);
        }
    }
    // Runs after a broken-off read too, since the rows read before the failure may hold values
    // outside the limits.
    normalize_settings(settings);
    return settings;
}

// Out-of-range numbers move to the nearest bound: a `blur_opacity` of 120 becomes 98 and a
// `backup_auto_hours` of 0 becomes 1. `backup_dir` and the flags have no limits and pass
// unchanged.
void normalize_settings(Settings& settings) {
    clamp_field(settings.image_cleanup_days, 0, 3650);
    clamp_field(settings.clipboard_clear_secs, 0, 600);
    clamp_field(settings.backup_keep, 0, 90);
    clamp_field(settings.backup_auto_hours, 1, 720);
    clamp_field(settings.blur_opacity, 50, 98);
    keep_if_listed(settings.language, {"zh", "en", "auto"}, "auto");
    keep_if_listed(settings.theme, {"dark", "light", "system"}, "dark");
}

DbResult<> save_settings(Connection& connection, const Settings& settings) {
    if (settings.from_fallback) {
        return std::unexpected(DbError{SQLITE_MISUSE, kFallbackSettingsNotSaved});
    }
    auto upsert = connection.prepare(
        "INSERT INTO settings(k, v) VALUES(?1, ?2)\nON CONFLICT(k) DO UPDATE SET v = excluded.v");
    if (!upsert) {
        return std::unexpected(std::move(upsert.error()));
    }
    for (const SettingField& field : kSettingFields) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset must come before each bind.
        upsert->reset();
        auto written = upsert->bind_all({field.key, stored_text(settings, field.member)});
        if (written) {
            written = upsert->run();
        }
        if (!written) {
            return written;
        }
    }
    return {};
}

nlohmann::ordered_json serialize_settings(const Settings& settings) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (const SettingField& field : kSettingFields) {
        // The generic lambda keeps the member's own type, so numbers and flags leave as JSON
        // numbers and booleans, not as their stored texts.
        std::visit([&](auto member) { json[std::string(field.key)] = settings.*member; },
                   field.member);
    }
    return json;
}

std::expected<void, SettingsFieldError> read_settings_json(const nlohmann::json& object,
                                                           Settings& settings) {
    for (const SettingField& field : kSettingFields) {
        const auto found = object.find(field.key);
        if (found == object.end()) {
            continue;
        }
        // Fields are tried in list order, not in the order of the JSON, so with several bad values
        // the earliest listed key is reported. Fields read before it keep their new values in
        // `settings`.
        if (auto refused = read_json_value(settings, field.member, *found)) {
            return std::unexpected(SettingsFieldError{std::string(field.key), *refused});
        }
    }
    return {};
}

}  // namespace tekamo
