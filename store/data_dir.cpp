/*
 * Decides where the program keeps its data and does the folder work around that: carrying over the
 * legacy folder, copying trees, probing for free room and narrowing modes. A portable folder
 * beside the executable wins, then the folder named in the location file, then the default one.
 * Most paths start from default_data_dir, which may run the legacy copy and creates the folder. Of
 * the two tree copies, copy_dir_recursive follows links and may write into an existing target,
 * while copy_regular_tree skips links, demands a new target and records what it made.
 */
#include "store/data_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include "common/file_io.h"
#include "common/kill_point.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "platform/runtime_folder.h"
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
    // Text that is not valid UTF-8 is treated like an unset variable, so base_folder moves on to
    // its next choice.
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
    // The error is dropped on purpose of the signature: callers get their path back whether or not
    // the folder could be made.
    std::error_code ignored;
    fs::create_directories(folder, ignored);
}

bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link counts as present.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

void copy_legacy_folder_once(const fs::path& base) {
    const fs::path app = base / kAppFolder;
    const fs::path legacy = base / kLegacyFolder;
    std::error_code ec;
    // An app folder that exists in any form ends this, which is what makes the copy happen once; a
    // legacy folder without a database is not worth carrying over.
    if (exists_no_follow(app) || !fs::exists(legacy / "data.db", ec)) {
        return;
    }
    const fs::path migrating = base / kMigratingFolder;
    // Clears what an interrupted earlier pass left, so that old and new files do not mix in the
    // copy.
    fs::remove_all(migrating, ec);
    bool moved = false;
    if (copy_dir_recursive(legacy, migrating)) {
        // The copy gets its final name only when complete, and by a rename within one parent
        // folder. A crash before this leaves the app folder absent, and the next start copies
        // again.
        fs::rename(migrating, app, ec);
        moved = !ec;
    }
    if (moved) {
        // If this rename fails, the legacy folder just keeps its name; the app folder now exists,
        // so no second copy follows.
        fs::rename(legacy, base / kRetiredLegacyFolder, ec);
    } else {
        fs::remove_all(migrating, ec);
    }
}

std::expected<void, std::string> write_file_replacing(const fs::path& path,
                                                      std::string_view content) {
    const auto bytes =
        std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    if (auto replaced = replace_file(path, bytes); !replaced) {
        return std::unexpected(system_text(replaced.error()));
    }
    return {};
}

std::string file_error(const fs::path& path, int error) {
    return path.string() + ": " + std::error_code(error, std::generic_category()).message();
}

// A folder by device and inode: the same folder whatever link led to it.
struct FolderId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FolderId&) const = default;
};

std::expected<void, std::string> copy_entries(const fs::path& source, const fs::path& target,
                                              std::vector<FolderId>& entered);

std::expected<FolderId, std::string> folder_id(const fs::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        return std::unexpected(file_error(folder, errno));
    }
    return FolderId{info.st_dev, info.st_ino};
}

// A folder of the copy is created owner-only; one that exists already keeps its mode.
std::expected<void, std::string> make_private_folder(const fs::path& folder) {
    std::error_code ec;
    const bool created = fs::create_directories(folder, ec);
    if (ec) {
        return std::unexpected(folder.string() + ": " + ec.message());
    }
    // Only the last folder of the path is narrowed; parents created on the way keep the mode the
    // umask gave them.
    if (created) {
        (void)::chmod(folder.c_str(), 0700);
    }
    return {};
}

std::expected<void, std::string> copy_contents(int from, int to) {
    // A regular file of 150 KiB takes reads of 64, 64 and 22 KiB and a last one that returns 0.
    // Both descriptors stay open for the caller to close.
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        // A read interrupted by a signal has moved no data, so it is simply repeated.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(std::error_code(errno, std::generic_category()).message());
        }
        if (n == 0) {
            return {};
        }
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                     static_cast<std::size_t>(n));
        if (const int failed = write_all(to, bytes); failed != 0) {
            return std::unexpected(system_text(failed));
        }
    }
}

