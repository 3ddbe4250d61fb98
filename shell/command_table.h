#pragma once
// The commands that pages can call, one row each.
#include <span>

#include "ipc/dispatcher.h"

namespace tekamo {

std::span<const CommandRow> command_table();

}  // namespace tekamo
