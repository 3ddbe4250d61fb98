#pragma once
// The lower-cased search texts of the live items that the full-text index never holds (secret
// or of a sensitive type), kept per connection while no vault exists, so that a search matches
// them without reading and lower-casing every such row again. The copy is dropped when the
// connection closes and rebuilt when a write has touched any such item (a version kept by
// triggers, so writes by other connections count too).
#include <cstdint>
#include <functional>
#include <string_view>

#include "store/sqlite.h"

namespace tekamo {

// Calls `each` with the pinned flag (0 or 1), the list time and the id of every live unindexed
// item of the type filter ("" for all) whose lower-cased fields contain `needle`, in no order.
// Only for a database without a vault and with no vault key held.
using UnindexedMatch = std::function<void(int pinned, std::string_view time, std::int64_t id)>;
DbResult<> match_unindexed_cached(Connection& connection, std::string_view type_filter,
                                  std::string_view needle, const UnindexedMatch& each);

// Wipes and drops the copy of this connection (when a vault appears or a key is held).
void drop_unindexed_cache(Connection& connection);

}  // namespace tekamo
