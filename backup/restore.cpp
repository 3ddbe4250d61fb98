/*
 * Replaces the live rows and images with those of a backup archive, then makes the vault key, the
 * settings cache and the locked flag match the result. backup_restore reads the archive's salt,
 * picks a key under the database lock and calls restore_payload. That decrypts into a temporary
 * folder, unpacks, checks manifest, database and images against each other, and only then swaps
 * them in, so a failed check brings nothing of the backup into the live data. After the swap the
 * key is settled first, because the notice and the locked flag are worked out from it.
 */
#include "backup/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <set>
#include <system_error>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "backup/archive.h"
#include "backup/interrupted_restore.h"
#include "backup/stream_io.h"
#include "backup/swap_in.h"
#include "backup/writer.h"
#include "common/base64.h"
#include "common/text.h"
#include "store/app_error.h"
#include "store/data_dir.h"
#include "store/db.h"
#include "store/items.h"
#include "vault/device_key.h"
#include "vault/status.h"
#include "vault/vault_rows.h"

namespace tekamo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Removes the temporary folder on every return path, early errors included, so decrypted content
// does not stay behind after a failed restore. Copying is disabled because two owners would both
// delete the folder.
class RestoreFolder {
  public:
    explicit RestoreFolder(fs::path path) : path_(std::move(path)) {}
    RestoreFolder(const RestoreFolder&) = delete;
    RestoreFolder& operator=(const RestoreFolder&) = delete;
    ~RestoreFolder() {
        // A failed removal is ignored: a destructor must not throw, and the restore's own result
        // matters more. When the folder is already gone, remove_all does nothing.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Answers false for a value of the wrong type or outside T's range, and for a missing key only
// when it is required. A missing optional key leaves `out` as the caller set it. A number written
// as 3.0 is a float to the parser and is refused.
template <class T>
bool read_integer(const json& object, const char* key, T& out, bool required) {
    const auto it = object.find(key);
    if (it == object.end()) {
        return !required;
    }
    if (!it->is_number_integer()) {
        return false;
    }
    // The parser stores non-negative integers as unsigned, so what gets past this block is
    // negative. For a 32-bit field 4294967295 is accepted and 4294967296 refused, instead of being
    // cut down to 0.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            return false;
        }
        out = static_cast<T>(value);
        return true;
    }
    const auto value = it->get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
        return false;  // negative
    } else {
        // The signed fields read here are all 64 bits wide, so this cast loses nothing.
        out = static_cast<T>(value);
        return true;
    }
}

// Follows the same rules as read_integer; a null counts as the wrong type, not as missing.
bool read_text(const json& object, const char* key, std::string& out, bool required) {
    const auto it = object.find(key);
    if (it == object.end()) {
        return !required;
    }
    if (!it->is_string()) {
        return false;
    }
    out = it->get<std::string>();
    return true;
}

// What unpack found. The database is held in memory until it has its own file, while the images
// are already on disk and only their names are kept, without the "images/" prefix, to be compared
// with the names the rows refer to.
struct Unpacked {
    std::optional<std::vector<std::uint8_t>> database;
    std::optional<Manifest> manifest;
    std::set<std::string> images;
};

std::expected<void, std::string> write_entry(const fs::path& path,
                                             std::span<const std::uint8_t> bytes) {
    const UniqueFd fd = create_private_file(path);
    if (fd.get() < 0) {
        return std::unexpected(os_error_text(errno));
    }
    BufferedWriter writer(fd.get());
    // The flush is called by hand so that an error in writing the last buffered bytes reaches the
    // caller.
    if (int error = writer.write(bytes); error != 0 || (error = writer.flush()) != 0) {
        return std::unexpected(os_error_text(error));
    }
    return {};
}

// Only the database, the manifest and "images/<name>.png" belong in a payload; empty when the
// name is one of them.
std::string entry_refusal(const std::string& name) {
    if (name == kDatabaseEntry || name == kManifestEntry) {
        return "";
    }
    if (!name.starts_with(kImageEntryPrefix)) {
        return "备份内容异常（有不认识的条目）";
    }
    // "images/a.png" leaves "a.png", which passes. "images/b/a.png" leaves "b/a.png", which is
    // refused for its slash, so no entry can name a place outside the images folder.
    const std::string_view image =
        std::string_view(name).substr(std::string_view(kImageEntryPrefix).size());
    if (!is_plain_image_name(image)) {
        return "备份内容异常（图片路径非法）";
    }
    if (extension_of(image) != "png") {
        return "备份内容异常（有不认识的条目）";
    }
    return "";
}

