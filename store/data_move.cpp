#include "store/data_move.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/file_io.h"
#include "common/kill_point.h"
#include "common/random.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "ipc/events.h"
#include "platform/platform.h"
#include "store/data_dir.h"
#include "store/data_home.h"
#include "store/db.h"

namespace tekamo {

namespace fs = std::filesystem;

namespace {

// The files of a move. The copy is built in a private staging folder inside the
// target and put in place only after location.txt names the target, so the target never holds a
// half copy under the names the program opens. A record in the application folder, written
// before anything is made in the target, lets the next start finish a move that location.txt
// already names or undo any other that was killed half-way. Only what the move made is removed.

struct MoveRecord {
    std::filesystem::path target;
    // What location.txt is switched back to on a way back (none: the file is removed).
    std::optional<std::filesystem::path> previous_location;
    // The target's folders the move created, outermost first.
    std::vector<std::filesystem::path> made_folders;
    // The staging folder's name inside the target; random, so it was never anyone else's.
    std::string staging_name;
};

// What one move has made so far, and where it is.
struct MoveFiles {
    MoveRecord record;
    bool staging_made = false;
    bool database_made = false;
    RegularCopy images;  // paths below the staging folder, also once placed
    bool database_placed = false;
    bool images_placed = false;

    std::filesystem::path staging() const { return record.target / record.staging_name; }
};

constexpr const char* kMoveRecordFile = "move.pending";
constexpr std::size_t kMoveRecordLimit = 1 << 20;

std::string move_errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

fs::path move_record_path() {
    return default_data_dir() / kMoveRecordFile;
}

std::expected<void, std::string> place_moved_files(MoveFiles& files);
void unplace_moved_files(MoveFiles& files);
void remove_made_folders(const std::vector<fs::path>& folders);
fs::path staged_database(const MoveFiles& files);
void drop_move_record();

std::optional<MoveRecord> read_move_record() {
    struct stat info {};
    if (::lstat(move_record_path().c_str(), &info) != 0) {
        return std::nullopt;
    }
    auto bytes = read_regular_file(move_record_path(), kMoveRecordLimit);
    if (!bytes) {
        return std::nullopt;
    }
    const auto json =
        nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, /*allow_exceptions=*/false);
    if (!json.is_object() || !json.contains("target") || !json["target"].is_string() ||
        !json.contains("staging") || !json["staging"].is_string() || !json.contains("made") ||
        !json["made"].is_array()) {
        return std::nullopt;
    }
    MoveRecord record;
    record.target = json["target"].get<std::string>();
    record.staging_name = json["staging"].get<std::string>();
    if (json.contains("previous") && json["previous"].is_string()) {
        record.previous_location = fs::path(json["previous"].get<std::string>());
    }
    for (const auto& folder : json["made"]) {
        if (folder.is_string()) {
            record.made_folders.emplace_back(folder.get<std::string>());
        }
    }
    // A record that names no staging folder of ours, or folders other than the target and those
    // above it, could lead the clean-up anywhere.
    if (!record.target.is_absolute() || !record.staging_name.starts_with(".tekamo-moving-") ||
        record.staging_name.find('/') != std::string::npos) {
        return std::nullopt;
    }
    for (const fs::path& folder : record.made_folders) {
        const fs::path below = record.target.lexically_relative(folder);
        if (below.empty() || *below.begin() == ".." || !folder.is_absolute()) {
            return std::nullopt;
        }
    }
    return record;
}

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Removes an entry only as what it was made as: a regular file, or a folder once empty.
void remove_made_entry(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return;
    }
    if (S_ISREG(info.st_mode)) {
        ::unlink(path.c_str());
    } else if (S_ISDIR(info.st_mode)) {
        ::rmdir(path.c_str());
    }
}

// Where an entry made below the staging folder's images is now.
fs::path current_image_path(const MoveFiles& files, const fs::path& made) {
    if (!files.images_placed) {
        return made;
    }
    return (files.record.target / "images" / made.lexically_relative(files.staging() / "images"))
        .lexically_normal();
}

