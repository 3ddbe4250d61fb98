#include "common/panic.h"

#include <cstdio>
#include <cstdlib>

namespace tekamo {

void panic(std::string_view message) {
    std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace tekamo
