/*
 * Passes each named point to a process-wide observer, then to the kill point.
 */
#include "vault/checkpoints.h"

#include <atomic>
#include <string>

#include "common/kill_point.h"

namespace tekamo {

namespace {
std::atomic<CheckpointObserver> observer{nullptr};
}

void set_vault_checkpoint_observer(CheckpointObserver next) {
    observer.store(next);
}

void vault_checkpoint(std::string_view point) {
    // One load, so the pointer tested is the one called.
    if (const CheckpointObserver current = observer.load()) {
        current(point);
    }
    kill_point(("vault-" + std::string(point)).c_str());
}

}  // namespace tekamo
