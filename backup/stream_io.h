#pragma once
// Buffered reads and writes over a file descriptor for the archive and payload streams: reads
// tell a clean end of file from a failure, so a reader can say where a file was cut off.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"

namespace tekamo {

// The system's text for an errno value.
std::string os_error_text(int error);
// "label：cause", the shape of the backup files' failure messages.
std::string with_cause(std::string_view label, std::string_view cause);
std::string with_cause(std::string_view label, int error);

// Opens an existing file for reading (links followed, as any file the user names); -1 and errno.
UniqueFd open_for_reading(const std::filesystem::path& path);
// Creates or truncates a regular file 0600 without following a link at the last component.
UniqueFd create_private_file(const std::filesystem::path& path);

// The cause given when a path names a pipe, a device or a folder where a file is wanted.
inline constexpr std::string_view kNotRegularFile = "不是普通文件";
enum class LastLink { follow, refuse };
// Opens a regular file for reading without ever waiting on the open (a pipe with no writer would
// block it forever); anything but a regular file is refused with kNotRegularFile, other failures
// with the system's text.
std::expected<UniqueFd, std::string> open_regular_for_reading(const std::filesystem::path& path,
                                                              LastLink last_link);
// A read-write file 0600 in `folder` that has no name, so no copy is left when the process dies
// (O_TMPFILE; where the file system has none, a file unlinked right after it is made); -1 and
// errno.
UniqueFd create_nameless_file(const std::filesystem::path& folder);

enum class ReadStatus { ok, end_of_file, failed };

struct ReadOutcome {
    ReadStatus status = ReadStatus::ok;
    int error = 0;          // errno when failed
    std::size_t count = 0;  // bytes delivered before the end or the failure
};

class BufferedReader {
  public:
    static constexpr std::size_t kBufferSize = 8 * 1024;

    explicit BufferedReader(int fd) : fd_(fd), buffer_(kBufferSize) {}

    // Exactly `out.size()` bytes, or end_of_file when the file ends first, or failed; `count`
    // says how many arrived.
    ReadOutcome read_exact(std::span<std::uint8_t> out);
    // Moves to an absolute offset, dropping what was buffered; errno or 0.
    int seek(std::uint64_t offset);

  private:
    int fd_;
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

class BufferedWriter {
  public:
    static constexpr std::size_t kBufferSize = 8 * 1024;

    explicit BufferedWriter(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }

    // errno or 0.
    int write(std::span<const std::uint8_t> bytes);
    int flush();

  private:
    int fd_;
    std::vector<std::uint8_t> buffer_;
};

// Little-endian integers as the archive and payload formats store them.
template <class T>
void put_le(std::vector<std::uint8_t>& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

template <class T>
T get_le(std::span<const std::uint8_t> bytes) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<T>(static_cast<T>(bytes[i]) << (8 * i));
    }
    return value;
}

}  // namespace tekamo
