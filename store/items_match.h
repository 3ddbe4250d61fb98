#pragma once
// Matching items against a search text as the item list does: the lower-cased title, content,
// compact meta JSON, tags or note contain the search text as written.
#include <array>
#include <string>
#include <string_view>

#include "common/unicode.h"
#include "store/items.h"
#include "store/sqlite.h"

namespace tekamo {

// `search_text` is already lower-cased.
bool item_matches_query(const Item& item, std::string_view search_text);

// Whether a stored meta text is exactly what parsing and compact writing would give back, so
// the search can match it as stored. `current_api_shape`: an object with "schema" 2 and an
// array under "groups".
struct CompactJsonCheck {
    bool canonical = false;
    bool current_api_shape = false;
};
CompactJsonCheck check_compact_json(std::string_view text);

// Opens the five sealed fields of a row (selected with kItemColumns first) and matches them as
// item_matches_query matches the item that row_to_item builds, without building it: plain
// fields are matched as stored and compact meta JSON is not parsed.
class RowMatcher {
  public:
    explicit RowMatcher(std::string search) : finder_(std::move(search)) {}

    DbResult<bool> matches(const Statement& row);

  private:
    DbResult<bool> full_item_matches(const Statement& row);

    LowercaseFinder finder_;
    std::array<std::string_view, 5> fields_;
    std::array<std::string, 5> storage_;
    std::string dumped_;
};

}  // namespace tekamo
