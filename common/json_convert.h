#pragma once
#include <nlohmann/json.hpp>

namespace tekamo {

// A sorted-map JSON value as an ordered one, keeping the (byte) order of its keys. Moves the
// strings and children out of `value`; the library's own conversion copies every subtree.
nlohmann::ordered_json to_ordered_json(nlohmann::json&& value);

}  // namespace tekamo
