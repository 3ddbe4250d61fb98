/*
 * Moves the AI channel settings between the `settings` table and an AiConfig, sealing the key text
 * on the way in and opening it on the way out. Reading starts from the defaults and lets apply_row
 * replace a field for each usable row. Both saves go through write_rows and differ in whether the
 * key row is written. The remaining helpers cut a key text into single keys, mask one for display
 * and settle the model name.
 */
#include "ai/settings.h"

#include "common/mask.h"
#include "common/text.h"
#include "crypto/sealed_field.h"
#include "store/vault_key.h"

namespace tekamo {

namespace {

constexpr std::string_view kSaveFailed = "Failed to save AI config: ";

// The stored key row opened: plain text as it is, a sealed value under the held vault key.
std::optional<std::string> open_key_row(std::string_view stored) {
    if (!has_seal_prefix(stored)) {
        return std::string(stored);
    }
    const std::optional<VaultKey> key = current_vault_key();
    if (!key) {
        return std::nullopt;
    }
    // settings_aad(kAiKeyRow) has to be the same here as in stored_key_text, or a sealed key no
    // longer opens.
    auto opened = unseal_field(*key, settings_aad(kAiKeyRow), stored);
    if (!opened) {
        return std::nullopt;
    }
    return std::move(*opened);
}

void apply_row(AiConfigRead& read, std::string_view key, std::optional<std::string_view> value) {
    AiConfig& config = read.config;
    if (key == kAiKeyRow) {
        // Runs only if the row exists, so a missing key row leaves the flag false, while one that
        // is not text or does not open sets it and reads as an empty key.
        std::optional<std::string> opened = value ? open_key_row(*value) : std::nullopt;
        read.key_row_unreadable = !opened.has_value();
        config.byok_api_key = opened.value_or("");
        return;
    }
    if (!value) {
        return;
    }
    if (key == kAiChannelRow) {
        if (*value == kAiChannelByok || *value == kAiChannelOfficial) {
            config.channel = *value;
        }
    } else if (key == kAiBaseUrlRow) {
        if (!trim(*value).empty()) {
            config.byok_base_url = *value;
        }
    } else if (key == kAiModelRow) {
        if (!trim(*value).empty()) {
            config.byok_model = normalize_model(*value);
        }
    }
}

// The key row as stored: sealed under the held vault key unless blank.
std::string stored_key_text(std::string_view key_text) {
    if (!trim(key_text).empty()) {
        if (const std::optional<VaultKey> key = current_vault_key()) {
            return seal_field(*key, settings_aad(kAiKeyRow), key_text);
        }
    }
    return std::string(key_text);
}

// Upserts the rows in order; a row whose value is nothing is left as it is.
std::expected<void, AppError> write_rows(Connection& connection, const AiConfig& config,
                                         const std::optional<std::string>& key_row) {
    const auto failed = [](const DbError& error) {
        return std::unexpected(
            make_app_error(kInternalError, std::string(kSaveFailed) + error.message));
    };
    auto upsert = connection.prepare(
        "INSERT INTO settings(k, v) VALUES(?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v");
    if (!upsert) {
        return failed(upsert.error());
    }
    const std::string model = normalize_model(config.byok_model);
    // Pointers, so that a null can mark the key row as one to skip; `model` is a named local
    // because the table points at it during the loop.
    const std::pair<std::string_view, const std::string*> rows[] = {
        {kAiChannelRow, &config.channel},
        {kAiBaseUrlRow, &config.byok_base_url},
        {kAiKeyRow, key_row ? &*key_row : nullptr},
        {kAiModelRow, &model},
    };
    for (const auto& [row, value] : rows) {
        if (value == nullptr) {
            continue;
        }
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        upsert->reset();
        auto written = upsert->bind_all({row, *value});
        if (written) {
            written = upsert->run();
        }
        if (!written) {
            return failed(written.error());
        }
    }
    return {};
}

}  // namespace

AiConfigRead read_ai_config(Connection& connection) {
    AiConfigRead read;
    // The pattern also brings in the quota rows, whose names match no branch of apply_row.
    auto rows = connection.prepare("SELECT k, v FROM settings WHERE k LIKE 'ai_%'");
    if (!rows) {
        return read;
    }
    // Stops at the last row or at an error; fields already read stay.
    for (auto has_row = rows->step(); has_row && *has_row; has_row = rows->step()) {
        const std::optional<std::string_view> key = rows->column_text(0);
        if (key) {
            apply_row(read, *key, rows->column_text(1));
        }
    }
    return read;
}

AiConfig load_ai_config(Connection& connection) {
    return read_ai_config(connection).config;
}

std::expected<void, AppError> save_ai_config(Connection& connection, const AiConfig& config) {
    return write_rows(connection, config, stored_key_text(config.byok_api_key));
}

std::expected<void, AppError> save_ai_config_keeping_key_row(Connection& connection,
                                                             const AiConfig& config) {
    return write_rows(connection, config, std::nullopt);
}

std::vector<std::string> split_api_keys(std::string_view key_text) {
    std::vector<std::string> keys;
    std::size_t start = 0;
    // The end of the text closes the last piece, after which `start` lands one past the size and
    // ends the loop. "a,,b\n" yields "a" and "b".
    while (start <= key_text.size()) {
        std::size_t end = key_text.find_first_of("\n\r,;", start);
        if (end == std::string_view::npos) {
            end = key_text.size();
        }
        const std::string_view piece = trim(key_text.substr(start, end - start));
        if (!piece.empty()) {
            keys.emplace_back(piece);
        }
        start = end + 1;
    }
    return keys;
}

std::string mask_key_for_display(std::string_view key) {
    const std::string_view trimmed = trim(key);
    // Blank is tested apart because the mask turns short text into bullets, which would make a
    // missing key look set.
    return trimmed.empty() ? std::string() : mask_api_key(trimmed);
}

std::string normalize_model(std::string_view model) {
    const std::string_view trimmed = trim(model);
    // Applied on reading as well as on writing, so a row already stored under the replaced name
    // also reads as the default.
    if (trimmed.empty() || ascii_lower(trimmed) == "deepseek-flash") {
        return std::string(kDefaultByokModel);
    }
    return std::string(trimmed);
}

}  // namespace tekamo
