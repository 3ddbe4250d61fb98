/*
 * Carries out the settings sheet's backup actions. A manual backup passes the state gate, takes a
 * settings snapshot and locks the database; under that lock it settles on a key with its salt,
 * writes the archive, prunes the folder and hands the archive on for the drive upload. A failure
 * up to and including the writing ends it with a text, so nothing is pruned or uploaded unless a
 * new archive exists. The command functions turn arguments into calls and results into replies.
 */
#include "backup/commands.h"

#include <system_error>

#include "backup/archive.h"
#include "backup/drive_upload.h"
#include "common/base64.h"
#include "common/text.h"
#include "platform/platform.h"
#include "store/app_error.h"
#include "store/data_dir.h"
#include "store/db.h"
#include "vault/vault_rows.h"

namespace tekamo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMinimumPassphraseLength = 6;

// The salt travels with the key because a passphrase archive's key can only be derived again from
// both together.
struct BackupKey {
    VaultKey key;
    BackupSalt salt;
    bool from_encrypted;
};

std::expected<BackupSalt, std::string> read_vault_salt(Connection& connection) {
    const auto bytes = read_enc_salt(connection);
    if (!bytes) {
        return std::unexpected(salt_missing_error());
    }
    // The copy below fills a fixed-size array without bounds checks of its own: a longer salt
    // would run past its end, a shorter one would leave zeros behind.
    if (bytes->size() != kBackupSaltSize) {
        return std::unexpected("加密盐长度异常");
    }
    BackupSalt salt{};
    std::copy(bytes->begin(), bytes->end(), salt.begin());
    return salt;
}

std::expected<BackupKey, std::string> choose_key(Connection& connection,
                                                 const std::optional<std::string>& pass) {
    // A key another process made stale is dropped first: sealing with it would give an archive
    // that no passphrase opens. Without it the vault reads as locked (or as gone).
    (void)held_key_fits_vault(connection);
    // With a vault set up the passphrase is ignored, and a locked vault is refused instead of
    // falling back to it.
    if (vault_is_configured(connection)) {
        const auto key = current_vault_key();
        if (!key) {
            return std::unexpected("请先解锁再备份");
        }
        auto salt = read_vault_salt(connection);
        if (!salt) {
            return std::unexpected(std::move(salt.error()));
        }
        return BackupKey{*key, *salt, true};
    }
    // No passphrase and one made of blanks both come out empty here and get the same answer.
    const std::string_view trimmed = pass ? trim(*pass) : std::string_view();
    if (trimmed.empty()) {
        return std::unexpected("库里没有开加密，请为备份设一个口令");
    }
    // The trimmed text is what counts, so blanks at the ends add nothing: "  abcd  " counts 4 and
    // is refused.
    if (char_count(trimmed) < kMinimumPassphraseLength) {
        return std::unexpected("备份口令至少 6 个字符");
    }
    // Drawn anew for each passphrase archive, so using a passphrase again does not give the same
    // key again.
    const BackupSalt salt = random_salt();
    auto key = derive_backup_key(trimmed, salt);
    if (!key) {
        return std::unexpected(std::move(key.error()));
    }
    return BackupKey{*key, salt, false};
}

}  // namespace

std::expected<BackupInfo, std::string> backup_create(AppState& state, Platform* platform,
                                                     const std::optional<std::string>& pass) {
    if (auto gate = check_app_state(state); !gate) {
        return std::unexpected(app_error_text(gate.error()));
    }
    const Settings settings = settings_snapshot(state);
    const std::string folder(trim(settings.backup_dir));
    if (folder.empty()) {
        return std::unexpected("还没设置备份目录");
    }
    // Held until the function returns, so no other user of this connection can change the vault
    // between the choice of the key and the writing of the archive.
    auto connection = state.db_conn.lock();
    if (connection.poisoned()) {
        return std::unexpected(std::string(kPoisonedLockMessage));
    }
    auto chosen = choose_key(*connection, pass);
    if (!chosen) {
        return std::unexpected(std::move(chosen.error()));
    }
    auto info = write_backup_archive(*connection, images_dir(), folder, chosen->key, chosen->salt,
                                     chosen->from_encrypted);
    if (!info) {
        return std::unexpected(std::move(info.error()));
    }
    // A negative setting, say -3, reaches the pruning and the upload as 0.
    const std::int64_t keep = std::max<std::int64_t>(settings.backup_keep, 0);
    prune_local_backups(folder, keep, info->name);
    drive_upload_thread(platform, info->path, keep);
    return info;
}