// Writes the images to disk as they come and keeps the rest in memory, so one entry at a time is
// held besides the database. `images` must not exist yet, since mkdir fails on an existing folder.
// A payload without a database or manifest is no error here; restore_payload checks for both.
std::expected<Unpacked, std::string> unpack(const fs::path& payload, const fs::path& images) {
    auto reader = PayloadReader::open(payload);
    if (!reader) {
        return std::unexpected(std::move(reader.error()));
    }
    if (::mkdir(images.c_str(), 0700) != 0) {
        return std::unexpected(with_cause("创建临时目录失败", os_error_text(errno)));
    }
    Unpacked unpacked;
    std::set<std::string> seen;
    for (;;) {
        auto next = reader->next();
        if (!next) {
            return std::unexpected(std::move(next.error()));
        }
        if (!*next) {
            return unpacked;
        }
        PayloadEntry& entry = **next;
        if (auto refused = entry_refusal(entry.name); !refused.empty()) {
            return std::unexpected(std::move(refused));
        }
        // A second copy would silently win over the first: such an archive was not ours.
        if (!seen.insert(entry.name).second) {
            return std::unexpected("备份内容异常（条目重复：" + entry.name + "）");
        }
        if (entry.name == kDatabaseEntry) {
            unpacked.database = std::move(entry.content);
        } else if (entry.name == kManifestEntry) {
            // A manifest that cannot be read leaves this empty, and restore_payload then answers
            // as if there were none.
            unpacked.manifest = parse_manifest(std::string_view(
                reinterpret_cast<const char*>(entry.content.data()), entry.content.size()));
        } else {
            const std::string name = entry.name.substr(std::string_view(kImageEntryPrefix).size());
            // The name has passed entry_refusal, so joining it to the folder gives a file directly
            // inside it.
            if (auto written = write_entry(images / name, entry.content); !written) {
                return std::unexpected(with_cause("写入临时图片失败", written.error()));
            }
            unpacked.images.insert(name);
        }
    }
}

// Answers an empty text when the counts agree. In format 2 each total is compared on its own, and
// one that is 0 or less counts as not given. Older formats have a single count that may mean all
// rows or only the active ones: with 10 rows of which 8 are active, 10 and 8 pass and 9 fails.
// Newer formats are refused by restore_payload before they get here.
std::string count_mismatch(const Manifest& manifest, std::int64_t all, std::int64_t active) {
    if (manifest.format == 2) {
        if (manifest.items_total > 0 && manifest.items_total != all) {
            return "备份不完整：清单总条数 " + std::to_string(manifest.items_total) + " 条，实际 " +
                   std::to_string(all) + " 条";
        }
        if (manifest.items_active > 0 && manifest.items_active != active) {
            return "备份不完整：清单有效条数 " + std::to_string(manifest.items_active) +
                   " 条，实际 " + std::to_string(active) + " 条";
        }
    } else if (manifest.format < 2 && manifest.items != all && manifest.items != active) {
        return "备份不完整：清单条数 " + std::to_string(manifest.items) + " 条，数据库总条数 " +
               std::to_string(all) + "，有效条数 " + std::to_string(active);
    }
    return "";
}