// Renames without replacing what is there; where the file system cannot say so in one call, a
// look first.
int rename_without_replacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    struct stat info {};
    if (::lstat(to.c_str(), &info) == 0) {
        return EEXIST;
    }
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The staging folder after a kill: only this program ever wrote into it (0700, a random name),
// so its regular files and folders go. Anything else stays. Whether the folder is gone.
bool remove_staging_tree(const fs::path& folder) {
    UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (opened.get() < 0) {
        return errno == ENOENT;
    }
    std::vector<std::string> names;
    if (DIR* listing = ::fdopendir(opened.release())) {
        while (const dirent* entry = ::readdir(listing)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                names.emplace_back(entry->d_name);
            }
        }
        ::closedir(listing);
    }
    for (const std::string& name : names) {
        struct stat info {};
        const fs::path entry = folder / name;
        if (::lstat(entry.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            (void)remove_staging_tree(entry);
        } else {
            remove_made_entry(entry);
        }
    }
    return ::rmdir(folder.c_str()) == 0;
}

// Each path is named as the user would paste it.
std::string rolled_back_notice(const MoveRecord& record, bool left_over, const std::string& why) {
    std::string text = "上次更改数据位置时程序意外退出，迁移没有完成";
    if (!why.empty()) {
        text += "（" + why + "）";
    }
    text += "，数据仍在原来的位置。";
    if (left_over) {
        return text + "新位置 " + record.target.string() + " 里有未能清理的文件（" +
               record.staging_name + "），请确认后手动删除。";
    }
    return text + "新位置 " + record.target.string() + " 里复制了一半的文件已清理。";
}

// Undoes what a killed move left: everything in the staging folder, the folders it created.
std::optional<std::string> undo_killed_move(const MoveRecord& record, const std::string& why) {
    const bool staging_gone = remove_staging_tree(record.target / record.staging_name);
    remove_made_folders(record.made_folders);
    drop_move_record();
    return rolled_back_notice(record, !staging_gone, why);
}

// The move had written location.txt, so its copy was whole: only the renames may be missing.
std::optional<std::string> finish_killed_move(const MoveRecord& record) {
    MoveFiles files;
    files.record = record;
    files.staging_made = true;
    struct stat info {};
    files.database_made = true;
    files.database_placed = ::lstat(staged_database(files).c_str(), &info) != 0;
    const fs::path staged_images = files.staging() / "images";
    const bool images_staged = ::lstat(staged_images.c_str(), &info) == 0;
    if (images_staged || ::lstat((record.target / "images").c_str(), &info) == 0) {
        files.images.made.push_back(staged_images);
        files.images_placed = !images_staged;
    }
    auto placed = place_moved_files(files);
    if (placed) {
        drop_move_record();
        return "上次更改数据位置时程序在最后一步意外退出，迁移已经完成：数据现在位于 " +
               record.target.string() + "。";
    }
    unplace_moved_files(files);
    if (auto back = write_location_file(record.previous_location); !back) {
        // The copy stays whole where location.txt points; nothing is removed.
        drop_move_record();
        return "上次更改数据位置时程序意外退出，迁移未能完成（" + placed.error() +
               "），也未能切回原来的位置（" + back.error() + "）。数据仍完整地保存在 " +
               record.target.string() + " 的 " + record.staging_name + " 里。";
    }
    return undo_killed_move(record, placed.error());
}

std::string new_staging_name() {
    std::array<std::uint8_t, 8> bytes{};
    fill_random(bytes);
    std::string name = ".tekamo-moving-";
    constexpr std::string_view digits = "0123456789abcdef";
    for (const std::uint8_t byte : bytes) {
        name += digits[byte >> 4];
        name += digits[byte & 0xF];
    }
    return name;
}