std::optional<std::string> backup_dir_warning(const std::string& path) {
    const fs::path data_folder = images_dir().parent_path();
    // An empty data path has no components, so the loop below would compare nothing and warn about
    // whatever folder was chosen.
    if (data_folder.empty()) {
        return std::nullopt;
    }
    // Symbolic links are followed so that a link into the data folder is recognised. canonical
    // fails for a path that does not exist, and the path is then compared as given.
    const auto resolved = [](const fs::path& given) {
        std::error_code ec;
        fs::path canonical = fs::canonical(given, ec);
        return ec ? given : canonical;
    };
    const fs::path data = resolved(data_folder);
    const fs::path chosen = resolved(fs::path(std::string(trim(path))));
    // Whole components are compared, not characters: with data in /srv/app, /srv/app/bak matches
    // "/", "srv" and "app" and is warned about, while /srv/app2 differs at the third and is not.
    // The data folder itself matches too.
    auto at = chosen.begin();
    for (const fs::path& part : data) {
        if (at == chosen.end() || *at != part) {
            return std::nullopt;
        }
        ++at;
    }
    return "这个文件夹在数据目录里面（" + data.string() +
           "）。备份能正常做、也能正常恢复，但数据盘坏了备份会跟着一起没——想更保险就换一块盘";
}

Reply backup_create_command(const CommandContext& context) {
    const std::optional<std::string> pass = context.args.optional_text("pass");
    auto info = backup_create(state_of(context), context.platform, pass);
    if (!info) {
        return Reply::error_text(info.error());
    }
    // The record comes as JSON text; parsing it again makes the reply carry an object, not a
    // quoted string.
    return Reply::success(nlohmann::ordered_json::parse(serialize_backup_info(*info)));
}

Reply backup_list_command(const CommandContext& context) {
    const std::string folder(trim(settings_snapshot(state_of(context)).backup_dir));
    // Stays an empty array when no folder is set, so the page gets a list in either case.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    if (!folder.empty()) {
        for (const BackupEntry& entry : list_local_backups(folder)) {
            list.push_back(backup_entry_json(entry));
        }
    }
    return Reply::success(std::move(list));
}

Reply backup_dir_warn_command(const CommandContext& context) {
    const std::string path = context.args.text("path");
    const auto warning = backup_dir_warning(path);
    return Reply::success(warning ? nlohmann::ordered_json(*warning) : nullptr);
}

Reply pick_backup_dir_command(const CommandContext& context) {
    // The dialog's title in the page's language; the page names it.
    const std::string title = context.args.optional_text("title").value_or("");
    if (auto gate = check_app_state(state_of(context)); !gate) {
        return Reply::error_text(app_error_text(gate.error()));
    }
    Platform* platform = context.platform;
    if (platform == nullptr || !platform->pick_folder) {
        return Reply::error_text("no folder picker on this desktop");
    }
    const std::optional<std::string> chosen = platform->pick_folder(title);
    // Only a local, absolute path is a folder a backup can be written to.
    if (!chosen || chosen->empty() || chosen->front() != '/') {
        return Reply::success(nullptr);
    }
    // A path on disk may hold bytes that are not UTF-8, which nlohmann::json refuses to serialize.
    return Reply::success(to_valid_utf8(*chosen));
}

}  // namespace tekamo
