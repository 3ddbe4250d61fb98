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

#include <nlohmann/json.hpp>

#include "crypto/sealed_field.h"
#include "crypto/vault_key.h"

namespace tekamo {

// A reader/writer lock around an optional key. Readers copy the key out and release the lock
// at once; they never hold it across other work.
class VaultKeyState {
  public:
    // Runs `change` under the write lock. When it ends by an exception the held key is wiped, so
    // the holder reads as holding no key until a later writer succeeds; the exception goes on.
    void write(const std::function<void(std::optional<VaultKey>&)>& change);
    void set(const VaultKey& key);
    void clear();

    std::optional<VaultKey> current() const;
    bool holds_key() const;
    // The key with the number of writes so far, read together: work done with that key can later
    // tell whether it has been replaced or cleared since.
    struct Snapshot {
        std::optional<VaultKey> key;
        std::uint64_t epoch = 0;
    };
    Snapshot snapshot() const;
    // Read without the lock: work done with a key looks often whether to stop, and the crash
    // path must never wait for it.
    std::uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }

  private:
    mutable std::shared_mutex lock_;
    std::optional<VaultKey> key_;
    std::atomic<std::uint64_t> epoch_{0};
};

// The one holder of the process; it starts empty.
VaultKeyState& vault_key_state();

// Only the vault writes the process-wide holder. Each write also drops the search corpora, which
// may hold text opened with the key before (store/items_corpus.h).
void set_vault_key(const VaultKey& key);
void clear_vault_key();
std::optional<VaultKey> current_vault_key();
bool vault_key_held();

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