// Steps 11 to 18: the unpacked database opens, is whole, not newer, and agrees with the
// manifest and the unpacked images.
std::expected<void, std::string> verify_database(Connection& live, const fs::path& database,
                                                 const Unpacked& unpacked, const VaultKey& key) {
    const Manifest& manifest = *unpacked.manifest;
    auto opened = Connection::open(database.string(), SQLITE_OPEN_READONLY);
    if (!opened) {
        return std::unexpected("备份里的数据库打不开：" + opened.error().message);
    }
    Connection& backup = *opened;
    auto check = backup.prepare("PRAGMA integrity_check");
    // Carries a failed prepare on as a failed step, so both end in the same message below.
    auto row = check ? check->step() : DbResult<bool>(std::unexpected(check.error()));
    if (!row) {
        return std::unexpected("执行数据库完整性校验失败：" + row.error().message);
    }
    // SQLite answers a single row "ok" for a whole database and otherwise lists the problems; only
    // the first is shown. No row at all gives an empty verdict and is refused too.
    const std::string verdict(*row ? check->column_text(0).value_or("") : "");
    if (verdict != "ok") {
        return std::unexpected("备份里的数据库损坏：" + verdict);
    }
    // If the live version cannot be read it counts as 0, and a manifest that names a higher
    // version is refused. A manifest without the field has 0 and passes.
    const auto live_version =
        static_cast<std::uint32_t>(live.query_int64("PRAGMA user_version").value_or(0));
    if (manifest.schema_version > live_version) {
        return std::unexpected("这个备份来自更新版本的数据库结构（版本 " +
                               std::to_string(manifest.schema_version) + "，当前版本 " +
                               std::to_string(live_version) + "），请先升级塔卡墨后再恢复");
    }
    auto all = backup.query_int64("SELECT COUNT(*) FROM items");
    if (!all) {
        return std::unexpected("读取数据库条目数失败：" + all.error().message);
    }
    // The rows themselves: the file's own live-count table was kept by whatever wrote it and is
    // absent from older files, so it cannot vouch for them.
    const std::int64_t active =
        backup.query_int64("SELECT COUNT(*) FROM items WHERE deleted_at IS NULL").value_or(0);
    // The count of all rows had to succeed above, while a failed count of active rows becomes 0
    // and shows up here when the manifest gives a positive number of them.
    if (auto mismatch = count_mismatch(manifest, *all, active); !mismatch.empty()) {
        return std::unexpected(mismatch);
    }
    // Compared even when the manifest says 0, so images it does not account for are refused as
    // well.
    if (static_cast<std::int64_t>(unpacked.images.size()) != manifest.images) {
        return std::unexpected("备份图片一致性校验失败：清单记录 " +
                               std::to_string(manifest.images) + " 张图片，实际解包出 " +
                               std::to_string(unpacked.images.size()) + " 张");
    }
    // The count alone would miss one image exchanged for another. This looks from the rows' side:
    // each image they refer to must have been unpacked.
    auto referenced = referenced_image_files(backup, key, manifest.from_encrypted);
    if (!referenced) {
        return std::unexpected(std::move(referenced.error()));
    }
    if (auto missing = missing_image_names(*referenced, unpacked.images); !missing.empty()) {
        std::string names;
        // At most three names are listed. With 5 missing the text shows three and then the total
        // of 5; with 3 missing all are named and no total follows.
        for (std::size_t i = 0; i < missing.size() && i < 3; ++i) {
            names += (i == 0 ? "" : "、") + missing[i];
        }
        const std::string more =
            missing.size() >= 4 ? "等共 " + std::to_string(missing.size()) + " 个文件" : "";
        return std::unexpected("备份图片一致性校验失败：备份数据库记录引用的图片在备份包中缺失（" +
                               names + more + "）");
    }
    return {};
}

// A salt of the wrong length is treated like none, so the comparisons with an archive's salt come
// out false instead of matching on part of the bytes.
std::optional<BackupSalt> decoded_salt(Connection& connection) {
    const auto bytes = read_enc_salt(connection);
    if (!bytes || bytes->size() != kBackupSaltSize) {
        return std::nullopt;
    }
    BackupSalt salt{};
    std::copy(bytes->begin(), bytes->end(), salt.begin());
    return salt;
}

// The archive's 16-byte salt after its magic.
std::expected<BackupSalt, std::string> archive_salt(const std::string& path) {
    auto fd = open_regular_for_reading(path, LastLink::follow);
    if (!fd) {
        return std::unexpected(with_cause("打开备份失败", fd.error()));
    }
    BufferedReader reader(fd->get());
    std::array<std::uint8_t, 8> magic{};
    if (reader.read_exact(magic).status != ReadStatus::ok) {
        return std::unexpected("不是有效的备份文件");
    }
    const std::string_view tag(reinterpret_cast<const char*>(magic.data()), magic.size());
    // The length is given because the tag ends in a zero byte, at which a string_view made from
    // the bare literal would stop. The two tags differ in the version byte, and the salt follows
    // at the same place in both.
    if (tag != std::string_view("TKMBAK\x01\x00", 8) &&
        tag != std::string_view("TKMBAK\x02\x00", 8)) {
        return std::unexpected("不是有效的备份文件（魔数不符）");
    }
    BackupSalt salt{};
    if (reader.read_exact(salt).status != ReadStatus::ok) {
        return std::unexpected("备份文件不完整");
    }
    return salt;
}