std::expected<void, std::string> write_move_record(const MoveRecord& record) {
    nlohmann::json json{{"target", record.target.string()},
                        {"staging", record.staging_name},
                        {"made", nlohmann::json::array()}};
    json["previous"] = record.previous_location ? nlohmann::json(record.previous_location->string())
                                                : nlohmann::json(nullptr);
    for (const fs::path& folder : record.made_folders) {
        json["made"].push_back(folder.string());
    }
    const std::string text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return write_file_atomic(move_record_path(),
                             {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void drop_move_record() {
    ::unlink(move_record_path().c_str());
}

std::expected<std::vector<fs::path>, std::string> make_missing_folders(const fs::path& target) {
    std::vector<fs::path> missing;
    fs::path folder = target;
    if (folder.filename().empty()) {
        folder = folder.parent_path();  // a trailing separator
    }
    struct stat info {};
    for (; ::lstat(folder.c_str(), &info) != 0 && errno == ENOENT; folder = folder.parent_path()) {
        missing.push_back(folder);
        if (folder == folder.parent_path()) {
            break;
        }
    }
    std::vector<fs::path> made;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0) {
            const int error = errno;
            remove_made_folders(made);
            return std::unexpected(move_errno_text(error));
        }
        made.push_back(*it);
    }
    if (::stat(target.c_str(), &info) != 0) {
        return std::unexpected(move_errno_text(errno));  // a link that leads nowhere
    }
    if (!S_ISDIR(info.st_mode)) {
        return std::unexpected(move_errno_text(ENOTDIR));
    }
    return made;
}

void remove_made_folders(const std::vector<fs::path>& folders) {
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        ::rmdir(it->c_str());
    }
}

