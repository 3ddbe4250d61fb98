#pragma once
// Listing and searching items page by page. Browsing walks the live items in list order (pinned
// first, then the last use or creation, then the id, all descending) with a keyset cursor.
// Searching matches the search corpus (store/items_corpus.h), the searchable text of every live
// item held in memory: all of it along the scan path, and along the index path the items the
// full-text index never holds, while the index decides for the plain ones. Only the page's rows
// are read. Where no corpus can serve (inside a write transaction of the connection's own,
// without the memory for it, or while it is being built without a vault key) the same results
// come from reading the rows.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/app_error.h"
#include "store/app_state.h"
#include "store/items.h"
#include "store/sqlite.h"

namespace tekamo {

// "{pinned}:{list time}:{id}"; the time holds colons, so it is split at the first and last one.
struct ListCursor {
    std::uint8_t pinned = 0;
    std::string time;
    std::int64_t id = 0;
};

std::optional<ListCursor> parse_list_cursor(std::string_view text);
std::string format_list_cursor(const Item& item);

// Quoted prefix terms of the letter and digit runs, all required; `punctuation` is set when the
// text holds something other than letters, digits and white space.
struct MatchExpression {
    std::optional<std::string> expression;
    bool punctuation = false;
};
MatchExpression build_match_expression(std::string_view search_text);

// Stable, by the list order.
void sort_list_items(std::vector<Item>& items);

// The page request as the command reads it; absent values take their defaults.
struct ListRequest {
    std::optional<std::string> query;
    std::optional<std::string> type_filter;
    std::optional<std::string> cursor;
    std::optional<std::uint32_t> limit;
    std::optional<std::uint64_t> generation;
};

// The request with its defaults applied: the search text trimmed and lower-cased, "all" as no
// type filter, an unreadable cursor as none, the limit in 1..200.
struct ListQuery {
    std::string search{};
    std::string type_filter{};
    std::optional<ListCursor> cursor{};
    std::size_t limit = 50;
};
ListQuery normalize_list_request(const ListRequest& request);

enum class ListPath { browse, index, scan };
// The index serves a search only without a vault (rows or key), for texts of two characters or
// more without CJK characters that give a match expression.
ListPath choose_list_path(Connection& connection, const ListQuery& query, bool key_held);

struct ItemPage {
    std::vector<Item> items;
    std::int64_t total = 0;  // browse: live items of the type; search: every result
    std::optional<std::string> cursor;
    std::uint64_t generation = 0;
};
// {"items", "total", "cursor", "generation"}.
nlohmann::ordered_json item_page_to_json(const ItemPage& page);

// One page along the given path (the generation is left 0); a search reads the rows instead of
// the corpus when `use_corpus` is false.
DbResult<ItemPage> query_item_page(Connection& connection, const ListQuery& query, ListPath path,
                                   bool use_corpus = true);

// The longest search text, in characters: far more than anyone types into the search box (whose
// maxlength says the same), and short enough that matching it against every item stays cheap.
inline constexpr std::size_t kMaxSearchChars = 1000;
inline constexpr std::string_view kSearchTooLongMessage = "搜索内容过长，最多 1000 个字符";

// The command body: a search text past kMaxSearchChars refused (INVALID_ARGUMENT), then state
// gate, connection guard, path choice, page.
std::expected<ItemPage, AppError> list_items(AppState& state, const ListRequest& request);

}  // namespace tekamo
