#pragma once
// A user's keyring inside the test process: its protector seals with the real blob format under
// a key of its own, made at first use. A second FakeKeyring is another user; an unavailable one
// is a session without a Secret Service. Tests never reach the keyring of whoever runs them.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/data_protection.h"

namespace tekamo::testing {

class FakeKeyring {
  public:
    FakeKeyring() : state_(std::make_shared<State>()) {}

    DataProtector protector() const {
        WrappingKeyStore store;
        store.load = [state = state_]() -> std::expected<std::optional<WrappingKey>, std::string> {
            std::lock_guard lock(state->mutex);
            if (!state->available) {
                return std::unexpected(std::string("no Secret Service"));
            }
            return state->key;
        };
        store.save = [state = state_](const WrappingKey& key) -> std::expected<void, std::string> {
            std::lock_guard lock(state->mutex);
            if (!state->available) {
                return std::unexpected(std::string("no Secret Service"));
            }
            state->key = key;
            ++state->keys_made;
            return {};
        };
        return protector_over(std::move(store));
    }

    void set_available(bool available) {
        std::lock_guard lock(state_->mutex);
        state_->available = available;
    }
    int keys_made() const {
        std::lock_guard lock(state_->mutex);
        return state_->keys_made;
    }

  private:
    struct State {
        std::mutex mutex;
        bool available = true;
        std::optional<WrappingKey> key;
        int keys_made = 0;
    };
    std::shared_ptr<State> state_;
};

}  // namespace tekamo::testing
