/*
 * Answers the status query under the database lock, so the rows it reads are not halfway through a
 * vault operation.
 */
#include "vault/status_commands.h"

#include "store/app_error.h"
#include "store/app_state.h"
#include "store/data_dir.h"
#include "vault/old_copies.h"
#include "vault/status.h"

namespace tekamo {

Reply security_status_command(const CommandContext& context) {
    AppState& state = state_of(context);
    auto connection = state.db_conn.lock();
    if (connection.poisoned()) {
        return Reply::error_text(kPoisonedLockMessage);
    }
    SecurityStatus status = read_security_status(*connection);
    status.warning = plain_images_warning(status);
    if (status.enabled) {
        if (auto copies = plain_copies_warning(resolve_data_dir().path)) {
            // Both notes can apply at once, so the second is appended to the image note instead of
            // replacing it.
            status.warning = status.warning ? *status.warning + "；" + *copies : *copies;
        }
    }
    return Reply::success(serialize_security_status(status));
}

}  // namespace tekamo