// Copies a regular file owner-only, replacing the target. Opened without blocking and checked
// again once open, so a pipe put in its place cannot stall the copy.
std::expected<void, std::string> copy_private_file(const fs::path& source, const fs::path& target) {
    const int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (from < 0) {
        return std::unexpected(file_error(source, errno));
    }
    struct stat info {};
    // The check is made on the open descriptor, so it speaks of the very file that will be read,
    // whatever has happened to the path since.
    if (::fstat(from, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(from);
        return std::unexpected(source.string() + ": not a regular file");
    }
    // An existing file is emptied and reused, but a link in its place makes the open fail instead
    // of being written through.
    const int to =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (to < 0) {
        // Kept before the close, which may overwrite errno.
        const int error = errno;
        ::close(from);
        return std::unexpected(file_error(target, error));
    }
    (void)::fchmod(to, 0600);  // an existing target keeps its mode otherwise
    auto copied = copy_contents(from, to);
    ::close(from);
    // The close runs in any case and can report a write that failed late. Its error counts only
    // when the copy had succeeded, so an earlier, more telling error is kept.
    if (::close(to) != 0 && copied) {
        copied = std::unexpected(std::error_code(errno, std::generic_category()).message());
    }
    if (!copied) {
        return std::unexpected(target.string() + ": " + copied.error());
    }
    return {};
}

// Links are followed. `entered` holds the source folders being copied and the target folders
// made for them: a link back into one of them is a cycle and fails the copy.
std::expected<void, std::string> copy_folder(const fs::path& source, const fs::path& target,
                                             std::vector<FolderId>& entered) {
    auto source_id = folder_id(source);
    if (!source_id) {
        return std::unexpected(source_id.error());
    }
    // For a link a/up that points back to its grandparent, folder_id gives the grandparent's
    // device and inode, which are already in the list. The test comes before the target folder is
    // made.
    if (std::ranges::find(entered, *source_id) != entered.end()) {
        return std::unexpected(source.string() + ": a link leads back into a folder being copied");
    }
    if (auto made = make_private_folder(target); !made) {
        return made;
    }
    // The target's identity is needed too: when copying /d to /d/copy, the listing of /d can meet
    // "copy", and without this entry the copy would descend into itself.
    auto target_id = folder_id(target);
    if (!target_id) {
        return std::unexpected(target_id.error());
    }
    const std::size_t depth = entered.size();
    entered.push_back(*source_id);
    entered.push_back(*target_id);
    auto copied = copy_entries(source, target, entered);
    // Dropping both entries again limits the list to the folders above the current one, so two
    // sibling links to the same folder are both copied and not taken for a cycle.
    entered.resize(depth);
    return copied;
}

std::expected<void, std::string> copy_entries(const fs::path& source, const fs::path& target,
                                              std::vector<FolderId>& entered) {
    std::error_code ec;
    fs::directory_iterator entry(source, ec);
    // A listing that breaks off is a failure: a partial copy must never pass for a whole one.
    for (; !ec && entry != fs::directory_iterator(); entry.increment(ec)) {
        const fs::path& from = entry->path();
        const fs::path to = target / from.filename();
        struct stat kind {};
        // stat follows links, so an entry is copied as what it points to and the copy holds no
        // links.
        if (::stat(from.c_str(), &kind) != 0) {
            return std::unexpected(file_error(from, errno));  // a broken link, a link loop
        }
        if (!S_ISDIR(kind.st_mode) && !S_ISREG(kind.st_mode)) {
            return std::unexpected(from.string() + ": not a regular file");  // never opened
        }
        auto copied =
            S_ISDIR(kind.st_mode) ? copy_folder(from, to, entered) : copy_private_file(from, to);
        if (!copied) {
            return copied;
        }
    }
    // The loop ends both at the last entry and on a listing error; only the error code tells them
    // apart.
    if (ec) {
        return std::unexpected(source.string() + ": " + ec.message());
    }
    return {};
}

}  // namespace

// For /opt/app/tekamo the flag is looked for at /opt/app/portable.flag and the answer is
// /opt/app/data. The data folder is not created here.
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
    // Worked out once per process, so a flag file added or removed while the program runs has no
    // effect until the next start.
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
    // Must come before the app folder is created: an existing app folder would stop the legacy
    // copy for good.
    copy_legacy_folder_once(base);
    const fs::path app = base / kAppFolder;
    create_folders(app);
    return app;
}

// Only puts the path together; unlike default_data_dir it neither creates a folder nor starts the
// legacy copy.
std::optional<fs::path> location_file_path() {
    if (detect_portable_dir()) {
        return std::nullopt;
    }
    return base_folder() / kAppFolder / kLocationFile;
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
    // Only an absolute path is accepted. Something like notes/data would mean a different folder
    // for each working directory, so it is treated as no location at all.
    if (trimmed.empty() || trimmed.front() != '/') {
        return std::nullopt;
    }
    return fs::path(std::string(trimmed));
}

