#include "backup/writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "backup/payload.h"
#include "common/file_io.h"
#include "common/text.h"
#include "store/crypto.h"
#include "store/db.h"
#include "store/image_files.h"
#include "store/items.h"

namespace tekamo {

namespace fs = std::filesystem;

namespace {

// The text after the last dot; none when there is no dot or the only dot leads the name.

// Removes the run's work folder on every way out.
class WorkFolder {
  public:
    explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    ~WorkFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Work folders left by runs that died (a crash, a power cut) hold a plain copy of the database.
void remove_stale_work_folders(const fs::path& backup_folder) {
    std::error_code ec;
    for (fs::directory_iterator it(backup_folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code type_error;
        if (name.starts_with(kWorkFolderPrefix) &&
            it->symlink_status(type_error).type() == fs::file_type::directory) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
}

struct LiveCounts {
    std::int64_t active = 0;
    std::int64_t total = 0;
    std::uint32_t schema_version = 0;
    std::optional<std::string> kdf_version;
};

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

struct PresentImages {
    std::vector<fs::path> paths;  // ascending byte order
    std::set<std::string> names;
};

std::expected<PresentImages, std::string> present_images(const fs::path& images_folder) {
    PresentImages present;
    struct stat info {};
    if (::stat(images_folder.c_str(), &info) != 0) {
        return present;
    }
    auto listed = list_png_names(images_folder);
    if (!listed) {
        return std::unexpected(std::move(listed.error()));
    }
    for (fs::path& path : *listed) {
        std::string name = path.filename().string();
        if (is_valid_utf8(name)) {
            present.names.insert(name);
            present.paths.push_back(std::move(path));
        }
    }
    return present;
}

std::expected<void, std::string> write_payload(const fs::path& payload_path,
                                               const fs::path& snapshot,
                                               const PresentImages& images,
                                               const Manifest& manifest) {
    auto payload = PayloadWriter::create(payload_path);
    if (!payload) {
        return std::unexpected(std::move(payload.error()));
    }
    if (auto added = payload->add_file(kDatabaseEntry, snapshot); !added) {
        return added;
    }
    for (const fs::path& image : images.paths) {
        if (auto added = payload->add_file(
                std::string(kImageEntryPrefix) + image.filename().string(), image);
            !added) {
            return added;
        }
    }
    if (auto added = payload->add_manifest(serialize_manifest(manifest)); !added) {
        return added;
    }
    if (auto finished = payload->finish(); !finished) {
        return std::unexpected(std::move(finished.error()));
    }
    return {};
}

// Decrypts the new archive and reads its payload to the end.
std::expected<void, std::string> self_check(const fs::path& archive, const fs::path& probe,
                                            const VaultKey& key, std::uint64_t blocks_written,
                                            std::int64_t image_count) {
    auto blocks = decrypt_backup_stream(archive, probe, key);
    if (!blocks) {
        return std::unexpected(with_cause("备份写入后自检失败", blocks.error()));
    }
    if (*blocks != blocks_written) {
        return std::unexpected("备份写入后自检失败：块数不符");
    }
    auto reader = PayloadReader::open(probe);
    if (!reader) {
        return std::unexpected(std::move(reader.error()));
    }
    bool database = false;
    bool manifest = false;
    std::int64_t images = 0;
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
    if (!database || !manifest || images != image_count) {
        return std::unexpected("备份写入后自检失败：解包内容与清单不符");
    }
    return {};
}

std::string time_text(const struct timespec& time) {
    const auto since = std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
    return local_rfc3339(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since)));
}

}  // namespace

nlohmann::ordered_json backup_info_json(const BackupInfo& info) {
    nlohmann::ordered_json out;
    out["path"] = info.path;
    out["name"] = info.name;
    out["bytes"] = info.bytes;
    out["created_at"] = info.created_at;
    out["items"] = info.items;
    out["images"] = info.images;
    out["from_encrypted"] = info.from_encrypted;
    return out;
}

std::string serialize_backup_info(const BackupInfo& info) {
    return backup_info_json(info).dump(-1, ' ', false,
                                       nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json backup_entry_json(const BackupEntry& entry) {
    nlohmann::ordered_json out;
    out["path"] = entry.path;
    out["name"] = entry.name;
    out["bytes"] = entry.bytes;
    out["created_at"] = entry.created_at;
    return out;
}

std::expected<std::set<std::string>, std::string> referenced_image_files(Connection& connection,
                                                                         const VaultKey& key,
                                                                         bool from_encrypted) {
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
        if (from_encrypted && has_seal_prefix(meta)) {
            auto opened = unseal_field(key, item_field_aad(id, "meta"), meta);
            if (!opened) {
                return std::unexpected("条目 #" + std::to_string(id) +
                                       " 的图片元数据解密失败，备份中止");
            }
            meta = std::move(*opened);
        }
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
            if (auto name = stored_file_component(value->get_ref<const std::string&>());
                name && is_valid_utf8(*name)) {
                referenced.insert(std::move(*name));
            }
        }
    }
    return referenced;
}

std::expected<std::vector<fs::path>, std::string> list_png_names(const fs::path& images_folder) {
    std::error_code ec;
    fs::directory_iterator it(images_folder, ec);
    if (ec) {
        return std::unexpected(with_cause("读取图片目录失败", ec.message()));
    }
    std::vector<fs::path> paths;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            return std::unexpected(with_cause("读取图片目录失败", ec.message()));
        }
        const fs::path& path = it->path();
        std::error_code type_error;
        if (extension_of(path.filename().native()) != "png" ||
            !fs::is_regular_file(fs::status(path, type_error))) {
            continue;
        }
        paths.push_back(path);
    }
    if (ec) {
        return std::unexpected(with_cause("读取图片目录失败", ec.message()));
    }
    std::sort(paths.begin(), paths.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    return paths;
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
    remove_stale_work_folders(folder);
    const fs::path work_path = folder / (std::string(kWorkFolderPrefix) + unique_stamp());
    if (::mkdir(work_path.c_str(), 0700) != 0) {
        return std::unexpected(with_cause("创建临时目录失败", std::strerror(errno)));
    }
    const WorkFolder work(work_path);

    const fs::path snapshot = work.path() / "data.db";
    auto vacuum = connection.prepare("VACUUM INTO ?1");
    if (!vacuum) {
        return std::unexpected(with_cause("导出数据库快照失败", vacuum.error().message));
    }
    if (auto written = execute_with_text_param(*vacuum, snapshot.string()); !written) {
        return std::unexpected(with_cause("导出数据库快照失败", written.error().message));
    }

    const LiveCounts counts = read_counts(connection);
    auto images = present_images(images_folder);
    if (!images) {
        return std::unexpected(std::move(images.error()));
    }
    auto referenced = referenced_image_files(connection, key, from_encrypted);
    if (!referenced) {
        return std::unexpected(std::move(referenced.error()));
    }
    if (auto missing = missing_image_names(*referenced, images->names); !missing.empty()) {
        return std::unexpected(missing_images_message(missing));
    }

    Manifest manifest;
    manifest.created_at = now_local_rfc3339();
    manifest.items = manifest.items_active = counts.active;
    manifest.items_total = counts.total;
    manifest.images = static_cast<std::int64_t>(images->paths.size());
    manifest.from_encrypted = from_encrypted;
    manifest.schema_version = counts.schema_version;
    manifest.kdf_version = counts.kdf_version;
    const fs::path payload = work.path() / "payload.bin";
    if (auto written = write_payload(payload, snapshot, *images, manifest); !written) {
        return std::unexpected(std::move(written.error()));
    }

    const std::string name = std::string(kArchivePrefix) + unique_stamp() + "." + kArchiveExtension;
    const fs::path unverified = work.path() / name;
    auto encrypted = encrypt_backup_stream(payload, unverified, key, salt);
    if (!encrypted) {
        return std::unexpected(std::move(encrypted.error()));
    }
    if (auto checked = self_check(unverified, work.path() / "probe.bin", key, encrypted->blocks,
                                  manifest.images);
        !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    const fs::path archive = folder / name;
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
    return info;
}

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
    std::sort(entries.begin(), entries.end(),
              [](const BackupEntry& a, const BackupEntry& b) { return a.name > b.name; });
    return entries;
}

bool is_stamped_archive_name(std::string_view name) {
    const std::string_view prefix = kArchivePrefix;
    const std::string_view suffix = ".tkmbak";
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

void prune_local_backups(const fs::path& folder, std::int64_t keep) {
    if (keep <= 0) {
        return;
    }
    std::int64_t kept = 0;
    for (const BackupEntry& entry : list_local_backups(folder)) {
        if (!is_stamped_archive_name(entry.name)) {
            continue;
        }
        if (kept < keep) {
            ++kept;
            continue;
        }
        std::error_code ignored;
        fs::remove(entry.path, ignored);
    }
}

}  // namespace tekamo
