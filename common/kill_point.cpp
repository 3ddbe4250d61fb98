#include "common/kill_point.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace tekamo {

void kill_point(const char* name) noexcept {
    const char* wanted = std::getenv("TEKAMO_KILL_AT");
    if (wanted == nullptr || *wanted == '\0')
        return;
    const char* hash = std::strchr(wanted, '#');
    const size_t name_length = hash ? static_cast<size_t>(hash - wanted) : std::strlen(wanted);
    if (std::strlen(name) != name_length || std::strncmp(name, wanted, name_length) != 0)
        return;
    const long nth = hash ? std::strtol(hash + 1, nullptr, 10) : 1;
    static std::atomic<long> reached{0};
    if (reached.fetch_add(1) + 1 < nth)
        return;
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);
}

}  // namespace tekamo
