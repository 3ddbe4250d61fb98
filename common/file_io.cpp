/*
 * Reads and writes whole files through POSIX descriptors. Atomic writes fill a temporary file
 * beside the target, flush it and rename it into place; write_file_atomic and replace_file are
 * both built on AtomicFile and differ in how they report errors. The readers check the opened
 * descriptor rather than the path, so the file examined is the file read. Interrupted reads and
 * writes are resumed, and errno is saved before any clean-up call can change it.
 */
#include "common/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/unique_fd.h"

namespace tekamo {

namespace {

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t unix_nanoseconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

std::string write_failure(int error) {
    return "写入失败: " + system_text(error);
}

// Dirty pages of a large file are handed to the device once this much has gathered.
constexpr std::uint64_t kWriteBehind = std::uint64_t{1} << 20;

// A regular file opened for reading without following a link (a FIFO does not block the open),
// with what fstat says of it.
std::expected<UniqueFd, std::string> open_regular_file(const std::filesystem::path& path,
                                                       struct stat& info) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        return std::unexpected(system_text(errno));
    }
    if (::fstat(fd.get(), &info) != 0) {
        return std::unexpected(system_text(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected("not a regular file");
    }
    return fd;
}

}  // namespace

std::string system_text(int error) {
    return std::strerror(error);
}

// A write may accept only part of the bytes, so the span is cut from the front until nothing
// remains. An empty span returns 0 without a system call.
int write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return 0;
}

void flush_folder(const std::filesystem::path& folder) {
    // A target given as a bare file name has an empty parent path, which stands for the current
    // folder.
    UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) {
        (void)::fsync(fd.get());
    }
}

std::filesystem::path atomic_temporary_path(const std::filesystem::path& target,
                                            std::uint64_t unix_nanoseconds) {
    // "vault.json" with time 5 becomes "vault.tmp.5". Staying in the target's folder matters,
    // because rename cannot cross file systems.
    std::filesystem::path temporary = target;
    temporary.replace_extension("tmp." + std::to_string(unix_nanoseconds));
    return temporary;
}

void remove_atomic_temporaries(const std::filesystem::path& target) {
    // Building the name for time 0 and cutting off that one digit gives the shared start, such as
    // "vault.tmp.". `head` is a view into `prefix`, which has to outlive it.
    const std::string prefix = atomic_temporary_path(target, 0).filename().string();
    const std::string_view head = std::string_view(prefix).substr(0, prefix.size() - 1);
    const std::filesystem::path folder = target.parent_path();
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // A name with another start yields an empty view and is skipped. "vault.tmp.12x" is also
        // kept, since what follows the start must be digits alone.
        const std::string_view digits =
            std::string_view(name).substr(name.starts_with(head) ? head.size() : name.size());
        if (!digits.empty() &&
            std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
            (void)::unlink(it->path().c_str());  // unlink never follows a link
        }
    }
}

std::expected<AtomicFile, std::string> AtomicFile::create(const std::filesystem::path& target,
                                                          mode_t mode) {
    // create, append and commit only put the error into words; the work is done in open, write and
    // finish.
    auto file = open(target, mode);
    if (!file) {
        return std::unexpected(write_failure(file.error()));
    }
    return std::move(*file);
}

std::expected<AtomicFile, int> AtomicFile::open(const std::filesystem::path& target, mode_t mode) {
    std::filesystem::path temporary = atomic_temporary_path(target, unix_nanoseconds_now());
    // O_EXCL: a name already taken is someone else's, and is left alone.
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::unexpected(errno);
    }
    // From here the object owns the descriptor and the temporary file, so the failure path below
    // can leave both to abandon().
    AtomicFile file(target, std::move(temporary), fd);
    // The mode asked for, not narrowed by the umask (a desktop entry is for others to read).
    if (mode != 0600 && ::fchmod(fd, mode) != 0) {
        return std::unexpected(file.abandon(errno));
    }
    return file;
}

AtomicFile::AtomicFile(std::filesystem::path target, std::filesystem::path temporary, int fd)
    : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd) {}

// The source is left with descriptor -1, so its destructor neither closes the file nor unlinks the
// temporary that now belongs to the new object.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)),
      written_(other.written_),
      sent_(other.sent_) {}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) {
        (void)abandon(0);
    }
}

// Callers pass errno as the argument, so it is read before close and unlink can overwrite it.
// Setting fd_ to -1 stops the destructor from cleaning up a second time.
int AtomicFile::abandon(int error) {
    ::close(std::exchange(fd_, -1));
    ::unlink(temporary_.c_str());
    return error;
}

std::expected<void, std::string> AtomicFile::append(std::span<const std::uint8_t> bytes) {
    if (auto written = write(bytes); !written) {
        return std::unexpected(write_failure(written.error()));
    }
    return {};
}

std::expected<void, std::string> AtomicFile::commit(FolderFlush folder) {
    if (auto finished = finish(folder); !finished) {
        return std::unexpected(write_failure(finished.error()));
    }
    return {};
}

