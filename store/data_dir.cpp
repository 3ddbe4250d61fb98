#include "store/data_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "common/text.h"
#include "store/db.h"

namespace tekamo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAppFolder = "Tekamo";
constexpr const char* kLegacyFolder = "Parvilo";
constexpr const char* kMigratingFolder = "Tekamo.migrating";
constexpr const char* kRetiredLegacyFolder = "Parvilo.migrated";
constexpr const char* kLocationFile = "location.txt";

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) {
        return std::nullopt;
    }
    return std::string(value);
}

// APPDATA, then the XDG configuration folder, then ~/.config, then the current folder. An
// empty value counts as unset.
fs::path base_folder() {
    if (auto appdata = env_value("APPDATA"); appdata && !appdata->empty()) {
        return fs::path(*appdata);
    }
    if (auto xdg = env_value("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
        return fs::path(*xdg);
    }
    if (auto home = env_value("HOME"); home && !home->empty()) {
        return fs::path(*home) / ".config";
    }
    return fs::path(".");
}

void create_folders(const fs::path& folder) {
    std::error_code ignored;
    fs::create_directories(folder, ignored);
}

bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

void copy_legacy_folder_once(const fs::path& base) {
    const fs::path app = base / kAppFolder;
    const fs::path legacy = base / kLegacyFolder;
    std::error_code ec;
    if (exists_no_follow(app) || !fs::exists(legacy / "data.db", ec)) {
        return;
    }
    const fs::path migrating = base / kMigratingFolder;
    fs::remove_all(migrating, ec);
    bool moved = false;
    if (copy_dir_recursive(legacy, migrating)) {
        fs::rename(migrating, app, ec);
        moved = !ec;
    }
    if (moved) {
        fs::rename(legacy, base / kRetiredLegacyFolder, ec);
    } else {
        fs::remove_all(migrating, ec);
    }
}

std::expected<void, std::string> write_file_replacing(const fs::path& path,
                                                      std::string_view content) {
    const fs::path temporary = path.string() + ".tmp";
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()).message());
    }
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const std::string error = std::error_code(errno, std::generic_category()).message();
            ::close(fd);
            return std::unexpected(error);
        }
        written += static_cast<std::size_t>(n);
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    std::error_code ec;
    if (!synced) {
        fs::remove(temporary, ec);
        return std::unexpected(std::string("fsync failed"));
    }
    fs::rename(temporary, path, ec);
    if (ec) {
        fs::remove(temporary, ec);
        return std::unexpected(ec.message());
    }
    return {};
}

}  // namespace

std::optional<fs::path> portable_dir_for_executable(const fs::path& executable) {
    const fs::path folder = executable.parent_path();
    if (folder.empty()) {
        return std::nullopt;
    }
    std::error_code ec;
    if (!fs::is_regular_file(folder / "portable.flag", ec)) {
        return std::nullopt;
    }
    return folder / "data";
}

std::optional<fs::path> detect_portable_dir() {
    static const std::optional<fs::path> portable = [] {
        std::error_code ec;
        const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
        return ec ? std::nullopt : portable_dir_for_executable(executable);
    }();
    return portable;
}

fs::path default_data_dir() {
    if (auto portable = detect_portable_dir()) {
        create_folders(*portable);
        return *portable;
    }
    const fs::path base = base_folder();
    copy_legacy_folder_once(base);
    const fs::path app = base / kAppFolder;
    create_folders(app);
    return app;
}

std::optional<fs::path> read_location_file(const fs::path& folder) {
    std::ifstream in(folder / kLocationFile, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    if (!is_valid_utf8(text)) {
        return std::nullopt;
    }
    const std::string_view trimmed = trim(text);
    if (trimmed.empty() || trimmed.front() != '/') {
        return std::nullopt;
    }
    return fs::path(std::string(trimmed));
}

DataLocation resolve_data_dir() {
    if (auto portable = detect_portable_dir()) {
        return {*portable, std::nullopt};
    }
    const fs::path app = default_data_dir();
    const std::optional<fs::path> custom = read_location_file(app);
    if (!custom) {
        return {app, std::nullopt};
    }
    std::error_code ec;
    if (fs::is_directory(*custom, ec)) {
        return {*custom, std::nullopt};
    }
    return {app, custom->string()};
}

fs::path ensure_data_dir() {
    const fs::path folder = resolve_data_dir().path;
    create_folders(folder);
    return folder;
}

fs::path images_dir() {
    const fs::path folder = ensure_data_dir() / "images";
    create_folders(folder);
    return folder;
}

fs::path database_path() {
    return ensure_data_dir() / "data.db";
}

fs::path preview_dir() {
    if (auto portable = detect_portable_dir()) {
        return *portable / "preview";
    }
    if (auto runtime = env_value("XDG_RUNTIME_DIR");
        runtime && !runtime->empty() && runtime->front() == '/') {
        return fs::path(*runtime) / "tekamo-preview";
    }
    return fs::path("/tmp") / ("tekamo-preview-" + std::to_string(::getuid()));
}

std::expected<fs::path, std::string> ensure_preview_dir() {
    const fs::path folder = preview_dir();
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected("cannot create the preview folder: " +
                               std::error_code(errno, std::generic_category()).message());
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::getuid()) {
        return std::unexpected(std::string("the preview folder is not a private folder of ours"));
    }
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        return std::unexpected(std::string("cannot make the preview folder private"));
    }
    return folder;
}

DbResult<Connection> open_database_at_data_dir() {
    return open_database(database_path());
}

bool uses_custom_data_location() {
    if (detect_portable_dir()) {
        return false;
    }
    return read_location_file(default_data_dir()).has_value();
}

std::expected<void, std::string> write_location_file(const std::optional<fs::path>& path) {
    const fs::path app = default_data_dir();
    std::error_code ec;
    fs::create_directories(app, ec);
    if (ec) {
        return std::unexpected(ec.message());
    }
    if (!path) {
        fs::remove(app / kLocationFile, ec);
        return {};
    }
    return write_file_replacing(app / kLocationFile, path->string());
}

std::expected<void, std::string> copy_dir_recursive(const fs::path& source,
                                                    const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) {
        return std::unexpected(ec.message());
    }
    fs::directory_iterator entries(source, ec);
    if (ec) {
        return std::unexpected(ec.message());
    }
    for (const fs::directory_entry& entry : entries) {
        const fs::path destination = target / entry.path().filename();
        std::error_code kind_error;
        const fs::file_status status = entry.symlink_status(kind_error);
        if (!kind_error && fs::is_symlink(status)) {
            fs::remove(destination, ec);
            fs::copy_symlink(entry.path(), destination, ec);
        } else if (!kind_error && fs::is_directory(status)) {
            if (auto copied = copy_dir_recursive(entry.path(), destination); !copied) {
                return copied;
            }
            continue;
        } else {
            fs::copy_file(entry.path(), destination, fs::copy_options::overwrite_existing, ec);
        }
        if (ec) {
            return std::unexpected(ec.message());
        }
    }
    return {};
}

}  // namespace tekamo
