#pragma once
// What the start-up asks of the vault once the database is open and before any command runs.
#include "store/sqlite.h"

namespace tekamo {

// Finishes or discards an interrupted image change, then unlocks with the remembered device key
// when it proves itself (a 32-byte key that fails the verifier is deleted; an unreadable,
// unprotectable or odd-sized file stays), upgrades older sealed values and seals the image files
// left plain (see seal_plain_images). Under a vault it first removes the plain database copies
// (remove_plain_copies_under_vault). Answers `locked`: configured and not unlocked.
bool open_vault_at_start(Connection& connection);

}  // namespace tekamo
