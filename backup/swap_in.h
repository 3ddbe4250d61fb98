#pragma once
// Putting a verified backup in place of the live data: a pre-restore copy of the database
// ("data.db.pre-restore-<stamp>", registered) and of the images ("images.pre-restore-<stamp>"),
// the restore journal (store/restore_journal.h), the rows of `items` and `settings` copied inside
// SQLite in one transaction, then the image files; when the images cannot be replaced the rows
// are copied back from the copy. A kill at any instant leaves the journal, from which the next
// start undoes the swap (or, once it is complete, only tidies up). Only the newest pre-restore
// copy is kept, and never one an unfinished restore needs.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/restore_journal.h"
#include "store/sqlite.h"

namespace tekamo {

// Called between the steps of a swap-in with the step's name ("copied", "rows", "images");
// tests use it to inject failures and crashes. Empty in the program.
std::function<void(std::string_view step)>& swap_in_observer();

// The database copy's path, or the failure's text. A failure that could not put the old rows
// and images back keeps the journal, so the next start tries again.
std::expected<std::string, std::string> swap_in_backup(
    Connection& live, const std::filesystem::path& data_folder,
    const std::filesystem::path& images_folder, const std::filesystem::path& unpacked_db,
    const std::filesystem::path& unpacked_images);

// Replaces every row of `items` and `settings` with those of the database at `source`; `label`
// names it in the messages ("备份" or "原").
std::expected<void, std::string> copy_backup_rows(Connection& live,
                                                  const std::filesystem::path& source,
                                                  std::string_view label);
// The live columns the attached `src` table has too, in live order, joined by ", ".
std::expected<std::string, std::string> common_columns(Connection& live, std::string_view table);
std::expected<std::vector<std::string>, std::string> table_columns(Connection& connection,
                                                                   std::string_view schema,
                                                                   std::string_view table);

// Deletes the regular "*.png" files of the images folder (creating it when missing).
std::expected<void, std::string> clear_images_dir(const std::filesystem::path& images_folder);
// Clears the images folder and puts the files of a pre-restore images copy back (none when
// `copy` is empty); false when some could not be.
bool put_back_images(const std::filesystem::path& images_folder, const std::filesystem::path& copy);

struct ImagesFailure {
    std::string text;
    bool rolled_back = true;  // every image of the pre-restore copy was put back
};
std::expected<void, ImagesFailure> replace_images(const std::filesystem::path& images_folder,
                                                  const std::filesystem::path& source,
                                                  const std::filesystem::path& fallback);

// How a file reaches its place: copied, moved (renamed, for files the restore unpacked and
// drops afterwards) or hard-linked (for the pre-restore copy: image files are never changed in
// place, so a link keeps the old bytes); moving and linking fall back to a copy across file
// systems.
enum class Placement { copy, move, link };

// Puts a regular file (links followed at the source) at `target`, deleting what was there
// first, so a link planted at the target is never followed. The system's text.
std::expected<void, std::string> copy_into_place(const std::filesystem::path& source,
                                                 const std::filesystem::path& target,
                                                 Placement placement = Placement::copy);

// Keeps the newest pre-restore copy (database and images) of the data folder, and the one an
// unfinished restore needs; never fails.
void prune_pre_restore_snapshots(const std::filesystem::path& data_folder);

// What a killed restore left that nothing reads: temporaries of its journal, and the journal
// SQLite kept beside a pre-restore copy being written ("data.db.pre-restore-<stamp>-journal"),
// unless an unfinished restore holds that copy. Only those exact names, links as links.
void remove_restore_leftovers(const std::filesystem::path& data_folder);

}  // namespace tekamo
