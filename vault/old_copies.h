#pragma once
// Copies of the database and the images that a key change or removal leaves useless or unsafe,
// and the note about backup archives that stay under the old passphrase. Only entries directly
// in the data folder or its "snapshots" folder (a real folder, not a link) whose names carry the
// prefixes of our own copies are ever deleted, and links are removed as links, never followed. The
// pre-restore copy that an unfinished restore needs (store/restore_journal.h) is never deleted.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "store/sqlite.h"

namespace tekamo {

// Whether a restore that has not finished may still need the pre-restore copies
// ("data.db.pre-restore-", "images.pre-restore-") and ".restore-" folders of the data folder, to
// finish or to roll back from; the prunings below keep all of them while it may. The restore side
// knows its own marker and installs that answer with set_unfinished_restore_check. Until it does,
// a ".restore-" folder directly in the data folder counts as such a restore (one under way, here
// or in another process, or one cut short).
bool unfinished_restore_may_need_copies(const std::filesystem::path& data_dir);
using UnfinishedRestoreCheck = bool (*)(const std::filesystem::path& data_dir);
void set_unfinished_restore_check(UnfinishedRestoreCheck check);

// Registered snapshots of the old salt, "data.db.pre-" copies sealed with it, every
// "images.pre-restore-" folder, and ".work-"/".restore-" folders older than now, the restore's
// copies and folders only when no unfinished restore may need them. Silent.
void purge_old_key_snapshots(Connection& connection, const std::filesystem::path& data_dir,
                             std::span<const std::uint8_t> old_salt);

// After set-up: the plain copies taken before it (registered without a salt, "data.db.pre-"
// copies without `enc_salt`, every "images.pre-restore-" folder), the restore's copies only when
// no unfinished restore may need them. Silent.
void remove_plain_copies(Connection& connection, const std::filesystem::path& data_dir);

// At every start under a vault: the plain copies a set-up cut short after its commit (or an
// older build) left behind, found as remove_plain_copies finds them (registered without a salt,
// "data.db.pre-" copies without `enc_salt`), and the images copy of the same restore as a plain
// pre-restore database copy; the restore's copies only when no unfinished restore may need them.
// Sealed images copies stay. Needs no key. Silent.
void remove_plain_copies_under_vault(Connection& connection, const std::filesystem::path& data_dir);

// The note on plain "data.db.pre-" copies still in the data folder or its snapshots folder (but
// the one an unfinished restore holds), or nothing when there are none.
std::optional<std::string> plain_copies_warning(const std::filesystem::path& data_dir);

// The note about ".tkmbak" archives in `backup_dir`, or nothing when there are none.
std::optional<std::string> old_backups_warning(const std::filesystem::path& backup_dir);

}  // namespace tekamo
