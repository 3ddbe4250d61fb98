#pragma once
// The passes over the image files of the images folder. Set-up, a passphrase change and a
// removal write their results beside the files as staged siblings and put them in place only
// after the rows have committed, so a kill at any moment leaves every file readable under the key
// the database records (see finish_pending_image_change); set-up stages while it seals the rows.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"
#include "store/vault_key.h"

namespace tekamo {

// Files directly in `folder` whose extension is exactly "png" (links followed, folders skipped),
// in the order the system lists them; empty when the folder cannot be listed.
std::vector<std::filesystem::path> list_png_paths(const std::filesystem::path& folder);

// The signed decimal before the first "_" of the name (the whole name without one); 0 otherwise.
std::int64_t image_file_item_id(std::string_view file_name);

struct ImagePassResult {
    std::size_t converted = 0;
    std::vector<std::string> failures;  // "{file}: {reason}", in listing order
};

// The first three failure texts joined by "；".
std::string failure_summary(const std::vector<std::string>& failures);

// Every file of the images folder opens under `key`; nothing is written.
std::vector<std::string> check_images_open(const VaultKey& key);

// Stages every plain file sealed under `key`; a sealed file is opened and sealed again, version 2.
ImagePassResult stage_encrypted_images(const VaultKey& key);

// The staged sibling a change writes for `image`.
std::filesystem::path staged_image_path(const std::filesystem::path& image);

// Stages every file re-sealed from `old_key` to `new_key` (a version-2 file keeps its stored
// associated data; an older or plain file gets that of the item its name carries).
ImagePassResult stage_reencrypted_images(const VaultKey& old_key, const VaultKey& new_key);
// Stages every file opened under `key`, as plain PNG bytes.
ImagePassResult stage_decrypted_images(const VaultKey& key);

// The plain files of the images folder: what a set-up cut short, or another process that did not
// yet know of the vault, left unsealed. Links and special files are no image files the program
// wrote and are passed over, as are files that cannot be read.
std::vector<std::filesystem::path> list_plain_images();

// Seals every plain file of the images folder under `key` in place, each through a staged
// sibling and a rename, so a kill leaves it plain or sealed; sealed files stay as they are. Run
// whenever a vault's key comes to be held (set-up, unlock, start-up), after the pending change is
// finished.
ImagePassResult seal_plain_images(const VaultKey& key);

// Removes every staged sibling of the images folder.
void discard_staged_images();

// The settings row that says staged files belong to committed rows and must be put in place.
inline constexpr std::string_view kImageChangePendingKey = "vault_image_change_pending";

// Puts every staged file in place and then clears the marker (a failed rename leaves the marker
// for the next try); without the marker the staged files are leftovers of a change that never
// committed and are removed. Called before a passphrase is checked and at start-up.
void finish_pending_image_change(Connection& connection);

}  // namespace tekamo
