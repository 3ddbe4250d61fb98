#pragma once
// The one-way upgrade of a database that still holds values sealed without associated data:
// every item value is sealed again bound to its row and column, after a full copy of the
// database has been left in the data folder.
#include <expected>
#include <string>

#include "store/sqlite.h"
#include "store/vault_key.h"

namespace tekamo {

// Runs with the database held by the caller and `key` just proven. Nothing older found: only
// `aad_version` is confirmed. A failure after the copy rolls everything back; the copy stays.
std::expected<void, std::string> migrate_to_aad_v2(Connection& connection, const VaultKey& key);

}  // namespace tekamo
