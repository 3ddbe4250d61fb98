#pragma once
// Copies of the database and the images that a key change or removal leaves useless or unsafe,
// and the note about backup archives that stay under the old passphrase. Only entries directly
// in the data folder or its "snapshots" folder whose names carry the prefixes of our own copies
// are ever deleted, and links are removed as links, never followed. The pre-restore copy that an
// unfinished restore needs (store/restore_journal.h) is never deleted.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "store/sqlite.h"

namespace tekamo {

// Registered snapshots of the old salt, "data.db.pre-" copies sealed with it, every
// "images.pre-restore-" folder, and ".work-"/".restore-" folders older than now. Silent.
void purge_old_key_snapshots(Connection& connection, const std::filesystem::path& data_dir,
                             std::span<const std::uint8_t> old_salt);

// After set-up: the plain copies taken before it (registered without a salt, "data.db.pre-"
// copies without `enc_salt`, every "images.pre-restore-" folder). Silent.
void remove_plain_copies(Connection& connection, const std::filesystem::path& data_dir);

// The note about ".tkmbak" archives in `backup_dir`, or nothing when there are none.
std::optional<std::string> old_backups_warning(const std::filesystem::path& backup_dir);

}  // namespace tekamo