// Picks the key without trying it on the archive; decrypt_backup_stream is the first to use it.
// While locked, only a typed passphrase will do. Otherwise the held key is taken when the live
// vault has the archive's salt, even if a passphrase was typed, and the passphrase is used when
// the salts differ.
std::expected<VaultKey, std::string> choose_archive_key(AppState& state, Connection& live,
                                                        const BackupSalt& salt,
                                                        const std::optional<std::string>& pass) {
    // A passphrase of nothing but blanks becomes empty and counts as not typed.
    const std::string_view typed = pass ? trim(*pass) : std::string_view();
    if (state.locked) {
        if (typed.empty()) {
            return std::unexpected("LOCKED: 当前已锁定，请输入这个备份的口令以执行恢复并解锁");
        }
        return derive_backup_key(typed, salt);
    }
    // A key another process made stale opens nothing of the archive its salt names.
    const auto held = held_key_fits_vault(live) ? current_vault_key() : std::nullopt;
    // A missing live salt never equals the archive's, so an unconfigured vault goes on to the
    // passphrase.
    if (held && decoded_salt(live) == salt) {
        return *held;
    }
    if (typed.empty()) {
        return std::unexpected("请输入这个备份的口令");
    }
    return derive_backup_key(typed, salt);
}

// The rows that decide which passphrase opens the vault; a restore that changes them changes it.
struct VaultIdentity {
    std::optional<std::string> salt;
    std::optional<std::string> verifier;
    // A row that is missing differs from one that is empty, so adding or removing the vault counts
    // as a change too.
    bool operator==(const VaultIdentity&) const = default;
};

VaultIdentity read_vault_identity(Connection& connection) {
    return {read_setting(connection, "enc_salt"), read_setting(connection, "enc_verifier")};
}

// After a restore that brought another vault key, or none: a remembered key follows the restored
// vault (kept under it when the restore unlocked it, else forgotten), so the next start neither
// unlocks with the wrong key nor deletes it without a word. Answers the notice for the user.
std::optional<std::string> follow_restored_vault_key(Platform* platform, bool configured,
                                                     bool configured_before) {
    bool forgotten = false;
    // backup_restore has already set or cleared the held key, so `held` is the restored vault's
    // key or nothing. If that key cannot be remembered, the user is told it was forgotten, just as
    // when it is deleted here.
    if (device_key_exists()) {
        const std::optional<VaultKey> held = current_vault_key();
        if (held && configured) {
            forgotten = !remember_device_key(platform, *held);
        } else {
            delete_device_key();
            forgotten = true;
        }
    }
    // Without a vault after the restore there is something to tell only if there was one before.
    if (!configured) {
        return configured_before ? std::optional(std::string(kVaultRemovedByRestoreNotice))
                                 : std::nullopt;
    }
    return std::string(kVaultKeyFromBackupNotice) +
           (forgotten ? std::string(kRememberedKeyForgottenNotice) : std::string());
}

}  // namespace

