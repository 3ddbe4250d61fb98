#pragma once
// Keeps GTK from the X input method when no XIM server would answer it. Runs before gtk_init,
// which reads the choice once.
#include <optional>
#include <string>

namespace tekamo {

// Sets GTK_IM_MODULE to the simple context when GTK would otherwise use XIM without a server;
// answers the reason, which the caller prints, or nothing when GTK's choice stays.
std::optional<std::string> avoid_absent_xim_server();

}  // namespace tekamo