std::expected<void, int> AtomicFile::write(std::span<const std::uint8_t> bytes) {
    // An earlier failure or a finished commit has already given up the descriptor, so any further
    // write answers EBADF.
    if (fd_ < 0) {
        return std::unexpected(EBADF);
    }
    if (const int failed = write_all(fd_, bytes); failed != 0) {
        return std::unexpected(abandon(failed));
    }
    // With pieces of 600 KB, the first stays below the 1 MiB threshold; the second brings the
    // total to 1,228,800 bytes, and the whole range is handed over at once.
    written_ += bytes.size();
    if (written_ - sent_ >= kWriteBehind) {
        // Only a hint: the final fsync is what counts.
        (void)::sync_file_range(fd_, static_cast<off_t>(sent_),
                                static_cast<off_t>(written_ - sent_), SYNC_FILE_RANGE_WRITE);
        sent_ = written_;
    }
    return {};
}

std::expected<void, int> AtomicFile::finish(FolderFlush folder) {
    if (fd_ < 0) {
        return std::unexpected(EBADF);
    }
    // The content is flushed before the rename. In the other order, a power loss could leave the
    // target's name on data that never reached the device.
    if (::fsync(fd_) != 0) {
        return std::unexpected(abandon(errno));
    }
    // The descriptor is given up even when close reports an error, as closing it again could hit
    // an unrelated file that has since received the same number. Only the temporary is left to
    // remove.
    if (::close(std::exchange(fd_, -1)) != 0) {
        const int error = errno;
        ::unlink(temporary_.c_str());
        return std::unexpected(error);
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary_.c_str());
        return std::unexpected(error);
    }
    // The rename is durable once the folder's entry is on the device.
    if (folder == FolderFlush::now) {
        flush_folder(target_.parent_path());
    }
    return {};
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> bytes,
                                                   FolderFlush folder) {
    auto file = AtomicFile::create(target);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    // A failed append has already removed the temporary file, so returning is enough.
    if (auto appended = file->append(bytes); !appended) {
        return appended;
    }
    return file->commit(folder);
}

std::expected<void, int> replace_file(const std::filesystem::path& target,
                                      std::span<const std::uint8_t> bytes, mode_t mode) {
    auto file = AtomicFile::open(target, mode);
    if (!file) {
        return std::unexpected(file.error());
    }
    if (auto written = file->write(bytes); !written) {
        return written;
    }
    return file->finish();
}

std::expected<std::vector<std::uint8_t>, std::string> read_regular_file(
    const std::filesystem::path& path, std::size_t max_size) {
    struct stat info {};
    auto opened = open_regular_file(path, info);
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    const UniqueFd fd = std::move(*opened);
    if (static_cast<std::uint64_t>(info.st_size) > max_size) {
        return std::unexpected("file too large");
    }
    // One byte of room beyond the size seen, so the end shows without growing the buffer.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size) + 1);
    // For a 10-byte file the buffer holds 11: the first read normally fills 10, and the next has
    // room for one byte and returns 0, which marks the end.
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            // The file grew since fstat: keep reading, within the cap.
            if (bytes.size() > max_size) {
                return std::unexpected("file too large");
            }
            // The buffer may grow to one byte above the cap, so that a file over the limit shows
            // itself: with a cap of 100, filling all 101 bytes leads to the refusal above.
            bytes.resize(std::min(max_size + 1, bytes.size() + 65536));
        }
        const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(system_text(errno));
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    if (filled > max_size) {
        return std::unexpected("file too large");
    }
    bytes.resize(filled);
    return bytes;
}

std::expected<std::vector<std::uint8_t>, std::string> read_file_head(
    const std::filesystem::path& path, std::size_t count) {
    struct stat info {};
    auto opened = open_regular_file(path, info);
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    const UniqueFd fd = std::move(*opened);
    // The buffer takes its full size at once, whatever the file's length, and is cut to the bytes
    // really read at the end; a shorter file is not an error.
    std::vector<std::uint8_t> bytes(count);
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t got = ::read(fd.get(), bytes.data() + filled, count - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::unexpected(system_text(errno));
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

// Writes in place rather than through a temporary: O_TRUNC empties an existing file at the open,
// and nothing is flushed to the device here.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> bytes) {
    UniqueFd fd(::open(path.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        return std::unexpected(system_text(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return std::unexpected(system_text(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected("not a regular file");
    }
    // A file left by an earlier run keeps its mode through O_CREAT: narrow it again.
    if (::fchmod(fd.get(), 0600) != 0) {
        return std::unexpected(system_text(errno));
    }
    // The bytes go in only after the mode has been narrowed, so they are never written while an
    // older, wider mode still applies.
    if (const int failed = write_all(fd.get(), bytes); failed != 0) {
        return std::unexpected(system_text(failed));
    }
    // release() hands the descriptor over so that UniqueFd does not close it again. The result is
    // checked because some file systems report a failed write only at close.
    if (::close(fd.release()) != 0) {
        return std::unexpected(system_text(errno));
    }
    return {};
}

std::vector<std::string> names_in_open_folder(int folder_fd) {
    std::vector<std::string> names;
    // closedir also closes the descriptor beneath the listing, so the listing is given a duplicate
    // and the caller's stays open.
    const int listing_fd = ::dup(folder_fd);
    if (listing_fd < 0) {
        return names;
    }
    DIR* listing = ::fdopendir(listing_fd);
    // fdopendir takes over the descriptor only when it succeeds; after a failure the duplicate
    // must be closed by hand.
    if (listing == nullptr) {
        ::close(listing_fd);
        return names;
    }
    // The copy shares the original's position, which an earlier listing may have moved.
    ::rewinddir(listing);
    // An entry may be overwritten by the next readdir, so each name is copied into the vector
    // before going on.
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(listing);
    return names;
}

}  // namespace tekamo