std::string serialize_restore_result(const RestoreResult& result) {
    nlohmann::ordered_json out;
    out["items"] = result.items;
    out["images"] = result.images;
    out["created_at"] = result.created_at;
    out["old_kept_at"] = result.old_kept_at;
    // The key is present even without a notice, with null as its value.
    out["notice"] = result.notice ? nlohmann::ordered_json(*result.notice) : nullptr;
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Answers nothing unless the text is one JSON object with the required fields present and each
// known field of the right type and range. Keys it does not know are ignored.
std::optional<Manifest> parse_manifest(std::string_view text) {
    std::set<std::string> seen;
    bool repeated = false;
    // The parser would silently keep one value of a repeated key, so the keys are noted as they go
    // by. Depth 1 means the manifest's own keys; repeats inside nested values are not looked for.
    // Returning true keeps each value in the result.
    const json::parser_callback_t note_keys = [&](int depth, json::parse_event_t event,
                                                  json& parsed) {
        if (event == json::parse_event_t::key && depth == 1 &&
            !seen.insert(parsed.get<std::string>()).second) {
            repeated = true;
        }
        return true;
    };
    // The last argument turns exceptions off: broken text gives a discarded value, which is not an
    // object and is refused below.
    const json object = json::parse(text, note_keys, false);
    if (repeated || !object.is_object()) {
        return std::nullopt;
    }
    Manifest m;
    // The struct's defaults describe a newly written manifest. Left in place, they would make a
    // manifest that lacks these fields appear to have given them.
    m.termination_marker.clear();
    m.max_entry_size = 0;
    // Has no fallback, because verify_database passes it on when it collects the image names from
    // the rows.
    const auto encrypted = object.find("from_encrypted");
    if (encrypted == object.end() || !encrypted->is_boolean()) {
        return std::nullopt;
    }
    m.from_encrypted = encrypted->get<bool>();
    const auto kdf = object.find("kdf_version");
    if (kdf != object.end() && !kdf->is_null()) {
        if (!kdf->is_string()) {
            return std::nullopt;
        }
        m.kdf_version = kdf->get<std::string>();
    }
    // The last argument tells which fields must exist. The optional counts stay 0 when missing,
    // which count_mismatch takes as not given in format 2.
    const bool readable =
        read_integer(object, "format", m.format, true) && read_text(object, "app", m.app, true) &&
        read_text(object, "created_at", m.created_at, true) &&
        read_integer(object, "images", m.images, true) && read_text(object, "note", m.note, true) &&
        read_integer(object, "items", m.items, false) &&
        read_integer(object, "items_active", m.items_active, false) &&
        read_integer(object, "items_total", m.items_total, false) &&
        read_integer(object, "schema_version", m.schema_version, false) &&
        read_integer(object, "block_count", m.block_count, false) &&
        read_integer(object, "max_entry_size", m.max_entry_size, false) &&
        read_text(object, "termination_marker", m.termination_marker, false);
    if (!readable) {
        return std::nullopt;
    }
    return m;
}

// Two dots in a row are refused anywhere, so "a..b.png" fails although it names no parent folder.
// Bytes of 0x80 and above pass, which lets names in UTF-8 through.
bool is_plain_image_name(std::string_view name) {
    if (name.empty() || name == "." || name.find("..") != std::string_view::npos) {
        return false;
    }
    return std::none_of(name.begin(), name.end(), [](char c) {
        // Where char is signed, a UTF-8 byte would be negative and fall below 0x20 without this
        // cast.
        const auto byte = static_cast<unsigned char>(c);
        return c == '/' || c == '\\' || c == ':' || byte < 0x20 || byte == 0x7F;
    });
}

// The caller must hold the live connection throughout. Apart from settling an earlier interrupted
// restore, the live data is not changed before swap_in_backup; the steps ahead of it work inside
// the temporary folder and only read the live database.
std::expected<RestoreResult, std::string> restore_payload(Connection& live,
                                                          const fs::path& images_folder,
                                                          const fs::path& archive,
                                                          const VaultKey& key) {
    // A bare relative name such as "images" has an empty parent and is refused, since the work
    // folder and the old copies need a place to go.
    const fs::path data_folder = images_folder.parent_path();
    if (data_folder.empty()) {
        return std::unexpected("数据目录异常");
    }
    // A journal left by an interrupted swap is settled first: a new swap would overwrite it.
    if (const auto earlier = settle_interrupted_restore(live, data_folder, images_folder);
        earlier.outcome == SettledRestore::Outcome::unsettled) {
        return std::unexpected(earlier.notice);
    }
    std::error_code ec;
    fs::create_directories(data_folder, ec);
    const fs::path temp_path = data_folder / (std::string(kRestoreFolderPrefix) + unique_stamp());
    // mkdir also fails when the folder exists, so the guard created next can only delete a folder
    // that this call made. Mode 0700 keeps the decrypted content from other users.
    if (ec || ::mkdir(temp_path.c_str(), 0700) != 0) {
        return std::unexpected(
            with_cause("创建临时目录失败", ec ? ec.message() : os_error_text(errno)));
    }
    const RestoreFolder temp(temp_path);
    const fs::path payload = temp.path() / "payload.bin";
    // The whole archive must decrypt before anything in it is parsed.
    if (auto blocks = decrypt_backup_stream(archive, payload, key); !blocks) {
        return std::unexpected(std::move(blocks.error()));
    }
    auto unpacked = unpack(payload, temp.path() / "images");
    if (!unpacked) {
        return std::unexpected(std::move(unpacked.error()));
    }
    fs::remove(payload, ec);  // no longer needed: the peak disk use drops by one copy
    if (!unpacked->manifest) {
        return std::unexpected("备份里没有清单，可能已损坏");
    }
    if (!unpacked->database) {
        return std::unexpected("备份里没有数据库，可能已损坏");
    }
    const Manifest& manifest = *unpacked->manifest;
    // Must come before verify_database, whose count check has no rule for formats above 2 and
    // would let them through.
    if (manifest.format > 2) {
        return std::unexpected("这个备份来自更新版本的塔卡墨（格式 " +
                               std::to_string(manifest.format) + "），当前版本打不开");
    }
    const fs::path database = temp.path() / "data.db";
    if (auto written = write_entry(database, *unpacked->database); !written) {
        return std::unexpected(with_cause("写入临时数据库失败", written.error()));
    }
    // The bytes are in the file now; freeing them gives back up to 256 MiB before the checks and
    // the swap.
    unpacked->database.reset();
    if (auto verified = verify_database(live, database, *unpacked, key); !verified) {
        return std::unexpected(std::move(verified.error()));
    }
    // From here on the live data changes. On success the answer tells where the old data is kept,
    // which goes into the result.
    auto copy = swap_in_backup(live, data_folder, images_folder, database, temp.path() / "images");
    if (!copy) {
        return std::unexpected(std::move(copy.error()));
    }
    // The guard would do this on return as well. The error is ignored because the restore has
    // already succeeded.
    fs::remove_all(temp.path(), ec);
    prune_pre_restore_snapshots(data_folder);
    // The notice stays empty here; backup_restore fills it in once it knows what became of the
    // vault key.
    return RestoreResult{manifest.items, manifest.images, manifest.created_at, *copy, std::nullopt};
}

// Holds the database lock from choosing the key until the vault state is settled, so other users
// of that lock cannot see restored rows together with the old key. The salt is read before
// locking, so a file that is no backup fails without waiting for the lock.
std::expected<RestoreResult, std::string> backup_restore(AppState& state, Platform* platform,
                                                         const std::string& path,
                                                         const std::optional<std::string>& pass) {
    auto salt = archive_salt(path);
    if (!salt) {
        return std::unexpected(std::move(salt.error()));
    }
    auto connection = state.db_conn.lock();
    if (connection.poisoned()) {
        return std::unexpected(std::string(kPoisonedLockMessage));
    }
    auto key = choose_archive_key(state, *connection, *salt, pass);
    if (!key) {
        return std::unexpected(std::move(key.error()));
    }
    // Both have to be read now, because the restore overwrites the rows they come from.
    const VaultIdentity vault_before = read_vault_identity(*connection);
    const bool configured_before = vault_is_configured(*connection);
    auto result = restore_payload(*connection, images_dir(), path, *key);
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    // The key that opened the archive also belongs to the restored vault when the salts are equal.
    // With another salt or none it does not, and the key held until now belongs to the replaced
    // rows, so it is dropped.
    if (decoded_salt(*connection) == *salt) {
        set_vault_key(*key, *salt);
    } else {
        clear_vault_key();
    }
    const bool configured = vault_is_configured(*connection);
    const bool held = vault_key_held();
    // Restoring a backup of the same vault leaves both rows equal, and then neither the remembered
    // key nor the notice is touched.
    if (read_vault_identity(*connection) != vault_before) {
        result->notice = follow_restored_vault_key(platform, configured, configured_before);
    }
    // The cache still holds the settings from before the restore. If its lock is poisoned the
    // reload is skipped, since the restore itself is already done.
    if (!state.settings_cache.poisoned()) {
        Settings restored = load_settings(*connection);
        *state.settings_cache.lock() = std::move(restored);
    }
    connection.release();
    // Locked only when the restored data has a vault and no key for it is held. Data without a
    // vault ends up unlocked, and a locked program is unlocked when the typed passphrase fits the
    // restored vault.
    state.locked = configured && !held;
    return result;
}

Reply backup_restore_command(const CommandContext& context) {
    const std::string path = context.args.text("path");
    const std::optional<std::string> pass = context.args.optional_text("pass");
    auto result = backup_restore(state_of(context), context.platform, path, pass);
    if (!result) {
        return Reply::error_text(result.error());
    }
    // Parsed back from the serialized text, so the reply has the same keys in the same order as
    // serialize_restore_result writes them.
    return Reply::success(nlohmann::ordered_json::parse(serialize_restore_result(*result)));
}

}  // namespace tekamo
