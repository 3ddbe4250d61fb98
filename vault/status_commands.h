#pragma once
#include "ipc/dispatcher.h"

namespace tekamo {

// Answers the vault status; no state gate, so it also answers while locked.
Reply security_status_command(const CommandContext& context);

}  // namespace tekamo
