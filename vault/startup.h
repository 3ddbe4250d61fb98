#pragma once
// What the start-up asks of the vault once the database is open and before any command runs.
#include "store/sqlite.h"

namespace tekamo {

// Finishes or discards an interrupted image change, then unlocks with the remembered device key
// when it proves itself (a 32-byte key that fails the verifier is deleted; an unreadable,
// unprotectable or odd-sized file stays) and upgrades older sealed values. Answers `locked`:
// configured and not unlocked.
bool open_vault_at_start(Connection& connection);

}  // namespace tekamo