std::expected<void, std::string> make_staging(MoveFiles& files) {
    if (::mkdir(files.staging().c_str(), 0700) != 0) {
        return std::unexpected(move_errno_text(errno));
    }
    files.staging_made = true;
    UniqueFd database(::open(staged_database(files).c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (database.get() < 0) {
        return std::unexpected(move_errno_text(errno));
    }
    files.database_made = true;
    return {};
}

fs::path staged_database(const MoveFiles& files) {
    return files.staging() / "data.db";
}

std::expected<void, std::string> flush_staging(const MoveFiles& files) {
    UniqueFd folder(
        ::open(files.staging().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0 || ::syncfs(folder.get()) != 0) {
        return std::unexpected(move_errno_text(errno));
    }
    return {};
}

std::expected<void, std::string> place_moved_files(MoveFiles& files) {
    const fs::path& target = files.record.target;
    if (files.database_made && !files.database_placed) {
        if (const int error = rename_without_replacing(staged_database(files), target / "data.db");
            error != 0) {
            return std::unexpected(target.string() + "/data.db: " + move_errno_text(error));
        }
        files.database_placed = true;
    }
    if (!files.images.made.empty() && !files.images_placed) {
        // rename() takes the place of an empty folder only, and never writes through a link.
        if (::rename((files.staging() / "images").c_str(), (target / "images").c_str()) != 0) {
            return std::unexpected(target.string() + "/images: " + move_errno_text(errno));
        }
        files.images_placed = true;
    }
    ::rmdir(files.staging().c_str());
    return {};
}

void unplace_moved_files(MoveFiles& files) {
    const fs::path& target = files.record.target;
    if (files.staging_made) {
        ::mkdir(files.staging().c_str(), 0700);  // removed once everything was placed
    }
    if (files.images_placed &&
        rename_without_replacing(target / "images", files.staging() / "images") == 0) {
        files.images_placed = false;
    }
    if (files.database_placed &&
        rename_without_replacing(target / "data.db", staged_database(files)) == 0) {
        files.database_placed = false;
    }
}

void remove_moved_files(const MoveFiles& files) {
    for (auto it = files.images.made.rbegin(); it != files.images.made.rend(); ++it) {
        remove_made_entry(current_image_path(files, *it));
    }
    if (files.database_made) {
        remove_made_entry(files.database_placed ? files.record.target / "data.db"
                                                : staged_database(files));
        // SQLite's journal of the export; only ever inside the staging folder.
        remove_made_entry(files.staging() / "data.db-journal");
    }
    if (files.staging_made) {
        ::rmdir(files.staging().c_str());
    }
    remove_made_folders(files.record.made_folders);
    drop_move_record();
}

// Removes what the move made; the failure's text, with a word on anything that had to stay.
std::string abandon_move(const MoveFiles& files, const std::string& failure) {
    remove_moved_files(files);
    const bool left = (files.staging_made && entry_exists(files.staging())) ||
                      (files.database_placed && entry_exists(files.record.target / "data.db")) ||
                      (files.images_placed && entry_exists(files.record.target / "images"));
    if (!left) {
        return failure;
    }
    return failure + "（新位置 " + files.record.target.string() +
           " 里有未能清理的文件，请确认后手动删除）";
}

constexpr std::string_view kPortableRefusal =
    "当前处于便携模式（检测到 portable.flag），数据固定保存在程序同目录 data "
    "文件夹下。如需更改位置，请先退出并移除 portable.flag。";
constexpr std::string_view kNotAbsolute = "请选择一个完整的绝对路径";
constexpr std::string_view kAlreadyHere = "这已经是当前的数据位置";
constexpr std::string_view kInsideCurrent = "新位置不能在当前数据文件夹里面，请选择它外面的文件夹";
constexpr std::string_view kHoldsDatabase = "这个文件夹里已经有一份 data.db，请换一个空文件夹";
constexpr std::string_view kNotOnDisk = "当前数据库连接状态异常（非磁盘数据库）";
constexpr std::string_view kNewNotOnDisk = "新位置数据库状态异常";
constexpr std::string_view kRootFolder = "不能把数据放在根目录 /，请选择或新建一个空文件夹";
constexpr std::string_view kNotEmpty =
    "这个文件夹里已有其他文件，请选择一个空文件夹（或填写一个还不存在的文件夹）";
constexpr std::string_view kOthersFolder = "这个文件夹属于其他用户，请选择你自己的文件夹";
constexpr std::string_view kOthersCanWrite =
    "其他用户也能写入这个文件夹，请选择只有你能写入的文件夹";
constexpr std::string_view kOthersOwnAbove = "上层文件夹属于其他用户，请选择你自己的文件夹：";
constexpr std::string_view kOthersCanChangeAbove =
    "其他用户也能改动上层文件夹，请选择只有你能写入的位置：";
constexpr std::string_view kSwitchedBack = "（已切回原来的位置）";

// A database left there, or the journal of one, would be taken for ours or mixed into it.
constexpr std::array kDatabaseNames{"data.db", "data.db-wal", "data.db-shm", "data.db-journal"};

std::string path_text(const fs::path& path) {
    return to_valid_utf8(path.string());
}

// Clears db_switching on every way out of the move.
class SwitchFlag {
  public:
    explicit SwitchFlag(AppState& state) : state_(state) {}
    ~SwitchFlag() { state_.db_switching.store(false); }
    SwitchFlag(const SwitchFlag&) = delete;
    SwitchFlag& operator=(const SwitchFlag&) = delete;

  private:
    AppState& state_;
};

bool is_disk_database(Connection& connection) {
    auto statement =
        connection.prepare("SELECT file FROM pragma_database_list WHERE name = 'main'");
    if (!statement) {
        return false;
    }
    auto row = statement->step();
    return row && *row && !trim(statement->column_text(0).value_or("")).empty();
}

// Whether the folder has no entry at all; the system's text when it cannot be listed.
std::expected<bool, std::string> folder_is_empty(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator listing(folder, ec);
    if (ec) {
        return std::unexpected(ec.message());
    }
    return listing == fs::directory_iterator();
}

// Whoever may write into a folder above the target can rename the target away and put a folder
// of theirs in its place: each one must be ours or root's, and open to others only with the
// sticky bit (as /tmp is), which keeps them from renaming what is not theirs.
std::expected<void, std::string> check_folders_above(const fs::path& target_real) {
    for (fs::path above = target_real.parent_path();; above = above.parent_path()) {
        struct stat info {};
        if (::stat(above.c_str(), &info) == 0) {
            if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
                return std::unexpected(std::string(kOthersOwnAbove) + path_text(above));
            }
            if ((info.st_mode & S_IWOTH) != 0 && (info.st_mode & S_ISVTX) == 0) {
                return std::unexpected(std::string(kOthersCanChangeAbove) + path_text(above));
            }
        }
        if (above == above.root_path()) {
            return {};
        }
    }
}

// Only an empty folder is taken: whatever else the target holds is never ours to replace or
// remove, and a move that fails must leave it exactly as it was.
std::expected<void, std::string> check_target(const fs::path& target, const fs::path& current) {
    std::error_code target_ec;
    std::error_code current_ec;
    const fs::path target_real = fs::canonical(target, target_ec);
    const fs::path current_real = fs::canonical(current, current_ec);
    if (!target_ec && !current_ec) {
        if (target_real == current_real) {
            return std::unexpected(std::string(kAlreadyHere));
        }
        // The copy would land inside what it copies, and the old folder would change.
        const fs::path relative = target_real.lexically_relative(current_real);
        if (!relative.empty() && *relative.begin() != "..") {
            return std::unexpected(std::string(kInsideCurrent));
        }
    }
    if (!target_ec && target_real == target_real.root_path()) {
        return std::unexpected(std::string(kRootFolder));
    }
    // Whoever else may write into the folder could swap the database for a link under it.
    struct stat owner {};
    if (::stat(target.c_str(), &owner) == 0 && owner.st_uid != ::geteuid()) {
        return std::unexpected(std::string(kOthersFolder));
    }
    if ((owner.st_mode & S_IWOTH) != 0) {
        return std::unexpected(std::string(kOthersCanWrite));
    }
    if (!target_ec) {
        if (auto above = check_folders_above(target_real); !above) {
            return above;
        }
    }
    for (const char* name : kDatabaseNames) {
        if (entry_exists(target / name)) {
            return std::unexpected(std::string(kHoldsDatabase));
        }
    }
    auto empty = folder_is_empty(target);
    if (!empty) {
        return std::unexpected("无法读取这个文件夹：" + empty.error());
    }
    if (!*empty) {
        return std::unexpected(std::string(kNotEmpty));
    }
    return {};
}

std::expected<void, std::string> export_database(AppState& state, const MoveFiles& files) {
    DbGuard connection = state.db_conn.lock();
    if (connection.poisoned()) {
        return std::unexpected(std::string(kPoisonedLockMessage));
    }
    auto statement = connection->prepare("VACUUM INTO ?1");
    if (!statement) {
        return std::unexpected("导出数据库快照失败：" + statement.error().message);
    }
    if (auto written = execute_with_text_param(*statement, path_text(staged_database(files)));
        !written) {
        return std::unexpected("导出数据库快照失败：" + written.error().message);
    }
    return {};
}

std::expected<void, std::string> check_live_on_disk(AppState& state) {
    DbGuard connection = state.db_conn.lock();
    if (connection.poisoned()) {
        return std::unexpected(std::string(kPoisonedLockMessage));
    }
    if (!is_disk_database(*connection)) {
        return std::unexpected(std::string(kNotOnDisk));
    }
    return {};
}

// The vault status as the vault reports it: rows of the database, the held key, the device key.
SecurityStatus status_of(Connection& connection) {
    SecurityStatus status;
    status.enabled = vault_is_configured(connection);
    status.unlocked = vault_key_held();
    std::error_code ec;
    status.remembered = fs::exists(default_data_dir() / "device.key", ec);
    return status;
}

// Undoes a move whose files were placed and location.txt written: back into the staging folder,
// location.txt as it was, then everything the move made removed. When location.txt cannot be
// switched back, the whole copy stays where it points, so the next start finds all the data.
std::string retreat(MoveFiles& files, const std::string& failure) {
    unplace_moved_files(files);
    auto back = write_location_file(files.record.previous_location);
    if (back) {
        return abandon_move(files, failure + std::string(kSwitchedBack));
    }
    // location.txt still names the target, so the copy must stay whole there.
    if (place_moved_files(files)) {
        drop_move_record();
        return failure + "（未能切回原来的位置：" + back.error() +
               "；新位置的数据完整保留，下次启动将使用新位置）";
    }
    // The record stays: the next start puts the copy in place or undoes the move.
    return failure + "（未能切回原来的位置：" + back.error() + "；下次启动时会再处理一次）";
}

// From the placed copy to the live connection: the new connection and the swap.
std::expected<SecurityStatus, std::string> switch_over(AppState& state, MoveFiles& files) {
    auto opened = open_database_at_data_dir();
    if (!opened) {
        return std::unexpected(retreat(files, "打开新位置的数据库失败：" + opened.error().message));
    }
    {
        DbGuard connection = state.db_conn.lock();
        if (connection.poisoned()) {
            opened->close();
            drop_move_record();  // location.txt names the whole copy: the next start uses it
            return std::unexpected(std::string(kPoisonedLockMessage));
        }
        if (!is_disk_database(*opened)) {
            connection.release();
            opened->close();
            return std::unexpected(retreat(files, std::string(kNewNotOnDisk)));
        }
        watch_data_home(*opened);
        Connection old = std::exchange(*connection, std::move(*opened));
        old.close();
    }
    drop_move_record();
    DbGuard connection = state.db_conn.lock();
    if (connection.poisoned()) {
        return std::unexpected(std::string(kPoisonedLockMessage));
    }
    SecurityStatus status = status_of(*connection);
    state.locked.store(status.enabled && !status.unlocked);
    return status;
}

// The old database's write lock, held by a connection of its own from before the copy is taken
// until location.txt names the new folder. Another process's write waits for it and then finds
// its folder moved (store/data_home.h), instead of landing after the copy, where nothing keeps it.
std::expected<Connection, std::string> hold_old_writes(AppState& state) {
    std::string file;
    {
        DbGuard connection = state.db_conn.lock();
        if (connection.poisoned()) {
            return std::unexpected(std::string(kPoisonedLockMessage));
        }
        const char* name = sqlite3_db_filename(connection->handle(), "main");
        file = name != nullptr ? name : "";
    }
    auto fence = Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW);
    if (!fence) {
        return std::unexpected("导出数据库快照失败：" + fence.error().message);
    }
    if (auto held = fence->exec("BEGIN IMMEDIATE"); !held) {
        return std::unexpected("导出数据库快照失败：" + held.error().message);
    }
    return std::move(*fence);
}

// Everything up to location.txt happens in the staging folder; a failure there removes what
// the move made and leaves the rest as it was.
std::expected<void, std::string> build_copy(AppState& state, MoveFiles& files,
                                            const fs::path& old_folder) {
    if (auto staged = make_staging(files); !staged) {
        return std::unexpected("这个文件夹不可写：" + staged.error());
    }
    if (auto exported = export_database(state, files); !exported) {
        return exported;
    }
    kill_point("move-database-copied");
    if (entry_exists(old_folder / "images")) {
        if (auto copied = copy_regular_tree(old_folder / "images", files.staging() / "images",
                                            files.images, "move-image-copied");
            !copied) {
            return std::unexpected("复制图片目录失败：" + copied.error());
        }
    }
    if (auto flushed = flush_staging(files); !flushed) {
        return std::unexpected("写入新位置失败：" + flushed.error());
    }
    return {};
}

std::expected<MovedData, std::string> move_data(AppState& state, Platform* platform,
                                                MoveFiles& files, const fs::path& old_folder) {
    if (auto on_disk = check_live_on_disk(state); !on_disk) {
        remove_made_folders(files.record.made_folders);
        return std::unexpected(std::move(on_disk.error()));
    }
    if (auto recorded = write_move_record(files.record); !recorded) {
        remove_made_folders(files.record.made_folders);
        return std::unexpected("写入位置配置失败：" + recorded.error());
    }
    auto old_writes = hold_old_writes(state);
    if (!old_writes) {
        return std::unexpected(abandon_move(files, old_writes.error()));
    }
    if (auto built = build_copy(state, files, old_folder); !built) {
        return std::unexpected(abandon_move(files, built.error()));
    }
    if (auto written = write_location_file(files.record.target); !written) {
        return std::unexpected(abandon_move(files, "写入位置配置失败：" + written.error()));
    }
    old_writes->close();
    kill_point("move-location-written");
    if (auto placed = place_moved_files(files); !placed) {
        return std::unexpected(retreat(files, "写入新位置失败：" + placed.error()));
    }
    kill_point("move-placed");
    auto status = switch_over(state, files);
    if (!status) {
        return std::unexpected(std::move(status.error()));
    }
    emit_items_changed(platform);
    emit_security_status_changed(platform, *status);
    return MovedData{path_text(files.record.target), files.images.skipped,
                     path_text(old_folder / "images")};
}

}  // namespace

