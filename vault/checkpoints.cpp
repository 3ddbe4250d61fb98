#include "vault/checkpoints.h"

#include <atomic>

namespace tekamo {

namespace {
std::atomic<CheckpointObserver> observer{nullptr};
}

void set_vault_checkpoint_observer(CheckpointObserver next) {
    observer.store(next);
}

void vault_checkpoint(std::string_view point) {
    if (const CheckpointObserver current = observer.load()) {
        current(point);
    }
}

}  // namespace tekamo
