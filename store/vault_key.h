#pragma once
// The process-wide holder of the vault key, and the status record the vault commands answer.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/sealed_field.h"
#include "crypto/vault_key.h"

namespace tekamo {

class Connection;

// A reader/writer lock around an optional key. Readers copy the key out and release the lock
// at once; they never hold it across other work.
class VaultKeyState {
  public:
    // Runs `change` under the write lock. When it ends by an exception the held key is wiped, so
    // the holder reads as holding no key until a later writer succeeds; the exception goes on.
    void write(const std::function<void(std::optional<VaultKey>&)>& change);
    // `vault_salt` is the decoded `enc_salt` of the vault rows the key was proven against; a key
    // set without it is tied to no rows and never found stale.
    void set(const VaultKey& key, std::optional<std::vector<std::uint8_t>> vault_salt = {});
    void clear();
    // Clears the key unless it has been written since `epoch`: true when it cleared.
    bool clear_if_unchanged(std::uint64_t epoch);

    std::optional<VaultKey> current() const;
    bool holds_key() const;
    // The key with the number of writes so far, read together: work done with that key can later
    // tell whether it has been replaced or cleared since.
    struct Snapshot {
        std::optional<VaultKey> key;
        std::uint64_t epoch = 0;
    };
    Snapshot snapshot() const;
    // The salt the held key was set with, and the number of writes so far, read together.
    struct Binding {
        std::optional<std::vector<std::uint8_t>> vault_salt;
        std::uint64_t epoch = 0;
    };
    Binding binding() const;
    // Read without the lock: work done with a key looks often whether to stop, and the crash
    // path must never wait for it.
    std::uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }

  private:
    mutable std::shared_mutex lock_;
    std::optional<VaultKey> key_;
    std::optional<std::vector<std::uint8_t>> vault_salt_;
    std::atomic<std::uint64_t> epoch_{0};
};

// The one holder of the process; it starts empty.
VaultKeyState& vault_key_state();

// Only the vault writes the process-wide holder. Each write also drops the search corpora, which
// may hold text opened with the key before (store/items_corpus.h). The vault sets the key with the
// salt it was proven under; the form without one (tests, benchmarks) ties the key to no rows.
void set_vault_key(const VaultKey& key, std::span<const std::uint8_t> vault_salt);
void set_vault_key(const VaultKey& key);
void clear_vault_key();
std::optional<VaultKey> current_vault_key();
bool vault_key_held();
// The salt the held key was set with; nothing when no key is held or it was set without one.
std::optional<std::vector<std::uint8_t>> held_key_vault_salt();

// Called while holding `db_conn`. Another process on the same data folder may have changed the
// passphrase, removed the vault or restored another one since this process got its key: the salt
// the key was set with is then no longer the stored `enc_salt` of a configured vault. Such a key
// is dropped as by a lock (the search corpora go with it) and the answer is false. True when
// the key fits, when none is held, and when it was set without a salt.
bool held_key_fits_vault(Connection& connection);

// Item fields under the held vault key. Empty values are never sealed; without a key a value
// is stored plain, and a sealed value reports AuthFailed.
std::string seal_item_field(std::int64_t item_id, std::string_view column, std::string_view value);
std::expected<std::string, SealError> unseal_item_field(std::int64_t item_id,
                                                        std::string_view column,
                                                        std::string_view stored);

struct SecurityStatus {
    bool enabled = false;
    bool unlocked = false;
    bool remembered = false;
    std::optional<std::string> warning;  // a note on work that completed only in part
};

// {"enabled", "unlocked", "remembered", "warning"} in this order; "warning" is null when absent.
nlohmann::ordered_json serialize_security_status(const SecurityStatus& status);

}  // namespace tekamo