std::optional<std::string> finish_interrupted_move() {
    if (detect_portable_dir()) {
        return std::nullopt;
    }
    struct stat info {};
    if (::lstat(move_record_path().c_str(), &info) != 0) {
        return std::nullopt;
    }
    const auto record = read_move_record();
    if (!record) {
        drop_move_record();  // nothing it names can be trusted
        return std::nullopt;
    }
    const auto location = read_location_file(default_data_dir());
    if (location && *location == record->target) {
        return finish_killed_move(*record);
    }
    return undo_killed_move(*record, "");
}

std::expected<void, AppError> begin_db_switch(AppState& state) {
    bool expected = false;
    if (!state.db_switching.compare_exchange_strong(expected, true)) {
        return std::unexpected(make_app_error(kDbSwitching, kDbSwitchingMessage));
    }
    return {};
}

void emit_items_changed(Platform* platform) {
    emit_event(platform, kItemsChanged);
}

void emit_security_status_changed(Platform* platform, const SecurityStatus& status) {
    emit_event(platform, kSecurityStatusChanged, serialize_security_status(status));
}

std::expected<MovedData, std::string> change_data_dir(AppState& state, Platform* platform,
                                                      std::string_view path) {
    if (auto passed = check_app_state(state); !passed) {
        return std::unexpected(app_error_text(passed.error()));
    }
    if (detect_portable_dir()) {
        return std::unexpected(std::string(kPortableRefusal));
    }
    const std::string trimmed(trim(path));
    if (trimmed.empty() || trimmed.front() != '/' || trimmed.find('\0') != std::string::npos) {
        return std::unexpected(std::string(kNotAbsolute));
    }
    MoveFiles files;
    files.record.target = fs::path(trimmed);
    auto made = make_missing_folders(files.record.target);
    if (!made) {
        return std::unexpected("无法创建文件夹：" + made.error());
    }
    files.record.made_folders = std::move(*made);
    const fs::path old_folder = resolve_data_dir().path;
    std::error_code ec;
    fs::create_directories(old_folder, ec);
    if (uses_custom_data_location()) {
        files.record.previous_location = old_folder;
    }
    if (auto checked = check_target(files.record.target, old_folder); !checked) {
        remove_made_folders(files.record.made_folders);
        return std::unexpected(std::move(checked.error()));
    }
    if (auto begun = begin_db_switch(state); !begun) {
        remove_made_folders(files.record.made_folders);
        return std::unexpected(app_error_text(begun.error()));
    }
    SwitchFlag clear_on_exit(state);
    files.record.staging_name = new_staging_name();
    auto moved = move_data(state, platform, files, old_folder);
    if (!moved) {
        return std::unexpected(std::move(moved.error()));
    }
    moved->path = trimmed;
    return moved;
}

