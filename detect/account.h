#pragma once
// Account parsing: user name, password, two-factor key, service and the rest.
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace tekamo {

nlohmann::json parse_account(std::string_view text);

// Iterates the pieces of a text split at one character, each trimmed, empty ones skipped.
struct TrimmedPieces {
    std::string_view rest;
    char32_t separator;
    bool done = false;
};
std::optional<std::string_view> next_trimmed_piece(TrimmedPieces& pieces);

}  // namespace tekamo