// The second part of the answer is set only when a location was configured but cannot be used, so
// a caller can tell that fallback from a plain default.
DataLocation resolve_data_dir() {
    if (auto portable = detect_portable_dir()) {
        return {*portable, std::nullopt};
    }
    const fs::path app = default_data_dir();
    const std::optional<fs::path> custom = read_location_file(app);
    if (!custom) {
        return {app, std::nullopt};
    }
    // The system would cut a path at U+0000 and find some other folder: such a location is
    // unusable, like a missing one.
    const bool has_nul = custom->native().find('\0') != std::string::npos;
    std::error_code ec;
    if (!has_nul && fs::is_directory(*custom, ec)) {
        return {*custom, std::nullopt};
    }
    return {app, custom->string()};
}

// The location is resolved afresh on each call, so a rewritten location file takes effect with the
// next path that is asked for.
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

namespace {

std::expected<fs::path, std::string> preview_folder_path() {
    // Portable mode keeps the preview beside its other data; otherwise it lives in the private
    // run-time folder, apart from the data folder.
    if (auto portable = detect_portable_dir()) {
        return *portable / "preview";
    }
    auto runtime = prepare_runtime_folder();
    if (!runtime) {
        return std::unexpected("no private run-time folder for the preview: " + runtime.error());
    }
    return runtime->path / "preview";
}

}  // namespace

// Drops the reason for a failure and does not create the preview folder, so the path may name
// nothing yet; ensure_preview_dir is the one to call before writing.
std::optional<fs::path> preview_dir() {
    auto folder = preview_folder_path();
    return folder ? std::optional<fs::path>(*folder) : std::nullopt;
}

