#include "store/settings_commands.h"

#include "ipc/events.h"
#include "platform/platform.h"
#include "store/app_state.h"

namespace tekamo {

void emit_settings_changed(const Settings& settings) {
    emit_event(kSettingsChanged, serialize_settings(settings));
}

Reply get_settings_command(const CommandContext& /*context*/) {
    return Reply::success(serialize_settings(settings_snapshot(managed_state())));
}

}  // namespace tekamo
