#pragma once
// Whole-file reads and writes for files that hold user data: a reader never sees half a file, and
// a link or a special file is never followed or read.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tekamo {

// The system's text for an error number.
std::string system_text(int error);

// Writes every byte, going on after an interrupted call; the errno of the failure, or 0.
int write_all(int fd, std::span<const std::uint8_t> bytes);

// Who makes the rename durable: the write itself, or a caller that writes several files into one
// folder and flushes it once (flush_folder).
enum class FolderFlush { now, by_caller };

// The one atomic file writer. A file written in pieces into a temporary sibling (the target's
// extension replaced by "tmp." and the Unix time in nanoseconds), created with `mode` (0600
// unless said otherwise, whatever the umask) and never through a link, and put in place by
// commit(): flushed to the device, renamed over the target, the folder flushed. Pieces start
// going to the device as they come, so the final flush has little left to wait for. Dropped
// without a commit, or after any failure, it leaves no temporary file and no open descriptor
// behind. Every failure answers "写入失败: {}" with the system's text; open, write and finish
// answer the errno instead (never 0), for callers that word the failure themselves.
class AtomicFile {
  public:
    static std::expected<AtomicFile, std::string> create(const std::filesystem::path& target,
                                                         mode_t mode = 0600);
    static std::expected<AtomicFile, int> open(const std::filesystem::path& target,
                                               mode_t mode = 0600);
    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    AtomicFile& operator=(AtomicFile&&) = delete;
    ~AtomicFile();

    std::expected<void, std::string> append(std::span<const std::uint8_t> bytes);
    std::expected<void, std::string> commit(FolderFlush folder = FolderFlush::now);
    std::expected<void, int> write(std::span<const std::uint8_t> bytes);
    std::expected<void, int> finish(FolderFlush folder = FolderFlush::now);

  private:
    AtomicFile(std::filesystem::path target, std::filesystem::path temporary, int fd);
    // Closes and removes the temporary file; answers `error`.
    int abandon(int error);

    std::filesystem::path target_;
    std::filesystem::path temporary_;
    int fd_ = -1;  // -1 once committed or abandoned
    std::uint64_t written_ = 0;
    std::uint64_t sent_ = 0;  // bytes already handed to the device
};

// The whole of `bytes` through an AtomicFile.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> bytes,
                                                   FolderFlush folder = FolderFlush::now);
// The same, answering the errno of the failing step (never 0).
std::expected<void, int> replace_file(const std::filesystem::path& target,
                                      std::span<const std::uint8_t> bytes, mode_t mode = 0600);
// Flushes a folder's entries to the device; a folder that cannot be flushed (some file systems
// refuse) is passed over.
void flush_folder(const std::filesystem::path& folder);
std::filesystem::path atomic_temporary_path(const std::filesystem::path& target,
                                            std::uint64_t unix_nanoseconds);
// Removes the temporaries of `target` (atomic_temporary_path's names, any number) that a killed
// writer left beside it; a link with such a name goes as a link, and a folder stays.
void remove_atomic_temporaries(const std::filesystem::path& target);

// The whole content of a regular file, opened without following a link (a FIFO does not block the
// open). Failures answer the system's text alone; a file above `max_size` bytes is refused.
std::expected<std::vector<std::uint8_t>, std::string> read_regular_file(
    const std::filesystem::path& path, std::size_t max_size);

// At most the first `count` bytes of a regular file, opened as read_regular_file opens it.
std::expected<std::vector<std::uint8_t>, std::string> read_file_head(
    const std::filesystem::path& path, std::size_t count);

// Creates or replaces a regular file 0600 with `bytes`, never through a link. Failures answer the
// system's text alone.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> bytes);

// The names in the folder open at `folder_fd`, "." and ".." left out; empty when it cannot be
// listed. Reads through a descriptor of its own, so `folder_fd` stays as it was.
std::vector<std::string> names_in_open_folder(int folder_fd);

}  // namespace tekamo
