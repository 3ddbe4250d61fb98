/*
 * Opens, creates, reads and writes files through raw descriptors, with a small buffer on the
 * reading and the writing side. The openers leave a negative descriptor and errno, or give the
 * system's text, while reads and writes hand errno back as a value. The reader keeps its unread
 * bytes between start_ and end_. The writer holds bytes in memory and has no flush on destruction,
 * so its user must call flush() last; neither class closes the descriptor it was given.
 */
#include "backup/stream_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/file_io.h"
#include "common/random.h"

namespace tekamo {

std::string os_error_text(int error) {
    return std::strerror(error);
}

std::string with_cause(std::string_view label, std::string_view cause) {
    return std::string(label) + "：" + std::string(cause);
}

std::string with_cause(std::string_view label, int error) {
    return with_cause(label, os_error_text(error));
}

UniqueFd open_for_reading(const std::filesystem::path& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

UniqueFd create_private_file(const std::filesystem::path& path) {
    return UniqueFd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
}

std::expected<UniqueFd, std::string> open_regular_for_reading(const std::filesystem::path& path,
                                                              LastLink last_link) {
    const int nofollow = last_link == LastLink::refuse ? O_NOFOLLOW : 0;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | nofollow));
    if (fd.get() < 0) {
        return std::unexpected(os_error_text(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return std::unexpected(os_error_text(errno));
    }
    // The check is made on the open descriptor, so the file tested is the one later read, even if
    // the path changes meanwhile.
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(std::string(kNotRegularFile));
    }
    // O_NONBLOCK served the open alone; it is cleared so the caller gets an ordinary descriptor.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return std::unexpected(os_error_text(errno));
    }
    return fd;
}

UniqueFd create_nameless_file(const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    // These three errors lead to the named fallback; any other failure goes back with errno as
    // open left it.
    if (fd.get() >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
        return fd;
    }
    std::array<std::uint8_t, 8> bytes{};
    fill_random(bytes);
    std::string name = ".nameless-";
    for (const std::uint8_t byte : bytes) {
        name += "0123456789abcdef"[byte >> 4];
        name += "0123456789abcdef"[byte & 15];
    }
    const std::filesystem::path path = folder / name;
    // O_EXCL makes a clash with an existing name fail instead of opening that file.
    UniqueFd named(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (named.get() < 0 || ::unlink(path.c_str()) == 0) {
        return named;
    }
    // close() may change errno, so the error from unlink is saved around it.
    const int error = errno;
    ::close(named.release());
    errno = error;
    return UniqueFd();
}

// With 100 bytes buffered and 10000 wanted, the 100 are copied first, then 9900 are read directly;
// if that read brings 5000, the last 4900 go through the 8192-byte buffer.
ReadOutcome BufferedReader::read_exact(std::span<std::uint8_t> out) {
    const std::size_t wanted_total = out.size();
    while (!out.empty()) {
        if (start_ < end_) {
            const std::size_t take = std::min(out.size(), end_ - start_);
            std::memcpy(out.data(), buffer_.data() + start_, take);
            start_ += take;
            out = out.subspan(take);
            continue;
        }
        // Large reads bypass the buffer.
        const bool direct = out.size() >= buffer_.size();
        std::uint8_t* target = direct ? out.data() : buffer_.data();
        const std::size_t wanted = direct ? out.size() : buffer_.size();
        const ssize_t got = ::read(fd_, target, wanted);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {ReadStatus::failed, errno, wanted_total - out.size()};
        }
        if (got == 0) {
            return {ReadStatus::end_of_file, 0, wanted_total - out.size()};
        }
        if (direct) {
            out = out.subspan(static_cast<std::size_t>(got));
        } else {
            start_ = 0;
            end_ = static_cast<std::size_t>(got);
        }
    }
    return {ReadStatus::ok, 0, wanted_total};
}

int BufferedReader::seek(std::uint64_t offset) {
    // The buffered bytes belong to the old position and must not be served after the move.
    start_ = end_ = 0;
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        return errno;
    }
    return 0;
}

int BufferedWriter::write(std::span<const std::uint8_t> bytes) {
    // With 8000 bytes held, 300 more would pass 8192, so the 8000 are written first and the 300
    // buffered.
    if (buffer_.size() + bytes.size() > kBufferSize) {
        if (const int error = flush(); error != 0) {
            return error;
        }
        if (bytes.size() >= kBufferSize) {
            return write_all(fd_, bytes);
        }
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return 0;
}

int BufferedWriter::flush() {
    // The buffer is emptied even on failure, so a second flush does not retry those bytes.
    const int error = write_all(fd_, buffer_);
    buffer_.clear();
    return error;
}

}  // namespace tekamo
