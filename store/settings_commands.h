#pragma once
// Reading and announcing the settings record.
#include "ipc/dispatcher.h"
#include "store/app_state.h"

namespace tekamo {

// Broadcasts "settings-changed" with the record; the callers ignore a failure.
void emit_settings_changed(const Settings& settings);

Reply get_settings_command(const CommandContext& context);

}  // namespace tekamo
