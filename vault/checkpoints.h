#pragma once
// Named points inside the long vault operations. An observer (the crash tests) may act at each
// one, and each is also the kill point "vault-" followed by its name (common/kill_point.h), so a
// driver run can be killed or stopped there. In a normal run nobody observes and passing a
// point costs one atomic read and the kill point's look at the environment.
#include <string_view>

namespace tekamo {

using CheckpointObserver = void (*)(std::string_view point);

void set_vault_checkpoint_observer(CheckpointObserver observer);
void vault_checkpoint(std::string_view point);

}  // namespace tekamo
