/*
 * Carries out the vault's life cycle across the settings rows, the sealed item columns, the image
 * files and the key held in memory. Set-up, passphrase change and removal share one path: obtain
 * the key, stage rewritten image files, then change the rows and set the pending-image row in a
 * single transaction. The commit is the turning point: before it, an early return discards the
 * staged files; after it, finish_pending_image_change puts them in place and later trouble is no
 * longer answered as an error. Apart from forget_device, the operations bring `locked` up to date
 * on exit.
 */
#include "vault/vault_ops.h"

#include <future>

#include "common/base64.h"
#include "common/text.h"
#include "ipc/events.h"
#include "platform/clipboard_guard.h"
#include "platform/platform.h"
#include "store/app_error.h"
#include "store/data_dir.h"
#include "store/db.h"
#include "vault/aad_upgrade.h"
#include "vault/checkpoints.h"
#include "vault/device_key.h"
#include "vault/image_passes.h"
#include "vault/item_passes.h"
#include "vault/key_derivation.h"
#include "vault/old_copies.h"
#include "vault/status.h"
#include "vault/vault_rows.h"

namespace tekamo {

namespace {

using Fail = std::unexpected<std::string>;

// Staged image files that no committed change owns are removed when the scope ends.
class StagedImages {
  public:
    StagedImages() = default;
    ~StagedImages() {
        if (!owned_) {
            discard_staged_images();
        }
    }
    StagedImages(const StagedImages&) = delete;
    StagedImages& operator=(const StagedImages&) = delete;
    // Call this only once the commit has succeeded. From then on the pending-image row claims the
    // staged files, and discarding them would leave the rows and the images under different keys.
    void owned_by_commit() { owned_ = true; }

