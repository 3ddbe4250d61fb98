/*
 * Holds the shared ground of the vault operations: reading and writing the settings rows, proving
 * a key against the stored verifier, and keeping the key holder and `locked` consistent. The row
 * writers open no transaction of their own, so callers decide what is committed together.
 */
#include "vault/vault_rows.h"

#include <cstring>

#include "common/base64.h"
#include "common/random.h"
#include "common/text.h"
#include "crypto/sealed_field.h"
#include "store/db.h"

namespace tekamo {

bool verify_vault_key(const VaultKey& key, std::string_view stored_verifier) {
    // The older form is opened without associated data.
    const auto opened = unseal_value(key, kVerifierAad, stored_verifier);
    // Opening alone is not enough; the content must also equal the marker.
    return opened && *opened == kVerifierMarker;
}

std::string seal_verifier(const VaultKey& key) {
    return seal_field(key, kVerifierAad, kVerifierMarker);
}

std::optional<std::vector<std::uint8_t>> read_enc_salt(Connection& connection) {
    const std::optional<std::string> stored = read_setting(connection, "enc_salt");
    if (!stored) {
        return std::nullopt;
    }
    auto decoded = base64_decode(*stored);
    if (!decoded) {
        return std::nullopt;
    }
    return std::move(*decoded);
}

// The conflict clause makes a repeated write replace the value, so setting a pending flag twice is
// harmless.
DbResult<> write_setting(Connection& connection, std::string_view key, std::string_view value) {
    auto statement = connection.prepare(
        "INSERT INTO settings (k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = "
        "excluded.v");
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    if (auto bound = statement->bind_all({key, value}); !bound) {
        return bound;
    }
    return statement->run();
}

void delete_setting(Connection& connection, std::string_view key) {
    if (auto statement = connection.prepare("DELETE FROM settings WHERE k = ?1")) {
        if (statement->bind_text(1, key)) {
            (void)statement->run();
        }
    }
}

std::expected<std::vector<std::uint8_t>, std::string> draw_salt() {
    std::vector<std::uint8_t> salt(16);
    // A failure here comes before any row is touched, which is what the text tells the user.
    if (auto filled = try_fill_random(salt); !filled) {
        return std::unexpected("系统随机数生成失败，未做任何改动：" +
                               std::string(std::strerror(filled.error())));
    }
    return salt;
}

std::size_t passphrase_length(std::string_view passphrase) {
    std::size_t count = 0;
    // For example "口令ab" is 8 bytes but counts as 4, and " 12345 " counts as 5 because the outer
    // blanks are trimmed.
    for (const char c : trim(passphrase)) {
        // Every byte but a continuation byte starts a code point.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

void apply_locked_rule(AppState& state, Connection& connection) {
    // Without a configured vault this is false whether or not a key is held, so removing the vault
    // also ends the locked state.
    state.locked.store(vault_is_configured(connection) && !vault_key_held());
}

KeyStateRestore::~KeyStateRestore() {
    if (kept_) {
        return;
    }
    // A key may have been held without a salt, so both forms are put back as found. If no key was
    // held, the one set since is cleared.
    if (previous_ && previous_salt_) {
        set_vault_key(*previous_, *previous_salt_);
    } else if (previous_) {
        set_vault_key(*previous_);
    } else {
        clear_vault_key();
    }
}

}  // namespace tekamo
