/*
 * Fills buffers from getrandom in a loop, with one entry point that returns the error number and
 * one that turns it into a panic.
 */
#include "common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/panic.h"

namespace tekamo {

// An empty span succeeds without a system call. After an error the buffer may be partly filled, so
// its contents must not be used.
std::expected<void, int> try_fill_random(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    // A call may deliver fewer bytes than asked (large requests, signals), so keep going.
    while (filled < out.size()) {
        const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            // An interrupted call delivered nothing, so the same remaining range is asked for
            // again.
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(errno);
        }
        // Without this, a call that makes no progress would repeat forever.
        if (got == 0) {
            return std::unexpected(EIO);
        }
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

void fill_random(std::span<std::uint8_t> out) {
    const std::expected<void, int> result = try_fill_random(out);
    if (!result) {
        panic(std::string("system random generator failed: ") + std::strerror(result.error()));
    }
}

}  // namespace tekamo
