#pragma once
// Named points inside the long vault operations. An observer (the crash tests) may act at each
// one; in a normal run nobody observes and passing a point costs one atomic read.
#include <string_view>

namespace tekamo {

using CheckpointObserver = void (*)(std::string_view point);

void set_vault_checkpoint_observer(CheckpointObserver observer);
void vault_checkpoint(std::string_view point);

}  // namespace tekamo
