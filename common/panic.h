#pragma once
#include <string_view>

namespace tekamo {

// Ends the process after reporting an internal error; never returns.
[[noreturn]] void panic(std::string_view message);

}  // namespace tekamo
