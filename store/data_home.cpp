/*
 * Ties a connection to the identity of its open database file and hands it a check to run at
 * commit. The check first compares a cheap mark of location.txt with the last accepted one; only
 * on a difference does it resolve the data folder and compare the identity of the data.db there.
 * An empty result lets the commit pass, a text refuses it.
 */
#include "store/data_home.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/text.h"
#include "store/data_dir.h"

namespace tekamo {

namespace fs = std::filesystem;

namespace {

// What tells one state of location.txt from another: it is replaced whole on every write.
struct FileMark {
    // False with zeros elsewhere marks a file that lstat cannot read, so creating or removing
    // location.txt counts as a change too.
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileMark& other) const {
        return present == other.present && device == other.device && inode == other.inode &&
               size == other.size && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

FileMark mark_of(const fs::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) {
        return {};
    }
    return {true, info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
};

// Follows links, unlike `mark_of`: the same database reached by another path keeps its device and
// inode.
std::optional<FileId> id_of(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return FileId{info.st_dev, info.st_ino};
}

class DataHome {
  public:
    DataHome(fs::path location_file, FileId database)
        : location_file_(std::move(location_file)),
          database_(database),
          seen_(mark_of(location_file_)) {}

    std::optional<std::string> check() {
        const std::lock_guard lock(mutex_);
        // Taken before the folder is resolved, so a rewrite in between still differs from `seen_`
        // at the next commit.
        const FileMark now = mark_of(location_file_);
        if (now == seen_) {
            return std::nullopt;
        }
        // Rewritten, but perhaps with the same folder (a move that switched back).
        const fs::path folder = resolve_data_dir().path;
        const std::optional<FileId> current = id_of(folder / "data.db");
        if (current && current->device == database_.device && current->inode == database_.inode) {
            seen_ = now;
            return std::nullopt;
        }
        // `seen_` stays old here, so later commits resolve again and are refused until the folder
        // leads back to this database. A missing data.db is refused as well.
        return data_moved_message(folder);
    }

  private:
    std::mutex mutex_;
    const fs::path location_file_;
    const FileId database_;
    FileMark seen_;
};

}  // namespace

void watch_data_home(Connection& connection) {
    if (connection.handle() == nullptr) {
        return;
    }
    const char* file = sqlite3_db_filename(connection.handle(), "main");
    const std::optional<fs::path> location = location_file_path();
    if (file == nullptr || *file == '\0' || !location) {
        return;
    }
    const std::optional<FileId> database = id_of(file);
    if (!database) {
        return;
    }
    // Shared because the mutex makes it uncopyable; the lambda keeps it alive.
    auto home = std::make_shared<DataHome>(*location, *database);
    connection.set_commit_check([home] { return home->check(); });
}

std::string data_moved_message(const fs::path& folder) {
    return "数据位置已改到 " + to_valid_utf8(folder.string()) +
           "，这次的改动没有保存。请关闭本程序后重新打开";
}

}  // namespace tekamo
