/*
 * Keeps the process's vault key in memory, with the salt of the vault it belongs to and an epoch
 * that rises with each change, and seals and unseals item fields with it. Changes take the lock
 * exclusively; readers share it and get copies. The free functions work on one shared state and
 * tell the search corpora once a change is done. `held_key_fits_vault` compares the salt with the
 * one in the database and drops a key that no longer belongs to it.
 */
#include "store/vault_key.h"

#include <algorithm>
#include <mutex>

#include "common/base64.h"
#include "store/db.h"
#include "store/items_corpus.h"

namespace tekamo {

// `change` runs with the lock held, so it must not call other methods of this object that take the
// lock.
void VaultKeyState::write(const std::function<void(std::optional<VaultKey>&)>& change) {
    std::unique_lock guard(lock_);
    // Raised before the change and kept even if the change throws, so an epoch read earlier no
    // longer matches.
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    try {
        change(key_);
    } catch (...) {
        // A half-done write must not leave a key behind that nobody vouches for.
        key_.reset();
        throw;
    }
}

void VaultKeyState::set(const VaultKey& key, std::optional<std::vector<std::uint8_t>> vault_salt) {
    // emplace drops (and so wipes) any key held before.
    write([&](std::optional<VaultKey>& slot) {
        // The old salt goes first: should placing the key fail, no salt of an earlier vault is
        // left beside it.
        vault_salt_.reset();
        slot.emplace(key);
        vault_salt_ = std::move(vault_salt);
    });
}

void VaultKeyState::clear() {
    write([this](std::optional<VaultKey>& slot) {
        slot.reset();
        vault_salt_.reset();
    });
}

// Compares and clears under one lock. If a caller read epoch 7 and another thread has since set a
// key, making it 8, this returns false and the new key stays.
bool VaultKeyState::clear_if_unchanged(std::uint64_t epoch) {
    std::unique_lock guard(lock_);
    if (epoch_.load(std::memory_order_acquire) != epoch) {
        return false;
    }
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    key_.reset();
    vault_salt_.reset();
    return true;
}

// Returns a copy, which stays usable after a later `clear`.
std::optional<VaultKey> VaultKeyState::current() const {
    std::shared_lock guard(lock_);
    return key_;
}

bool VaultKeyState::holds_key() const {
    std::shared_lock guard(lock_);
    return key_.has_value();
}

VaultKeyState::Snapshot VaultKeyState::snapshot() const {
    std::shared_lock guard(lock_);
    // Key and epoch are read under the same lock, so they belong to the same state.
    return {key_, epoch_.load(std::memory_order_acquire)};
}

VaultKeyState::Binding VaultKeyState::binding() const {
    std::shared_lock guard(lock_);
    // The salt is empty both when no key is held and when the key was set without one.
    return {key_ ? vault_salt_ : std::nullopt, epoch_.load(std::memory_order_acquire)};
}

VaultKeyState& vault_key_state() {
    // Never destroyed: threads still running while the process exits may read it.
    static VaultKeyState* const state = new VaultKeyState;
    return *state;
}

namespace {

// Tells the search corpora after the write, whether it succeeded or not.
class KeyChangeNotice {
  public:
    KeyChangeNotice() = default;
    KeyChangeNotice(const KeyChangeNotice&) = delete;
    KeyChangeNotice& operator=(const KeyChangeNotice&) = delete;
    ~KeyChangeNotice() { search_corpora_key_changed(); }
};

}  // namespace

void set_vault_key(const VaultKey& key, std::span<const std::uint8_t> vault_salt) {
    // Declared before the change so that it is destroyed after it, when the state's lock is free
    // again and the corpora can read the key.
    const KeyChangeNotice notice;
    vault_key_state().set(key, std::vector<std::uint8_t>(vault_salt.begin(), vault_salt.end()));
}
// A key set this way has no salt, so `held_key_fits_vault` accepts it without asking the database.
void set_vault_key(const VaultKey& key) {
    const KeyChangeNotice notice;
    vault_key_state().set(key, std::nullopt);
}
void clear_vault_key() {
    const KeyChangeNotice notice;
    vault_key_state().clear();
}
std::optional<VaultKey> current_vault_key() {
    return vault_key_state().current();
}
bool vault_key_held() {
    return vault_key_state().holds_key();
}
std::optional<std::vector<std::uint8_t>> held_key_vault_salt() {
    return vault_key_state().binding().vault_salt;
}

bool held_key_fits_vault(Connection& connection) {
    const VaultKeyState::Binding binding = vault_key_state().binding();
    // No key, or a key without a salt, leaves nothing to compare.
    if (!binding.vault_salt) {
        return true;
    }
    // A few bytes compared per write: the salt changes with every key the vault takes.
    const std::optional<std::string> stored = read_setting(connection, "enc_salt");
    if (stored) {
        const auto salt = base64_decode(*stored);
        if (salt && std::ranges::equal(*salt, *binding.vault_salt) &&
            vault_is_configured(connection)) {
            return true;
        }
    }
    // A setting that is missing, does not decode or differs, or a vault that is not configured,
    // leads here. The epoch protects a key set by another thread since `binding` was read; the
    // answer for this call is still false.
    if (vault_key_state().clear_if_unchanged(binding.epoch)) {
        search_corpora_key_changed();
    }
    return false;
}

// The item's id must be final before sealing, since `unseal_item_field` needs the same id and
// column to open the value. An empty value stays empty, and without a key the value is returned as
// it is.
std::string seal_item_field(std::int64_t item_id, std::string_view column, std::string_view value) {
    if (value.empty()) {
        return {};
    }
    const std::optional<VaultKey> key = current_vault_key();
    if (!key) {
        return std::string(value);
    }
    return seal_field(*key, item_field_aad(item_id, column), value);
}

std::expected<std::string, SealError> unseal_item_field(std::int64_t item_id,
                                                        std::string_view column,
                                                        std::string_view stored) {
    // Text without the prefix was stored unsealed and is returned as it is, whether or not a key
    // is held.
    if (!has_seal_prefix(stored)) {
        return std::string(stored);
    }
    const std::optional<VaultKey> key = current_vault_key();
    // A sealed value is not handed out in its sealed form when no key is held; the caller gets an
    // error instead.
    if (!key) {
        return std::unexpected(SealError::AuthFailed);
    }
    return unseal_field(*key, item_field_aad(item_id, column), stored);
}

nlohmann::ordered_json serialize_security_status(const SecurityStatus& status) {
    nlohmann::ordered_json json;
    json["enabled"] = status.enabled;
    json["unlocked"] = status.unlocked;
    json["remembered"] = status.remembered;
    // The entry is there even without a warning, as null.
    json["warning"] = status.warning ? nlohmann::ordered_json(*status.warning) : nullptr;
    return json;
}

}  // namespace tekamo