  private:
    bool owned_ = false;
};

// Puts the count between head and tail, then adds the summary: with head "有 " and two failures the
// text starts "有 2" and goes on with the tail.
std::string image_failure_text(std::string_view head, const std::vector<std::string>& failures,
                               std::string_view tail) {
    return std::string(head) + std::to_string(failures.size()) + std::string(tail) +
           failure_summary(failures);
}

struct VaultRows {
    std::vector<std::uint8_t> salt;
    std::string verifier;
};

std::expected<VaultRows, std::string> read_vault_rows(Connection& connection) {
    auto salt = read_enc_salt(connection);
    // A salt that is missing and one that does not decode both end here, so either is answered as
    // a vault that was never set up.
    if (!salt) {
        return Fail(std::string(kNoVaultText));
    }
    auto verifier = read_setting(connection, "enc_verifier");
    if (!verifier) {
        return Fail(std::string(kNoVerifierText));
    }
    return VaultRows{std::move(*salt), std::move(*verifier)};
}

// The rows travel with the key because callers still need the salt as it was before their change,
// to name the old snapshots to purge.
struct OpenedVault {
    VaultRows rows;
    VaultKey key;
};

// Settles an image change a cut-short run left, reads the vault rows and derives the key the
// passphrase gives under the stored salt, when the stored verifier accepts it.
std::expected<OpenedVault, std::string> open_vault_with_passphrase(Connection& connection,
                                                                   std::string_view passphrase,
                                                                   std::string_view wrong_text) {
    // A run killed after its commit can leave images under the former key. They are settled first,
    // since callers go on to test or rewrite the images with the key derived here.
    finish_pending_image_change(connection);
    auto rows = read_vault_rows(connection);
    if (!rows) {
        return Fail(std::move(rows.error()));
    }
    auto key = derive_vault_key(passphrase, rows->salt);
    if (!key) {
        return Fail(std::move(key.error()));
    }
    // A wrong passphrase also derives a key; only the verifier tells it apart. Hence `wrong_text`
    // is used here alone, while the failures above keep their own texts.
    if (!verify_vault_key(*key, rows->verifier)) {
        return Fail(std::string(wrong_text));
    }
    return OpenedVault{std::move(*rows), *key};
}

void join_warning(std::optional<std::string>& warning, const std::optional<std::string>& more,
                  std::string_view separator) {
    if (!more) {
        return;
    }
    // With "a" held, "b" added and "；" between, the result is "a；b"; with nothing held it is just
    // "b", without a separator.
    warning = warning ? *warning + std::string(separator) + *more : *more;
}

// Inside the set-up transaction, with the new key already held.
DbResult<> write_new_vault(Connection& connection, const VaultKey& key,
                           std::span<const std::uint8_t> salt) {
    // Each step returns on its first failure, and the caller then skips the commit, so salt,
    // verifier, version and sealed items take effect together or not at all.
    if (auto written = write_setting(connection, "enc_salt", base64_encode(salt)); !written) {
        return written;
    }
    if (auto written = write_setting(connection, "enc_verifier", seal_verifier(key)); !written) {
        return written;
    }
    if (auto written = write_setting(connection, "aad_version", kSupportedAadVersion); !written) {
        return written;
    }
    // No key is passed here: the pass works with the held key, which is why the caller sets it
    // before this function runs.
    if (auto sealed = rewrite_item_fields(connection, true); !sealed) {
        return std::unexpected(std::move(sealed.error()));
    }
    // The sealed image files staged meanwhile belong to this commit from now on.
    return write_setting(connection, kImageChangePendingKey, "1");
}

// A missing platform or an unset window hook means there is nothing to close. Labels are matched
// by prefix, so "sticky-7" is closed and "main" stays.
void close_sticky_windows(Platform* platform) {
    if (platform == nullptr || !platform->window_labels || !platform->close_window) {
        return;
    }
    for (const std::string& label : platform->window_labels()) {
        if (label.starts_with("sticky-")) {
            (void)platform->close_window(label);
        }
    }
}

std::optional<std::string> backup_folder_warning(Connection& connection) {
    const std::optional<std::string> folder = read_setting(connection, "backup_dir");
    // A setting of blanks alone counts as no backup folder.
    if (!folder || trim(*folder).empty()) {
        return std::nullopt;
    }
    return old_backups_warning(std::string(trim(*folder)));
}

}  // namespace

VaultReply encrypt_vault(AppState& state, Platform* platform, std::string_view passphrase,
                         bool remember) {
    auto connection = state.db_conn.lock();
    if (connection.poisoned()) {
        return Fail(std::string(kPoisonedLockMessage));
    }
    // Declared after the connection lock and so destroyed before it: `locked` is computed while
    // the database is still held, on every return below.
    LockedRuleOnExit locked_rule(state, *connection);
    if (vault_is_configured(*connection)) {
        return Fail(std::string("已经设过口令了，想换口令请用「修改口令」"));
    }
    if (passphrase_length(passphrase) < 6) {
        return Fail(std::string("口令至少 6 个字符"));
    }
    auto salt = draw_salt();
    if (!salt) {
        return Fail(salt.error());
    }
    auto key = derive_vault_key(passphrase, *salt);
    if (!key) {
        return Fail(key.error());
    }
    // Leftovers of an earlier image change are settled before new files are staged, so that the
    // two sets cannot mix.
    finish_pending_image_change(*connection);
    StagedImages staged;
    // The image files are sealed beside themselves while the rows are sealed. Declared after
    // `staged`, so an early return waits for the pass before the staged files are removed.
    std::future<ImagePassResult> staging =
        std::async(std::launch::async, [&key] { return stage_encrypted_images(*key); });
    // Declared outside the block because its failures are reported after the commit, in the final
    // status.
    ImagePassResult images;
    {
        // Takes its snapshot before set_vault_key below, so a failed set-up does not leave a key
        // in the holder for a vault that does not exist.
        KeyStateRestore previous_key;
        // The write lock from the start: no other process adds a row between the pass that seals
        // every row and the commit, and its writers see the vault once they get the lock.
        auto transaction = Transaction::begin(*connection);
        if (!transaction) {
            return Fail(transaction.error().message);
        }
        set_vault_key(*key, *salt);
        auto done = write_new_vault(*connection, *key, *salt);
        vault_checkpoint("setup-sealed");
        // Every file has its sealed sibling before the rows say the vault exists, so a kill after
        // the commit leaves the restart nothing to do but put the staged files in place.
        images = staging.get();
        // Image failures do not stop this commit: such files stay plain and are counted in the
        // warning. A passphrase change aborts instead, because a file left under the old key could
        // not be opened afterwards.
        if (done) {
            done = transaction->commit();
        }
        if (!done) {
            return Fail("开启加密失败，数据没有改动：" + done.error().message);
        }
        // Both guards are released only after the commit; from here the staged files and the new
        // key belong to the vault in the database.
        staged.owned_by_commit();
        previous_key.keep();
    }
    vault_checkpoint("setup-committed");
    // Start-up makes the same call, so a kill between the commit and this line is made good at the
    // next start.
    finish_pending_image_change(*connection);
    vault_checkpoint("setup-images-in-place");
    // Files another process wrote plain while the set-up ran; one that fails stays plain and
    // is named by the status and tried again at the next unlock.
    (void)seal_plain_images(*key);
    std::optional<std::string> compaction = compact_database(*connection);
    remove_plain_copies(*connection, ensure_data_dir());
    // Without the wish to remember, a device key file left from before is removed, since it cannot
    // hold the key just derived.
    if (remember) {
        (void)remember_device_key(platform, *key);
    } else {
        delete_device_key();
    }
    SecurityStatus status = read_security_status(*connection);
    if (!images.failures.empty()) {
        status.warning = image_failure_text("", images.failures, " 张图片未能加密，其余已完成：");
    }
    join_warning(status.warning, compaction, "；");
    return status;
}

VaultReply unlock_with_passphrase(AppState& state, Platform* platform, std::string_view passphrase,
                                  bool remember) {
    auto connection = state.db_conn.lock();
    if (connection.poisoned()) {
        return Fail(std::string(kPoisonedLockMessage));
    }
    LockedRuleOnExit locked_rule(state, *connection);
    auto vault = open_vault_with_passphrase(*connection, passphrase, "口令不对");
    if (!vault) {
        return Fail(vault.error());
    }
    const VaultKey& key = vault->key;
    set_vault_key(key, vault->rows.salt);
    if (auto upgraded = migrate_to_aad_v2(*connection, key); !upgraded) {
        return Fail("升级数据失败：" + upgraded.error());
    }
    const ImagePassResult images = seal_plain_images(key);
    // When the box is not ticked, an existing device key file is left alone: unlocking does not
    // change the vault key, unlike set-up and passphrase change.
    if (remember) {
        (void)remember_device_key(platform, key);
    }
    SecurityStatus status = read_security_status(*connection);
    if (!images.failures.empty()) {
        status.warning = image_failure_text("", images.failures, " 张图片未能加密：");
    }
    return status;
}

VaultReply lock_vault(AppState& state, Platform* platform) {
    purge_pending_clipboard();
    close_sticky_windows(platform);
    emit_event(platform, kStickiesChanged);
    // This may wait for a long operation to finish. The clipboard and the sticky windows are dealt
    // with before it, so they do not wait, and they stay cleared even if the calls below fail.
    auto connection = state.db_conn.lock();
    if (connection.poisoned()) {
        return Fail(std::string(kPoisonedLockMessage));
    }
    LockedRuleOnExit locked_rule(state, *connection);
    if (!vault_is_configured(*connection)) {
        return Fail(std::string("还没设过口令，没有可锁的东西"));
    }
    // Only the held key is dropped here; `locked` turns true when locked_rule runs at the end of
    // the scope.
    clear_vault_key();
    return read_security_status(*connection);
}

VaultReply rekey_vault(AppState& state, Platform* platform, std::string_view old_passphrase,
                       std::string_view new_passphrase, bool remember) {
    auto connection = state.db_conn.lock();
    if (connection.poisoned()) {
        return Fail(std::string(kPoisonedLockMessage));
    }
    LockedRuleOnExit locked_rule(state, *connection);
    // Checked before the old passphrase, so a new one that is too short is refused without
    // deriving any key.
    if (passphrase_length(new_passphrase) < 6) {
        return Fail(std::string("新口令至少 6 个字符"));
    }
    auto vault = open_vault_with_passphrase(*connection, old_passphrase, "原口令不对");
    if (!vault) {
        return Fail(vault.error());
    }
    const VaultKey& old_key = vault->key;
    // A fresh salt gives a different key even if the new passphrase equals the old one.
    auto new_salt = draw_salt();
    if (!new_salt) {
        return Fail(new_salt.error());
    }
    auto new_key = derive_vault_key(new_passphrase, *new_salt);
    if (!new_key) {
        return Fail(new_key.error());
    }
    // Tries every image under the old key before anything is staged, so a damaged file stops the
    // change while there is nothing to undo.
    if (auto unreadable = check_images_open(old_key); !unreadable.empty()) {
        return Fail(image_failure_text("有 ", unreadable, " 张图片解不开，已中止，口令没有改动："));
    }
    {
        // The inner scope ends this guard before the files are put in place. Any return inside it,
        // including a failed begin or commit, removes the staged files.
        StagedImages staged;
        const ImagePassResult images = stage_reencrypted_images(old_key, *new_key);
        if (!images.failures.empty()) {
            return Fail(image_failure_text("有 ", images.failures,
                                           " 张图片未能用新口令重新加密，已中止，口令没有改动："));
        }
        vault_checkpoint("images-staged");
        auto transaction = Transaction::begin(*connection);
        if (!transaction) {
            return Fail(transaction.error().message);
        }
        auto done = reencrypt_items(*connection, old_key, *new_key, *new_salt);
        if (done) {
            // Written in the same transaction as the re-encrypted items: after a kill, either both
            // the new rows and the claim on the staged images are there, or neither is.
            done = write_setting(*connection, kImageChangePendingKey, "1");
        }
        if (done) {
            done = transaction->commit();
        }
        if (!done) {
            return Fail("修改口令失败，数据没有改动：" + done.error().message);
        }
        staged.owned_by_commit();
    }
    // The holder switches only after the commit, so the failures above leave the earlier key state
    // as it was and need no KeyStateRestore.
    set_vault_key(*new_key, *new_salt);
    vault_checkpoint("committed");
    finish_pending_image_change(*connection);
    vault_checkpoint("images-in-place");
    std::optional<std::string> warning = compact_database(*connection);
    purge_old_key_snapshots(*connection, ensure_data_dir(), vault->rows.salt);
    join_warning(warning, backup_folder_warning(*connection), "\n");
    // The remembered key is either replaced or deleted; the old one would no longer pass the
    // verifier.
    if (remember) {
        (void)remember_device_key(platform, *new_key);
    } else {
        delete_device_key();
    }
    SecurityStatus status = read_security_status(*connection);
    // Plain assignment loses nothing, because read_security_status does not set a warning.
    status.warning = std::move(warning);
    return status;
}

VaultReply decrypt_vault(AppState& state, std::string_view passphrase) {
    auto connection = state.db_conn.lock();
    if (connection.poisoned()) {
        return Fail(std::string(kPoisonedLockMessage));
    }
    LockedRuleOnExit locked_rule(state, *connection);
    auto vault = open_vault_with_passphrase(*connection, passphrase, "口令不对");
    if (!vault) {
        return Fail(vault.error());
    }
    const VaultKey& key = vault->key;
    // Must come before set_vault_key. If the removal fails, the holder returns to its earlier
    // state, so a vault that was locked does not end up open.
    KeyStateRestore previous_key;
    set_vault_key(key, vault->rows.salt);
    constexpr std::string_view kImagesTail = " 张图片解不开，已中止，数据没有改动：";
    if (auto unreadable = check_images_open(key); !unreadable.empty()) {
        return Fail(image_failure_text("有 ", unreadable, kImagesTail));
    }
    {
        StagedImages staged;
        // All images must open before the rows go: once the salt and verifier are deleted, a file
        // still sealed could not be opened with the passphrase any more.
        const ImagePassResult images = stage_decrypted_images(key);
        if (!images.failures.empty()) {
            return Fail(image_failure_text("有 ", images.failures, kImagesTail));
        }
        auto transaction = Transaction::begin(*connection);
        if (!transaction) {
            return Fail(transaction.error().message);
        }
        DbResult<> done;
        // The items are opened first, while the held key is in place, and the vault rows are
        // removed only if that worked.
        if (auto opened = rewrite_item_fields(*connection, false); !opened) {
            done = std::unexpected(std::move(opened.error()));
        } else {
            for (const char* row : {"enc_salt", "enc_verifier", "aad_version"}) {
                delete_setting(*connection, row);
            }
            done = write_setting(*connection, kImageChangePendingKey, "1");
        }
        if (done) {
            done = transaction->commit();
        }
        if (!done) {
            return Fail("关闭加密失败，数据没有改动：" + done.error().message);
        }
        staged.owned_by_commit();
    }
    finish_pending_image_change(*connection);
    (void)compact_database(*connection);
    purge_old_key_snapshots(*connection, ensure_data_dir(), vault->rows.salt);
    clear_vault_key();
    // Without this the guard's destructor would put the earlier key back right after it was
    // cleared.
    previous_key.keep();
    delete_device_key();
    (void)rebuild_search_index(*connection);
    return read_security_status(*connection);
}

VaultReply forget_device(AppState& state) {
    // Checked before the lock is taken, so a refused call leaves the device key file in place.
    if (auto passed = check_app_state(state); !passed) {
        return Fail(app_error_text(passed.error()));
    }
    // Only the file goes; a held key stays, so the vault remains open until it is locked or the
    // program ends. The deletion also stands if the lock below turns out to be poisoned.
    delete_device_key();
    auto connection = state.db_conn.lock();
    if (connection.poisoned()) {
        return Fail(std::string(kPoisonedLockMessage));
    }
    return read_security_status(*connection);
}

}  // namespace tekamo
