#pragma once
#include "shell/app_state.h"

namespace tekamo {

// The registered state; a command that runs before the start-up registered it fails.
AppState& managed_state();

}  // namespace tekamo