std::expected<fs::path, std::string> ensure_preview_dir() {
    auto found = preview_folder_path();
    if (!found) {
        return std::unexpected(found.error());
    }
    const fs::path folder = *found;
    if (auto ready = ensure_private_folder(folder); !ready) {
        return std::unexpected("the preview folder cannot be used: " + ready.error());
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
    // True as soon as the file holds an acceptable path, even if resolve_data_dir has to fall back
    // because that folder is gone.
    return read_location_file(default_data_dir()).has_value();
}

void remove_location_temporaries() {
    remove_atomic_temporaries(default_data_dir() / kLocationFile);
}

std::expected<void, std::string> write_location_file(const std::optional<fs::path>& path) {
    const fs::path app = default_data_dir();
    std::error_code ec;
    fs::create_directories(app, ec);
    if (ec) {
        return std::unexpected(ec.message());
    }
    // Without a path the location file is removed, which brings the default folder back; a file
    // that was not there is fine too.
    if (!path) {
        ::unlink((app / kLocationFile).c_str());  // never a folder someone put in its place
        return {};
    }
    // The path has to be absolute, since read_location_file ignores any other.
    return write_file_replacing(app / kLocationFile, path->string());
}

std::expected<void, std::string> copy_dir_recursive(const fs::path& source,
                                                    const fs::path& target) {
    std::vector<FolderId> entered;
    return copy_folder(source, target, entered);
}

namespace {

// For file systems without unnamed files or allocation: the free count it reports.
std::optional<std::error_code> room_by_free_count(const std::filesystem::path& folder,
                                                  std::uint64_t bytes) {
    struct statvfs info {};
    // An unreadable or zero block count says nothing about room, so no shortage is reported.
    if (::statvfs(folder.c_str(), &info) != 0 || info.f_blocks == 0) {
        return std::nullopt;
    }
    // Blocks reserved for root count only when the process runs as root.
    const std::uint64_t blocks = ::geteuid() == 0 ? info.f_bfree : info.f_bavail;
    // With 1000 free blocks of 4096 bytes there are 4,096,000 bytes: a request for 4,000,000
    // passes and one for 5,000,000 answers ENOSPC.
    if (blocks * info.f_frsize >= bytes) {
        return std::nullopt;
    }
    return std::error_code(ENOSPC, std::generic_category());
}

struct ListingCloser {
    void operator()(DIR* listing) const { ::closedir(listing); }
};
using DirHandle = std::unique_ptr<DIR, ListingCloser>;

// A listing of the folder open at `folder_fd`, on a descriptor of its own.
std::expected<DirHandle, int> list_folder_at(int folder_fd) {
    // closedir closes the descriptor the listing was made from, so it gets a duplicate and the
    // caller's stays open. The two share one read position, so a folder descriptor is good for one
    // listing only.
    const int listing_fd = ::dup(folder_fd);
    if (listing_fd < 0) {
        return std::unexpected(errno);
    }
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        // After a failed fdopendir the duplicate still belongs to this function and has to be
        // closed here.
        const int error = errno;
        ::close(listing_fd);
        return std::unexpected(error);
    }
    return DirHandle(listing);
}

bool is_dot_entry(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

enum class FileCopied { copied, skipped };

// One regular file, opened without following a link and without blocking on a pipe; whatever it
// turns out to be once open, if not a regular file, is skipped.
std::expected<FileCopied, std::string> copy_regular_file_at(int folder_fd, const char* name,
                                                            const fs::path& source,
                                                            const fs::path& target,
                                                            RegularCopy& copy) {
    UniqueFd from(::openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (from.get() < 0 && errno == ELOOP) {
        return FileCopied::skipped;  // became a link since it was listed
    }
    if (from.get() < 0) {
        return std::unexpected(file_error(source, errno));
    }
    struct stat info {};
    if (::fstat(from.get(), &info) != 0) {
        return std::unexpected(file_error(source, errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return FileCopied::skipped;
    }
    // O_EXCL makes an existing target an error, so nothing that was there before is overwritten or
    // ends up in copy.made.
    UniqueFd to(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (to.get() < 0) {
        return std::unexpected(file_error(target, errno));
    }
    // Recorded before the content is written, so a file left half copied by a failure is in the
    // list as well.
    copy.made.push_back(target);
    if (auto copied = copy_contents(from.get(), to.get()); !copied) {
        return std::unexpected(target.string() + ": " + copied.error());
    }
    // release gives up ownership first, so the destructor does not close the descriptor again, and
    // the result of the close can be checked.
    if (::close(to.release()) != 0) {
        return std::unexpected(file_error(target, errno));
    }
    return FileCopied::copied;
}

std::expected<void, std::string> copy_regular_folder(int source_fd, const fs::path& source,
                                                     const fs::path& target, RegularCopy& copy,
                                                     const char* after_each_file);

std::expected<void, std::string> copy_regular_entry(int folder_fd, const char* name,
                                                    const fs::path& source, const fs::path& target,
                                                    RegularCopy& copy,
                                                    const char* after_each_file) {
    struct stat info {};
    // The type is read without following links, so a link is neither file nor folder here and is
    // counted as skipped.
    if (::fstatat(folder_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(file_error(source, errno));
    }
    if (S_ISREG(info.st_mode)) {
        auto copied = copy_regular_file_at(folder_fd, name, source, target, copy);
        if (!copied) {
            return std::unexpected(copied.error());
        }
        if (*copied == FileCopied::skipped) {
            ++copy.skipped;
            return {};
        }
        // Reached only after a file was really copied, not for skipped entries or folders.
        kill_point(after_each_file);
        return {};
    }
    if (!S_ISDIR(info.st_mode)) {
        ++copy.skipped;
        return {};
    }
    // Opened relative to the parent's descriptor, so renaming a folder higher up cannot lead the
    // walk elsewhere.
    UniqueFd sub(::openat(folder_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0 && (errno == ELOOP || errno == ENOTDIR)) {
        ++copy.skipped;  // became a link since it was listed
        return {};
    }
    if (sub.get() < 0) {
        return std::unexpected(file_error(source, errno));
    }
    return copy_regular_folder(sub.get(), source, target, copy, after_each_file);
}

std::expected<void, std::string> copy_regular_folder(int source_fd, const fs::path& source,
                                                     const fs::path& target, RegularCopy& copy,
                                                     const char* after_each_file) {
    // mkdir makes a single level and fails on an existing name: the parent must be there already
    // and the target must not.
    if (::mkdir(target.c_str(), 0700) != 0) {
        return std::unexpected(file_error(target, errno));
    }
    // A folder is listed before its contents, so going through the list backwards meets the
    // contents first.
    copy.made.push_back(target);
    auto listing = list_folder_at(source_fd);
    if (!listing) {
        return std::unexpected(file_error(source, listing.error()));
    }
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells which. It is
        // reset on every pass because the copying in between may have set it.
        errno = 0;
        const dirent* entry = ::readdir(listing->get());
        if (entry == nullptr) {
            // A listing that breaks off is a failure: a partial copy must never pass for a whole.
            return errno == 0 ? std::expected<void, std::string>{}
                              : std::unexpected(file_error(source, errno));
        }
        if (is_dot_entry(entry->d_name)) {
            continue;
        }
        if (auto copied = copy_regular_entry(source_fd, entry->d_name, source / entry->d_name,
                                             target / entry->d_name, copy, after_each_file);
            !copied) {
            return copied;
        }
    }
}

// Our own entry opened without following a link, when others can reach it; nothing otherwise.
UniqueFd open_if_wider(int folder_fd, const char* name, bool folder) {
    struct stat seen {};
    if (!folder &&
        (::fstatat(folder_fd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode))) {
        return UniqueFd();  // a device is never opened
    }
    const int kind = folder ? O_DIRECTORY : O_NONBLOCK;
    UniqueFd fd(::openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | kind));
    struct stat info {};
    // Everything is checked again on the open descriptor, since the entry may have changed after
    // the first look. Mode 0644 & 077 leaves 044, so the file is returned for narrowing; 0600
    // leaves 0 and is passed over, as are entries of another user.
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) == 0 || (!folder && !S_ISREG(info.st_mode))) {
        return UniqueFd();
    }
    return fd;
}

// Files first and the folder last, so a pass cut short is taken up again at the next start. A
// folder already owner-only is not listed: what this program writes into it is 0600 already.
void narrow_folder_and_files(const fs::path& folder) {
    // An absent folder, a link or a folder of another user ends the pass here as well.
    UniqueFd opened = open_if_wider(AT_FDCWD, folder.c_str(), true);
    if (opened.get() < 0) {
        return;
    }
    if (auto listing = list_folder_at(opened.get())) {
        while (const dirent* entry = ::readdir(listing->get())) {
            if (is_dot_entry(entry->d_name)) {
                continue;
            }
            UniqueFd file = open_if_wider(opened.get(), entry->d_name, false);
            if (file.get() >= 0) {
                (void)::fchmod(file.get(), 0600);
            }
        }
    }
    (void)::fchmod(opened.get(), 0700);
}

}  // namespace

// An empty answer means that no shortage was found, not that the room is kept for the caller: the
// probe's blocks are freed when it closes.
std::optional<std::error_code> missing_room(const std::filesystem::path& folder,
                                            std::uint64_t bytes) {
    // O_TMPFILE creates a file without a name, so the probe leaves nothing behind even if the
    // process dies.
    const UniqueFd probe(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (probe.get() < 0) {
        if (means_no_room(errno)) {
            return std::error_code(errno, std::generic_category());
        }
        return room_by_free_count(folder, bytes);
    }
    // Allocating takes real blocks, so limits such as quotas show up, which a free count would not
    // reveal. A request for 0 bytes is refused by fallocate as invalid, and the free count then
    // lets it pass.
    if (::fallocate(probe.get(), 0, 0, static_cast<off_t>(bytes)) == 0) {
        return std::nullopt;
    }
    if (means_no_room(errno)) {
        return std::error_code(errno, std::generic_category());
    }
    return room_by_free_count(folder, bytes);
}

std::expected<void, std::string> copy_regular_tree(const fs::path& source, const fs::path& target,
                                                   RegularCopy& copy, const char* after_each_file) {
    UniqueFd opened(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A source that is a link or no folder is counted as one skipped entry and the call succeeds
    // without making the target; a source that does not exist is an error.
    if (opened.get() < 0 && (errno == ELOOP || errno == ENOTDIR)) {
        ++copy.skipped;
        return {};
    }
    if (opened.get() < 0) {
        return std::unexpected(file_error(source, errno));
    }
    return copy_regular_folder(opened.get(), source, target, copy, after_each_file);
}

void narrow_data_folder_modes() {
    const fs::path app = default_data_dir();
    // Only the mode of the folder itself changes here; the files directly in it are left alone.
    if (UniqueFd folder = open_if_wider(AT_FDCWD, app.c_str(), true); folder.get() >= 0) {
        (void)::fchmod(folder.get(), 0700);
    }
    // This may be a custom location. Its own mode is not touched, only the two subfolders and the
    // files directly in them.
    const fs::path data = resolve_data_dir().path;
    for (const char* name : {"images", "snapshots"}) {
        narrow_folder_and_files(data / name);
    }
}

}  // namespace tekamo
