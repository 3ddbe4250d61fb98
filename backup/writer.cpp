/*
 * Builds one encrypted backup archive and manages the archives already in the backup folder. A run
 * copies the database, collects the image files, stops if a referenced image is absent, packs
 * everything with a manifest into a nameless file, encrypts that, and decrypts the result again as
 * a check. The archive stays inside a private work folder until the check has passed and is then
 * renamed into the backup folder, so a failed run leaves no archive there. Listing and pruning
 * work from file names, whose stamps put archives in order of time.
 */
#include "backup/writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "backup/payload.h"
#include "backup/stream_io.h"
#include "backup/work_folders.h"
#include "common/file_io.h"
#include "common/kill_point.h"
#include "common/text.h"
#include "crypto/sealed_field.h"
#include "store/db.h"
#include "store/image_files.h"
#include "store/items.h"

namespace tekamo {

namespace fs = std::filesystem;

namespace {

// Removes the run's work folder on every way out.
class WorkFolder {
  public:
    explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
    // A second owner of the same path would delete the folder while the first still uses it.
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    ~WorkFolder() {
        // The error_code form reports a failed removal without throwing, which a destructor must
        // not do.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

struct LiveCounts {
    std::int64_t active = 0;
    std::int64_t total = 0;
    std::uint32_t schema_version = 0;
    std::optional<std::string> kdf_version;
};

// A query that fails counts as 0 rather than stopping the backup, and kdf_version stays empty when
// the setting has no row or no text.
LiveCounts read_counts(Connection& connection) {
    LiveCounts counts;
    counts.active =
        connection.query_int64("SELECT COUNT(*) FROM items WHERE deleted_at IS NULL").value_or(0);
    counts.total = connection.query_int64("SELECT COUNT(*) FROM items").value_or(0);
    counts.schema_version =
        static_cast<std::uint32_t>(connection.query_int64("PRAGMA user_version").value_or(0));
    if (auto statement = connection.prepare("SELECT v FROM settings WHERE k = 'kdf_version'")) {
        if (auto row = statement->step(); row && *row) {
            if (auto text = statement->column_text(0)) {
                counts.kdf_version = std::string(*text);
            }
        }
    }
    return counts;
}

// `paths` and `names` describe the same files: the paths feed the payload, the names are compared
// with what the database refers to.
struct PresentImages {
    std::vector<fs::path> paths;  // ascending byte order
    std::set<std::string> names;
    std::int64_t links_skipped = 0;
};

std::expected<PresentImages, std::string> present_images(const fs::path& images_folder) {
    PresentImages present;
    struct stat info {};
    // An images folder that cannot be reached yields an empty result, not an error. The backup
    // then still succeeds as long as no item refers to an image.
    if (::stat(images_folder.c_str(), &info) != 0) {
        return present;
    }
    auto listed = list_png_names(images_folder);
    if (!listed) {
        return std::unexpected(std::move(listed.error()));
    }
    present.links_skipped = listed->links_skipped;
    for (fs::path& path : listed->paths) {
        std::string name = path.filename().string();
        // A name that is not valid UTF-8 is left out of both collections, so it is neither packed
        // nor counted. referenced_image_files drops such names as well, which keeps the comparison
        // between the two consistent.
        if (is_valid_utf8(name)) {
            present.names.insert(name);
            present.paths.push_back(std::move(path));
        }
    }
    return present;
}

// The live database as SQLite copies it, compacted: written under a name in the work folder,
// then opened and unlinked at once, so its plain rows carry a name only while being written.
std::expected<UniqueFd, std::string> take_snapshot(Connection& connection, const fs::path& work) {
    const fs::path path = work / "data.db";
    // The target path is bound as a parameter, so quotes in a folder name need no escaping.
    auto vacuum = connection.prepare("VACUUM INTO ?1");
    if (!vacuum) {
        return std::unexpected(with_cause("导出数据库快照失败", vacuum.error().message));
    }
    // A copy that broke off may have left a partial file with plain rows, so the name is removed
    // here too.
    if (auto written = execute_with_text_param(*vacuum, path.string()); !written) {
        (void)::unlink(path.c_str());
        return std::unexpected(with_cause("导出数据库快照失败", written.error().message));
    }
    kill_point("backup-snapshot-written");
    // The file must be opened before its name goes: the descriptor then keeps the contents
    // readable until it is closed. The unlink runs whether or not the opening worked.
    auto opened = open_regular_for_reading(path, LastLink::refuse);
    (void)::unlink(path.c_str());
    if (!opened) {
        return std::unexpected(with_cause("导出数据库快照失败", opened.error()));
    }
    return std::move(*opened);
}

// A nameless file in the work folder, or the failure's text.
std::expected<UniqueFd, std::string> nameless_work_file(const fs::path& work) {
    UniqueFd fd = create_nameless_file(work);
    if (fd.get() < 0) {
        return std::unexpected(with_cause("创建临时文件失败", errno));
    }
    return fd;
}

std::expected<void, std::string> write_payload(int payload_fd, int snapshot_fd,
                                               const PresentImages& images,
                                               const Manifest& manifest) {
    // PayloadWriter takes over the descriptor it is given, so it gets a duplicate and the caller's
    // payload_fd stays open for the encryption that follows.
    UniqueFd own(::dup(payload_fd));
    if (own.get() < 0) {
        return std::unexpected(with_cause("创建临时文件失败", errno));
    }
    PayloadWriter payload = PayloadWriter::into(std::move(own));
    if (auto added = payload.add_file(kDatabaseEntry, snapshot_fd); !added) {
        return added;
    }
    // Images are stored under the prefix plus their bare file name. self_check counts entries by
    // that same prefix, so the two must change together.
    for (const fs::path& image : images.paths) {
        if (auto added =
                payload.add_file(std::string(kImageEntryPrefix) + image.filename().string(), image);
            !added) {
            return added;
        }
    }
    if (auto added = payload.add_manifest(serialize_manifest(manifest)); !added) {
        return added;
    }
    if (auto finished = payload.finish(); !finished) {
        return std::unexpected(std::move(finished.error()));
    }
    return {};
}

// Decrypts the new archive into a nameless file of the work folder and reads its payload to the
// end.
std::expected<void, std::string> self_check(const fs::path& archive, const fs::path& work,
                                            const VaultKey& key, std::uint64_t blocks_written,
                                            std::int64_t image_count) {
    // The plain text goes into a nameless file, so no decrypted copy is ever visible under a name,
    // even if the check is interrupted.
    auto probe = nameless_work_file(work);
    if (!probe) {
        return std::unexpected(std::move(probe.error()));
    }
    auto blocks = decrypt_backup_stream(archive, probe->get(), key);
    if (!blocks) {
        return std::unexpected(with_cause("备份写入后自检失败", blocks.error()));
    }
    // The number of blocks read back must equal the number the encryption reported.
    if (*blocks != blocks_written) {
        return std::unexpected("备份写入后自检失败：块数不符");
    }
    auto reader = PayloadReader::from(std::move(*probe));
    if (!reader) {
        return std::unexpected(std::move(reader.error()));
    }
    bool database = false;
    bool manifest = false;
    std::int64_t images = 0;
    // Reading on to the empty entry that marks the end makes an unreadable entry anywhere in the
    // payload fail the check.
    for (;;) {
        auto entry = reader->next();
        if (!entry) {
            return std::unexpected(std::move(entry.error()));
        }
        if (!*entry) {
            break;
        }
        database = database || (*entry)->name == kDatabaseEntry;
        manifest = manifest || (*entry)->name == kManifestEntry;
        if ((*entry)->name.starts_with(kImageEntryPrefix)) {
            ++images;
        }
    }
    // With 12 images in the manifest, the payload must hold the database, the manifest and exactly
    // 12 entries with the image prefix.
    if (!database || !manifest || images != image_count) {
        return std::unexpected("备份写入后自检失败：解包内容与清单不符");
    }
    return {};
}

// Seconds and nanoseconds are added first and then cast to the system clock's own tick, which may
// be coarser than a nanosecond.
std::string time_text(const struct timespec& time) {
    const auto since = std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
    return local_rfc3339(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since)));
}

}  // namespace

nlohmann::ordered_json backup_info_json(const BackupInfo& info) {
    nlohmann::ordered_json record;
    record["path"] = info.path;
    record["name"] = info.name;
    record["bytes"] = info.bytes;
    record["created_at"] = info.created_at;
    record["items"] = info.items;
    record["images"] = info.images;
    record["from_encrypted"] = info.from_encrypted;
    // The field appears only when links were skipped, so readers must treat its absence as 0.
    if (info.links_skipped > 0) {
        record["links_skipped"] = info.links_skipped;
    }
    return record;
}

std::string serialize_backup_info(const BackupInfo& info) {
    // With the replace handler, invalid UTF-8 in a path or name becomes a replacement character;
    // the default handler would throw.
    return backup_info_json(info).dump(-1, ' ', false,
                                       nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json backup_entry_json(const BackupEntry& entry) {
    nlohmann::ordered_json record;
    record["path"] = entry.path;
    record["name"] = entry.name;
    record["bytes"] = entry.bytes;
    record["created_at"] = entry.created_at;
    return record;
}

// Collects the file names that image items mention in their `meta`, as bare names without
// duplicates. A row that cannot be read or decrypted fails the whole call, because a skipped row
// could hide a missing image from the check that follows.
std::expected<std::set<std::string>, std::string> referenced_image_files(Connection& connection,
                                                                         const VaultKey& key,
                                                                         bool from_encrypted) {
    // There is no filter on deleted_at, so items marked as deleted but still in the table need
    // their images too.
    auto statement = connection.prepare("SELECT id, meta FROM items WHERE type = 'image'");
    if (!statement) {
        return std::unexpected(with_cause("查询图片记录失败", statement.error().message));
    }
    std::set<std::string> referenced;
    for (;;) {
        auto row = statement->step();
        if (!row) {
            return std::unexpected(with_cause("读取图片记录失败", row.error().message));
        }
        if (!*row) {
            break;
        }
        if (statement->column_type(0) != 1 /* SQLITE_INTEGER */) {
            return std::unexpected(
                with_cause("读取图片ID失败", "Invalid column type " +
                                                 sqlite_type_name(statement->column_type(0)) +
                                                 " at index: 0"));
        }
        const std::int64_t id = statement->column_int64(0);
        const auto stored = statement->column_text(1);
        if (!stored) {
            return std::unexpected(
                with_cause("读取图片元数据失败", "Invalid column type " +
                                                     sqlite_type_name(statement->column_type(1)) +
                                                     " at index: 1"));
        }
        std::string meta(*stored);
        // Both conditions are needed: a value without the seal prefix is used as it stands, even
        // in an encrypted database. The item's id is part of the associated data, so a sealed
        // value opens only for the row and field it was sealed for.
        if (from_encrypted && has_seal_prefix(meta)) {
            auto opened = unseal_field(key, item_field_aad(id, "meta"), meta);
            if (!opened) {
                return std::unexpected("条目 #" + std::to_string(id) +
                                       " 的图片元数据解密失败，备份中止");
            }
            meta = std::move(*opened);
        }
        // Exceptions are off, so malformed JSON gives a discarded value. That is not an object
        // either, and the row then counts as referring to no files.
        const auto parsed = nlohmann::json::parse(meta, nullptr, false);
        if (!parsed.is_object()) {
            continue;
        }
        for (const char* key_name : {"file", "thumb"}) {
            const auto value = parsed.find(key_name);
            if (value == parsed.end() || !value->is_string() ||
                value->get_ref<const std::string&>().empty()) {
                continue;
            }
            // Stored values are reduced to a file name before they are collected, since
            // present_images compares by bare name.
            if (auto name = stored_file_component(value->get_ref<const std::string&>());
                name && is_valid_utf8(*name)) {
                referenced.insert(std::move(*name));
            }
        }
    }
    return referenced;
}

std::expected<PngFiles, std::string> list_png_names(const fs::path& images_folder) {
    std::error_code ec;
    fs::directory_iterator it(images_folder, ec);
    if (ec) {
        return std::unexpected(with_cause("读取图片目录失败", ec.message()));
    }
    PngFiles found;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            return std::unexpected(with_cause("读取图片目录失败", ec.message()));
        }
        const fs::path& path = it->path();
        if (extension_of(path.filename().native()) != "png") {
            continue;
        }
        std::error_code type_error;
        // The entry itself is examined, not what it points to. Links are counted for the report
        // but not packed; folders and other kinds are passed over without being counted.
        const fs::file_type type = fs::symlink_status(path, type_error).type();
        if (type == fs::file_type::symlink) {
            ++found.links_skipped;
        } else if (type == fs::file_type::regular) {
            found.paths.push_back(path);
        }
    }
    // A failed increment turns the iterator into the end iterator, which ends the loop. Without
    // this check a listing that broke off would pass for a complete one.
    if (ec) {
        return std::unexpected(with_cause("读取图片目录失败", ec.message()));
    }
    // Directory order is unspecified; sorting by bytes gives the images a fixed order in the
    // payload.
    std::sort(found.paths.begin(), found.paths.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    return found;
}

std::vector<std::string> missing_image_names(const std::set<std::string>& referenced,
                                             const std::set<std::string>& present) {
    std::vector<std::string> missing;
    for (const std::string& name : referenced) {
        if (!present.contains(name)) {
            missing.push_back(name);
        }
    }
    return missing;
}

std::string missing_images_message(const std::vector<std::string>& missing) {
    std::string names;
    // At most three names are spelled out. With 5 missing, the first three are joined by "、" and
    // followed by "等共 5 个文件"; with 3 missing, all are named and no total is added.
    for (std::size_t i = 0; i < missing.size() && i < 3; ++i) {
        names += (i == 0 ? "" : "、") + missing[i];
    }
    const std::string more =
        missing.size() >= 4 ? "等共 " + std::to_string(missing.size()) + " 个文件" : "";
    return "图片一致性校验失败：数据库引用的图片在磁盘上缺失（" + names + more +
           "），备份中止以防数据不完整";
}

std::expected<BackupInfo, std::string> write_backup_archive(
    Connection& connection, const fs::path& images_folder, const std::string& backup_folder,
    const VaultKey& key, const BackupSalt& salt, bool from_encrypted) {
    const fs::path folder(backup_folder);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        return std::unexpected(with_cause("创建备份目录失败", ec.message()));
    }
    // Work folders of runs that died (a kill, a power cut) may hold a plain snapshot.
    remove_own_temporary_folders(folder, kWorkFolderPrefix);
    // This run's folder has to be made after the cleanup above, because its own name matches the
    // pattern being removed.
    const fs::path work_path = folder / (std::string(kWorkFolderPrefix) + unique_stamp());
    // mkdir fails if the name already exists, so the run never adopts a folder it did not create.
    // Mode 0700 keeps other users out of the plain data inside.
    if (::mkdir(work_path.c_str(), 0700) != 0) {
        return std::unexpected(with_cause("创建临时目录失败", std::strerror(errno)));
    }
    // The guard is set up only once mkdir has succeeded, so it cannot delete a folder that belongs
    // to someone else. From here on, each early return also cleans up.
    const WorkFolder work(work_path);

    auto snapshot = take_snapshot(connection, work.path());
    if (!snapshot) {
        return std::unexpected(std::move(snapshot.error()));
    }

    // These numbers come from the live connection, not from the snapshot; the manifest matches the
    // archived rows provided the tables do not change in between.
    const LiveCounts counts = read_counts(connection);
    auto images = present_images(images_folder);
    if (!images) {
        return std::unexpected(std::move(images.error()));
    }
    auto referenced = referenced_image_files(connection, key, from_encrypted);
    if (!referenced) {
        return std::unexpected(std::move(referenced.error()));
    }
    // Skipped links are not among the present names, so an item whose image is a symbolic link
    // counts as missing and stops the backup.
    if (auto missing = missing_image_names(*referenced, images->names); !missing.empty()) {
        return std::unexpected(missing_images_message(missing));
    }

    Manifest manifest;
    manifest.created_at = now_local_rfc3339();
    manifest.items = manifest.items_active = counts.active;
    manifest.items_total = counts.total;
    // Counts the images that are packed, including those no item refers to; self_check later
    // expects exactly this number.
    manifest.images = static_cast<std::int64_t>(images->paths.size());
    manifest.from_encrypted = from_encrypted;
    manifest.schema_version = counts.schema_version;
    manifest.kdf_version = counts.kdf_version;
    auto payload = nameless_work_file(work.path());
    if (!payload) {
        return std::unexpected(std::move(payload.error()));
    }
    if (auto written = write_payload(payload->get(), snapshot->get(), *images, manifest);
        !written) {
        return std::unexpected(std::move(written.error()));
    }
    kill_point("backup-payload-written");

    const std::string name = std::string(kArchivePrefix) + unique_stamp() + "." + kArchiveExtension;
    // While unverified, the archive sits one level below the backup folder, where
    // list_local_backups does not look, and the guard removes it if a later step fails.
    const fs::path unverified = work.path() / name;
    auto encrypted = encrypt_backup_stream(payload->get(), unverified, key, salt);
    if (!encrypted) {
        return std::unexpected(std::move(encrypted.error()));
    }
    if (auto checked = self_check(unverified, work.path(), key, encrypted->blocks, manifest.images);
        !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    kill_point("backup-archive-checked");
    const fs::path archive = folder / name;
    // The work folder lies inside the backup folder, so this is normally a rename within one file
    // system and the archive appears complete or not at all.
    fs::rename(unverified, archive, ec);
    if (ec) {
        return std::unexpected(with_cause("保存备份文件失败", ec.message()));
    }
    flush_folder(folder);

    BackupInfo info;
    info.path = archive.string();
    info.name = name;
    info.bytes = encrypted->bytes;
    info.created_at = manifest.created_at;
    info.items = counts.active;
    info.images = manifest.images;
    info.from_encrypted = from_encrypted;
    info.links_skipped = images->links_skipped;
    return info;
}

// A folder that cannot be read gives an empty or shortened list, not an error. Anything with the
// archive extension is listed, whatever its stamp or owner; a link is followed for size and time,
// and a dangling one is left out.
std::vector<BackupEntry> list_local_backups(const fs::path& folder) {
    std::vector<BackupEntry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        if (extension_of(name) != kArchiveExtension || !is_valid_utf8(name)) {
            continue;
        }
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            continue;
        }
        entries.push_back({path.string(), name, static_cast<std::uint64_t>(info.st_size),
                           time_text(info.st_mtim)});
    }
    // Descending names put the newest stamp first, since its digits run from the largest unit to
    // the smallest. prune_local_backups depends on this order.
    std::sort(entries.begin(), entries.end(),
              [](const BackupEntry& a, const BackupEntry& b) { return a.name > b.name; });
    return entries;
}