std::string skipped_entries_notice(const MovedData& moved) {
    return "数据已迁移到 " + moved.path + "。原图片文件夹 " + moved.old_images + " 里有 " +
           std::to_string(moved.skipped) +
           " 个链接或特殊文件没有复制（只复制普通文件，不跟随链接），它们仍留在原处。";
}

Reply pick_data_dir_command(const CommandContext& context) {
    Platform* platform = context.platform;
    if (platform == nullptr || !platform->pick_folder) {
        return Reply::error_text("no folder picker on this desktop");
    }
    const std::optional<std::string> chosen = platform->pick_folder("");
    // Only a local, absolute path is a folder the move can use.
    if (!chosen || chosen->empty() || chosen->front() != '/' || !is_valid_utf8(*chosen)) {
        return Reply::success(nullptr);
    }
    return Reply::success(*chosen);
}

Reply change_data_dir_command(const CommandContext& context) {
    const std::string path = context.args.text("path");
    auto moved = change_data_dir(state_of(context), context.platform, path);
    if (!moved) {
        return Reply::error_text(moved.error());
    }
    // Told once the move has ended, so the dialog waits on no half-switched state.
    if (Platform* platform = context.platform;
        moved->skipped > 0 && platform != nullptr && platform->message_dialog) {
        platform->message_dialog(std::string(kDataFolderNoticeTitle),
                                 skipped_entries_notice(*moved), DialogLevel::warning);
    }
    return Reply::success(std::move(moved->path));
}

}  // namespace tekamo
