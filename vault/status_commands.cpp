#include "vault/status_commands.h"

#include "store/app_error.h"
#include "store/app_state.h"
#include "vault/status.h"

namespace tekamo {

Reply security_status_command(const CommandContext& /*context*/) {
    AppState& state = managed_state();
    auto connection = state.db_conn.lock();
    if (connection.poisoned()) {
        return Reply::error_text(kPoisonedLockMessage);
    }
    return Reply::success(serialize_security_status(read_security_status(*connection)));
}

}  // namespace tekamo