bool is_stamped_archive_name(std::string_view name) {
    const std::string_view prefix = kArchivePrefix;
    const std::string_view suffix = ".tkmbak";
    // The stamp needs at least 15 characters: 8 digits, a hyphen and 6 digits, as in
    // "20250102-030405". Checking the length first keeps the indexing below within the name;
    // whatever stands between those characters and the suffix is accepted.
    if (!name.starts_with(prefix) || !name.ends_with(suffix) ||
        name.size() < prefix.size() + suffix.size() + 15) {
        return false;
    }
    const std::string_view stamp = name.substr(prefix.size());
    const auto digits = [&](std::size_t from, std::size_t to) {
        return std::all_of(stamp.begin() + from, stamp.begin() + to,
                           [](char c) { return c >= '0' && c <= '9'; });
    };
    return digits(0, 8) && stamp[8] == '-' && digits(9, 15);
}

// Looks at the entry itself, so for a link the owner of the link counts. An entry that cannot be
// examined is treated as not owned, and pruning leaves it alone.
bool owned_by_this_user(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && info.st_uid == ::geteuid();
}

void prune_local_backups(const fs::path& folder, std::int64_t keep, std::string_view written_name) {
    if (keep <= 0) {
        return;
    }
    // With keep = 3 the count starts at 1, the two newest older archives raise it to 3, and those
    // after them are deleted. With keep = 1 no older one survives.
    std::int64_t kept = 1;  // the archive just written
    for (const BackupEntry& entry : list_local_backups(folder)) {
        // Entries passed over here do not use up a place: archives named at or after the one just
        // written, names without a proper stamp, and files of other users.
        if (entry.name >= written_name || !is_stamped_archive_name(entry.name) ||
            !owned_by_this_user(entry.path)) {
            continue;
        }
        if (kept < keep) {
            ++kept;
            continue;
        }
        // A file that cannot be deleted is passed over, and the loop goes on with the older ones.
        std::error_code ignored;
        fs::remove(entry.path, ignored);
    }
}

}  // namespace tekamo
