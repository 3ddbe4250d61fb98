#include "common/kill_point.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace tekamo {

namespace {

struct NamedPointReach {
    long count = 0;  // how often the point named by the variable has been reached, this one too
    long wanted = 0;
};

// Nothing unless `variable` names `name` ("name" or "name#N").
NamedPointReach reach_of_named_point(const char* variable, const char* name,
                                     std::atomic<long>& reached) {
    const char* wanted = std::getenv(variable);
    if (wanted == nullptr || *wanted == '\0') {
        return {};
    }
    const char* hash = std::strchr(wanted, '#');
    const size_t name_length = hash ? static_cast<size_t>(hash - wanted) : std::strlen(wanted);
    if (std::strlen(name) != name_length || std::strncmp(name, wanted, name_length) != 0) {
        return {};
    }
    const long nth = hash ? std::strtol(hash + 1, nullptr, 10) : 1;
    return {reached.fetch_add(1) + 1, nth};
}

}  // namespace

void kill_point(const char* name) noexcept {
    static std::atomic<long> kill_reached{0};
    static std::atomic<long> stop_reached{0};
    if (const NamedPointReach kill = reach_of_named_point("TEKAMO_KILL_AT", name, kill_reached);
        kill.count > 0 && kill.count >= kill.wanted) {
        ::kill(::getpid(), SIGKILL);
        ::_exit(137);
    }
    if (const NamedPointReach stop = reach_of_named_point("TEKAMO_STOP_AT", name, stop_reached);
        stop.count > 0 && stop.count == stop.wanted) {
        // To this thread, so it stops here: a signal to the process may be taken by another
        // thread while this one runs on past the point.
        ::raise(SIGSTOP);
    }
}

}  // namespace tekamo
