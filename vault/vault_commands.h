#pragma once
// The vault commands as the pages call them; each answers the vault status or a plain text.
#include "ipc/dispatcher.h"

namespace tekamo {

Reply forget_device_command(const CommandContext& context);
Reply enable_encryption_command(const CommandContext& context);
Reply unlock_vault_command(const CommandContext& context);
Reply lock_vault_command(const CommandContext& context);
Reply change_passphrase_command(const CommandContext& context);
Reply disable_encryption_command(const CommandContext& context);

}  // namespace tekamo
