#include "store/items_list.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <variant>

#include "common/text.h"
#include "common/unicode.h"
#include "store/db.h"
#include "store/items_corpus.h"
#include "store/items_match.h"

namespace tekamo {

namespace {

using nlohmann::json;

constexpr std::size_t kDefaultLimit = 50;
constexpr std::size_t kMaxLimit = 200;
constexpr std::string_view kListTime = "COALESCE(last_used_at, created_at)";
constexpr std::string_view kListOrder =
    " ORDER BY pinned DESC, COALESCE(last_used_at, created_at) DESC, id DESC";
constexpr std::string_view kSensitiveTypes = "('api','wallet','card','account')";
// A row looked up by id costs about this many index entries walked in order.
constexpr std::size_t kLookupCostInWalkedEntries = 16;
// Beyond this id a set of matched ids is searched instead of kept as a bitmap.
constexpr std::int64_t kBitmapIdLimit = std::int64_t{1} << 25;

// ---- Keys of the list order ----

// Where a row stands in the list order (pinned as 0 or 1, as a page compares it).
struct ListKey {
    int pinned = 0;
    std::string time;
    std::int64_t id = 0;
};

ListKey key_of(const Item& item) {
    return {item.pinned ? 1 : 0, item.list_time(), item.id};
}

// True when `a` comes before `b`.
bool precedes(const ListKey& a, const ListKey& b) {
    if (a.pinned != b.pinned) {
        return a.pinned > b.pinned;
    }
    if (a.time != b.time) {
        return a.time > b.time;
    }
    return a.id > b.id;
}

bool after_cursor(int pinned, std::string_view time, std::int64_t id,
                  const std::optional<ListCursor>& cursor) {
    if (!cursor) {
        return true;
    }
    if (pinned != cursor->pinned) {
        return pinned < cursor->pinned;
    }
    if (time != cursor->time) {
        return time < cursor->time;
    }
    return id < cursor->id;
}

// ---- Statements over the live items, cut at the cursor ----

using SqlValue = std::variant<std::int64_t, std::string_view>;

// A piece of the list order: a condition on (pinned, list time, id) that an index range serves,
// with the order that is left once the condition fixes some keys. A condition on both columns
// in one OR (or a row value over the expression) makes SQLite scan, and an ORDER BY naming a
// key fixed by equality with the expression makes it sort.
struct Stage {
    std::string condition;
    std::vector<SqlValue> params;
    std::string_view order = kListOrder;
};

std::string list_time_is(std::string_view comparison) {
    return std::string(kListTime) + " " + std::string(comparison) + " ?";
}

// The rows after the cursor, in list order, as consecutive ranges.
std::vector<Stage> stages_after(const std::optional<ListCursor>& cursor) {
    if (!cursor) {
        return {Stage{}};
    }
    const std::int64_t pinned = cursor->pinned;
    const std::string_view time = cursor->time;
    return {
        {"pinned = ? AND " + list_time_is("=") + " AND id < ?",
         {pinned, time, cursor->id},
         " ORDER BY id DESC"},
        {"pinned = ? AND " + list_time_is("<"), {pinned, time}},
        {"pinned < ?", {pinned}},
    };
}

struct LiveSelect {
    std::string_view columns;  // what to select
    std::string_view filter;   // more conditions, "" for none
    const std::string& type_filter;
};

DbResult<Statement> prepare_live(Connection& connection, const LiveSelect& select,
                                 const Stage& stage, std::optional<std::int64_t> limit) {
    // Without statistics SQLite picks the older index on deleted_at and sorts every live row;
    // the list order is always the better plan here, so it is named.
    std::string sql =
        "SELECT " + std::string(select.columns) + " FROM items INDEXED BY " +
        (select.type_filter.empty() ? "idx_items_live_order" : "idx_items_live_type_order") +
        " WHERE deleted_at IS NULL";
    std::vector<SqlValue> params;
    if (!select.type_filter.empty()) {
        sql += " AND type = ?";
        params.emplace_back(std::string_view(select.type_filter));
    }
    if (!select.filter.empty()) {
        sql += " AND " + std::string(select.filter);
    }
    if (!stage.condition.empty()) {
        sql += " AND " + stage.condition;
        params.insert(params.end(), stage.params.begin(), stage.params.end());
    }
    sql += stage.order;
    if (limit) {
        sql += " LIMIT ?";
        params.emplace_back(*limit);
    }
    auto statement = connection.prepare(sql);
    if (!statement) {
        return statement;
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        const int index = static_cast<int>(i) + 1;
        auto bound = std::holds_alternative<std::int64_t>(params[i])
                         ? statement->bind_int64(index, std::get<std::int64_t>(params[i]))
                         : statement->bind_text(index, std::get<std::string_view>(params[i]));
        if (!bound) {
            return std::unexpected(std::move(bound.error()));
        }
    }
    return statement;
}

// Calls `visit` on each row until it answers false; its errors end the walk.
DbResult<> for_each_row(Statement& statement,
                        const std::function<DbResult<bool>(const Statement&)>& visit) {
    for (;;) {
        auto has_row = statement.step();
        if (!has_row) {
            return std::unexpected(std::move(has_row.error()));
        }
        if (!*has_row) {
            return {};
        }
        auto go_on = visit(statement);
        if (!go_on) {
            return std::unexpected(std::move(go_on.error()));
        }
        if (!*go_on) {
            return {};
        }
    }
}

std::string item_columns_with_time() {
    return std::string(kItemColumns) + ", " + std::string(kListTime);
}

// ---- A page out of ordered keys ----

// Collects, in list order, the first limit + 1 results after the cursor; counts every result.
struct PageKeys {
    std::int64_t total = 0;
    std::vector<ListKey> keys;
};

// Keeps the first limit + 1 results after the cursor of rows offered in any order (a heap whose
// top is the one that comes last), and counts every result.
class PageCollector {
  public:
    PageCollector(const std::optional<ListCursor>& cursor, std::size_t limit)
        : cursor_(cursor), keep_(limit + 1) {}

    void offer(int pinned, std::string_view time, std::int64_t id) {
        ++page_.total;
        if (!after_cursor(pinned, time, id, cursor_)) {
            return;
        }
        if (page_.keys.size() == keep_) {
            const ListKey& last = page_.keys.front();
            if (!precedes(ListKey{pinned, std::string(time), id}, last)) {
                return;
            }
            std::ranges::pop_heap(page_.keys, precedes);
            page_.keys.pop_back();
        }
        page_.keys.push_back({pinned, std::string(time), id});
        std::ranges::push_heap(page_.keys, precedes);
    }

    PageKeys finish() && {
        std::ranges::sort_heap(page_.keys, precedes);
        return std::move(page_);
    }

  private:
    const std::optional<ListCursor>& cursor_;
    std::size_t keep_;
    PageKeys page_;
};

// Matches rows read in storage order (each page of the file read once) and collects the page.
DbResult<PageKeys> match_rows(Connection& connection, const std::string& sql,
                              const std::string& type_filter, const ListQuery& query) {
    auto statement = connection.prepare(sql);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    if (!type_filter.empty()) {
        if (auto bound = statement->bind_text(1, type_filter); !bound) {
            return std::unexpected(std::move(bound.error()));
        }
    }
    RowMatcher matcher(query.search);
    PageCollector collector(query.cursor, query.limit);
    auto read = for_each_row(*statement, [&](const Statement& row) -> DbResult<bool> {
        auto matched = matcher.matches(row);
        if (!matched) {
            return std::unexpected(std::move(matched.error()));
        }
        if (*matched) {
            collector.offer(row.column_int64(6) != 0 ? 1 : 0, row.column_text(14).value_or(""),
                            row.column_int64(0));
        }
        return true;
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return std::move(collector).finish();
}

// The first limit + 1 of two ordered key lists together.
std::vector<ListKey> merge_keys(std::vector<ListKey> a, std::vector<ListKey> b,
                                std::size_t wanted) {
    std::vector<ListKey> merged;
    merged.reserve(std::min(wanted, a.size() + b.size()));
    std::merge(std::make_move_iterator(a.begin()), std::make_move_iterator(a.end()),
               std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()),
               std::back_inserter(merged), precedes);
    if (merged.size() > wanted) {
        merged.resize(wanted);
    }
    return merged;
}

DbResult<ItemPage> page_from_keys(Connection& connection, std::vector<ListKey> keys,
                                  std::int64_t total, std::size_t limit) {
    ItemPage page;
    page.total = total;
    const bool more = keys.size() > limit;
    if (more) {
        keys.resize(limit);
    }
    page.items.reserve(keys.size());
    auto by_id = prepare_item_by_id(connection);
    if (!by_id) {
        return std::unexpected(std::move(by_id.error()));
    }
    for (const ListKey& key : keys) {
        auto item = fetch_item(*by_id, key.id);
        if (!item) {
            return std::unexpected(std::move(item.error()));
        }
        page.items.push_back(std::move(*item));
    }
    if (more && !page.items.empty()) {
        page.cursor = format_list_cursor(page.items.back());
    }
    return page;
}

// ---- Browse ----

DbResult<std::int64_t> live_count(Connection& connection, const std::string& type_filter) {
    if (type_filter.empty()) {
        return count_active_items(connection);
    }
    auto statement = connection.prepare(
        "SELECT COALESCE((SELECT live FROM item_live_counts WHERE type = ?1), 0)");
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    if (auto bound = statement->bind_text(1, type_filter); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    auto has_row = statement->step();
    if (!has_row) {
        return std::unexpected(std::move(has_row.error()));
    }
    return *has_row ? statement->column_int64(0) : 0;
}

DbResult<ItemPage> browse(Connection& connection, const ListQuery& query) {
    auto total = live_count(connection, query.type_filter);
    if (!total) {
        return std::unexpected(std::move(total.error()));
    }
    ItemPage page;
    page.total = *total;
    const std::size_t wanted = query.limit + 1;
    const std::string columns(kItemColumns);
    const LiveSelect select{columns, "", query.type_filter};
    for (const Stage& stage : stages_after(query.cursor)) {
        if (page.items.size() >= wanted) {
            break;
        }
        auto statement = prepare_live(connection, select, stage,
                                      static_cast<std::int64_t>(wanted - page.items.size()));
        if (!statement) {
            return std::unexpected(std::move(statement.error()));
        }
        auto read = for_each_row(*statement, [&](const Statement& row) -> DbResult<bool> {
            auto item = row_to_item(row);
            if (!item) {
                return std::unexpected(std::move(item.error()));
            }
            page.items.push_back(std::move(*item));
            return true;
        });
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
    }
    if (page.items.size() > query.limit) {
        page.items.resize(query.limit);
        page.cursor = format_list_cursor(page.items.back());
    }
    return page;
}

// ---- Search through the index ----

// The ids the full-text index matched, ascending.
class IdSet {
  public:
    explicit IdSet(std::vector<std::int64_t> ids) : ids_(std::move(ids)) {
        // The index answers in rowid order already.
        if (!std::ranges::is_sorted(ids_)) {
            std::ranges::sort(ids_);
        }
        if (!ids_.empty() && ids_.front() >= 0 && ids_.back() < kBitmapIdLimit) {
            bits_.assign(static_cast<std::size_t>(ids_.back()) + 1, false);
            for (const std::int64_t id : ids_) {
                bits_[static_cast<std::size_t>(id)] = true;
            }
        }
    }
    bool contains(std::int64_t id) const {
        if (!bits_.empty()) {
            return id >= 0 && static_cast<std::size_t>(id) < bits_.size() &&
                   bits_[static_cast<std::size_t>(id)];
        }
        return std::ranges::binary_search(ids_, id);
    }
    const std::vector<std::int64_t>& ids() const { return ids_; }

  private:
    std::vector<std::int64_t> ids_;
    std::vector<bool> bits_;
};

DbResult<std::vector<std::int64_t>> index_matches(Connection& connection,
                                                  const std::string& expression) {
    auto statement = connection.prepare("SELECT rowid FROM items_fts WHERE items_fts MATCH ?1");
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    if (auto bound = statement->bind_text(1, expression); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    std::vector<std::int64_t> ids;
    auto read = for_each_row(*statement, [&](const Statement& row) -> DbResult<bool> {
        ids.push_back(row.column_int64(0));
        return true;
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return ids;
}

// Where a live row stands in the list order, read by id.
DbResult<std::optional<ListKey>> key_by_id(Statement& lookup, std::int64_t id) {
    lookup.reset();
    if (auto bound = lookup.bind_int64(1, id); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    auto has_row = lookup.step();
    if (!has_row) {
        return std::unexpected(std::move(has_row.error()));
    }
    if (!*has_row) {
        return std::nullopt;
    }
    return ListKey{lookup.column_int64(0) != 0, std::string(lookup.column_text(1).value_or("")),
                   id};
}

// The rows the index holds for a search: live, plain, not sensitive, of the type filter.
constexpr std::string_view kIndexedFilter =
    "secret = 0 AND type NOT IN ('api','wallet','card','account')";

class IndexCandidates {
  public:
    IndexCandidates(Connection& connection, const ListQuery& query, bool punctuation)
        : connection_(connection), query_(query), punctuation_(punctuation) {}

    // Few matches are looked up one by one; many are found by walking the live rows in order.
    DbResult<PageKeys> collect(const IdSet& matched) {
        auto live = live_count(connection_, query_.type_filter);
        if (!live) {
            return std::unexpected(std::move(live.error()));
        }
        if (matched.ids().empty()) {
            return PageKeys{};
        }
        if (matched.ids().size() * kLookupCostInWalkedEntries <
            static_cast<std::size_t>(std::max<std::int64_t>(*live, 0))) {
            return look_up(matched);
        }
        return walk(matched);
    }

  private:
    DbResult<bool> passes_text_check(std::int64_t id) {
        if (!punctuation_) {
            return true;
        }
        if (!row_lookup_) {
            auto prepared = connection_.prepare("SELECT " + std::string(kItemColumns) +
                                                " FROM items WHERE id = ?1");
            if (!prepared) {
                return std::unexpected(std::move(prepared.error()));
            }
            row_lookup_.emplace(std::move(*prepared));
            matcher_.emplace(query_.search);
        }
        row_lookup_->reset();
        if (auto bound = row_lookup_->bind_int64(1, id); !bound) {
            return std::unexpected(std::move(bound.error()));
        }
        auto has_row = row_lookup_->step();
        if (!has_row) {
            return std::unexpected(std::move(has_row.error()));
        }
        if (!*has_row) {
            return false;
        }
        return matcher_->matches(*row_lookup_);
    }

    DbResult<Statement> prepare_key_lookup(bool with_filters) {
        std::string sql = "SELECT pinned, " + std::string(kListTime) + " FROM items WHERE id = ?1";
        if (with_filters) {
            sql += " AND deleted_at IS NULL AND " + std::string(kIndexedFilter);
            if (!query_.type_filter.empty()) {
                sql += " AND type = ?2";
            }
        }
        auto statement = connection_.prepare(sql);
        if (statement && with_filters && !query_.type_filter.empty()) {
            if (auto bound = statement->bind_text(2, query_.type_filter); !bound) {
                return std::unexpected(std::move(bound.error()));
            }
        }
        return statement;
    }

    DbResult<PageKeys> look_up(const IdSet& matched) {
        auto lookup = prepare_key_lookup(true);
        if (!lookup) {
            return std::unexpected(std::move(lookup.error()));
        }
        std::vector<ListKey> keys;
        for (const std::int64_t id : matched.ids()) {
            auto key = key_by_id(*lookup, id);
            if (!key) {
                return std::unexpected(std::move(key.error()));
            }
            if (!*key) {
                continue;
            }
            auto passes = passes_text_check(id);
            if (!passes) {
                return std::unexpected(std::move(passes.error()));
            }
            if (*passes) {
                keys.push_back(std::move(**key));
            }
        }
        std::ranges::sort(keys, precedes);
        PageKeys page;
        page.total = static_cast<std::int64_t>(keys.size());
        for (ListKey& key : keys) {
            if (page.keys.size() > query_.limit) {
                break;
            }
            if (after_cursor(key.pinned, key.time, key.id, query_.cursor)) {
                page.keys.push_back(std::move(key));
            }
        }
        return page;
    }

    // Counts the matched rows off the index alone (no list time needed, so no table row).
    DbResult<std::int64_t> count_walk(const IdSet& matched) {
        std::string sql = "SELECT id FROM items INDEXED BY ";
        sql += query_.type_filter.empty() ? "idx_items_live_order" : "idx_items_live_type_order";
        sql += " WHERE deleted_at IS NULL AND " + std::string(kIndexedFilter);
        if (!query_.type_filter.empty()) {
            sql += " AND type = ?1";
        }
        auto statement = connection_.prepare(sql);
        if (!statement) {
            return std::unexpected(std::move(statement.error()));
        }
        if (!query_.type_filter.empty()) {
            if (auto bound = statement->bind_text(1, query_.type_filter); !bound) {
                return std::unexpected(std::move(bound.error()));
            }
        }
        std::int64_t count = 0;
        auto read = for_each_row(*statement, [&](const Statement& row) -> DbResult<bool> {
            const std::int64_t id = row.column_int64(0);
            if (!matched.contains(id)) {
                return true;
            }
            auto passes = passes_text_check(id);
            if (!passes) {
                return std::unexpected(std::move(passes.error()));
            }
            count += *passes ? 1 : 0;
            return true;
        });
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
        return count;
    }

    // The first matched rows after the cursor, walking the live rows in list order.
    DbResult<std::vector<std::int64_t>> page_walk(const IdSet& matched) {
        std::vector<std::int64_t> page_ids;
        const LiveSelect select{"id", kIndexedFilter, query_.type_filter};
        for (const Stage& stage : stages_after(query_.cursor)) {
            if (page_ids.size() > query_.limit) {
                break;
            }
            auto statement = prepare_live(connection_, select, stage, std::nullopt);
            if (!statement) {
                return std::unexpected(std::move(statement.error()));
            }
            auto read = for_each_row(*statement, [&](const Statement& row) -> DbResult<bool> {
                const std::int64_t id = row.column_int64(0);
                if (!matched.contains(id)) {
                    return true;
                }
                auto passes = passes_text_check(id);
                if (!passes) {
                    return std::unexpected(std::move(passes.error()));
                }
                if (*passes) {
                    page_ids.push_back(id);
                }
                return page_ids.size() <= query_.limit;
            });
            if (!read) {
                return std::unexpected(std::move(read.error()));
            }
        }
        return page_ids;
    }

    DbResult<PageKeys> walk(const IdSet& matched) {
        PageKeys page;
        if (query_.type_filter.empty() && !punctuation_) {
            // The index holds a row only for a live, plain, not sensitive item (its triggers and
            // its refill are its only writers), so every match counts.
            page.total = static_cast<std::int64_t>(matched.ids().size());
        } else {
            auto total = count_walk(matched);
            if (!total) {
                return std::unexpected(std::move(total.error()));
            }
            page.total = *total;
        }
        auto page_ids = page_walk(matched);
        if (!page_ids) {
            return std::unexpected(std::move(page_ids.error()));
        }
        auto lookup = prepare_key_lookup(false);
        if (!lookup) {
            return std::unexpected(std::move(lookup.error()));
        }
        for (const std::int64_t id : *page_ids) {
            auto key = key_by_id(*lookup, id);
            if (!key) {
                return std::unexpected(std::move(key.error()));
            }
            if (*key) {
                page.keys.push_back(std::move(**key));
            }
        }
        return page;
    }

    Connection& connection_;
    const ListQuery& query_;
    bool punctuation_;
    std::optional<Statement> row_lookup_;
    std::optional<RowMatcher> matcher_;
};

// The items the index never holds (secret or of a sensitive type), read and matched row by row
// (their ids off the list-order index, the rows in id order).
DbResult<PageKeys> match_unindexed(Connection& connection, const ListQuery& query) {
    const bool typed = !query.type_filter.empty();
    const std::string sql = "SELECT " + item_columns_with_time() +
                            " FROM items WHERE id IN (SELECT id FROM items " + "INDEXED BY " +
                            (typed ? "idx_items_live_type_order" : "idx_items_live_order") +
                            " WHERE deleted_at IS NULL" + (typed ? " AND type = ?1" : "") +
                            " AND (secret != 0 OR type IN " + std::string(kSensitiveTypes) + "))";
    return match_rows(connection, sql, query.type_filter, query);
}

DbResult<ItemPage> search_index(Connection& connection, const ListQuery& query,
                                const MatchExpression& match) {
    auto ids = index_matches(connection, *match.expression);
    if (!ids) {
        return std::unexpected(std::move(ids.error()));
    }
    const IdSet matched(std::move(*ids));
    IndexCandidates candidates(connection, query, match.punctuation);
    auto indexed = candidates.collect(matched);
    if (!indexed) {
        return std::unexpected(std::move(indexed.error()));
    }
    auto unindexed = match_unindexed(connection, query);
    if (!unindexed) {
        return std::unexpected(std::move(unindexed.error()));
    }
    std::vector<ListKey> keys =
        merge_keys(std::move(indexed->keys), std::move(unindexed->keys), query.limit + 1);
    return page_from_keys(connection, std::move(keys), indexed->total + unindexed->total,
                          query.limit);
}

// ---- Search by reading every live row ----

// Every live row of the type filter, read in storage order; only the page is kept, so a scan
// holds no more memory for more rows.
DbResult<ItemPage> search_scan(Connection& connection, const ListQuery& query) {
    const bool typed = !query.type_filter.empty();
    // In storage order: through an index on deleted_at, every row would be a lookup.
    const std::string sql = "SELECT " + item_columns_with_time() +
                            " FROM items NOT INDEXED WHERE deleted_at IS NULL" +
                            (typed ? " AND type = ?1" : "");
    auto matched = match_rows(connection, sql, query.type_filter, query);
    if (!matched) {
        return std::unexpected(std::move(matched.error()));
    }
    return page_from_keys(connection, std::move(matched->keys), matched->total, query.limit);
}

// ---- Search in the corpus ----

std::vector<ListKey> list_keys_of(std::vector<CorpusKey> keys) {
    std::vector<ListKey> list;
    list.reserve(keys.size());
    for (CorpusKey& key : keys) {
        list.push_back({key.pinned, std::move(key.time), key.id});
    }
    return list;
}

// The results found in memory (the search corpus), the page's rows read by id; nothing when the
// corpus cannot serve now (the rows are then read as above). Along the index path the index still
// decides which plain items match, the corpus the rest.
DbResult<std::optional<ItemPage>> search_corpus(Connection& connection, const ListQuery& query,
                                                const std::optional<MatchExpression>& match) {
    std::optional<std::vector<std::int64_t>> indexed_ids;
    if (match) {
        auto ids = index_matches(connection, *match->expression);
        if (!ids) {
            return std::unexpected(std::move(ids.error()));
        }
        indexed_ids = std::move(*ids);
    }
    auto lease = lease_search_corpus(connection);
    if (!lease) {
        return std::unexpected(std::move(lease.error()));
    }
    if (!*lease) {
        return std::nullopt;
    }
    CorpusSearch search{.needle = query.search, .keep = query.limit + 1};
    if (!query.type_filter.empty()) {
        search.type = query.type_filter;
    }
    if (query.cursor) {
        search.after = CorpusCursor{query.cursor->pinned, query.cursor->time, query.cursor->id};
    }
    const SearchCorpus& corpus = (*lease)->corpus();
    std::int64_t total = 0;
    std::vector<ListKey> keys;
    if (indexed_ids) {
        auto indexed = corpus.search_among(*indexed_ids, search, match->punctuation);
        if (!indexed) {
            return std::unexpected(std::move(indexed.error()));
        }
        search.unindexed_only = true;
        auto unindexed = corpus.search(search);
        if (!unindexed) {
            return std::unexpected(std::move(unindexed.error()));
        }
        total = indexed->total + unindexed->total;
        keys = merge_keys(list_keys_of(std::move(indexed->first)),
                          list_keys_of(std::move(unindexed->first)), query.limit + 1);
    } else {
        auto matched = corpus.search(search);
        if (!matched) {
            return std::unexpected(std::move(matched.error()));
        }
        total = matched->total;
        keys = list_keys_of(std::move(matched->first));
    }
    lease->reset();
    auto page = page_from_keys(connection, std::move(keys), total, query.limit);
    if (!page) {
        return std::unexpected(std::move(page.error()));
    }
    return std::move(*page);
}

// ---- Small readers ----

// A decimal number with at most one leading "+" ("-" too when `allow_minus`), nothing else.
template <typename Number>
std::optional<Number> parse_decimal(std::string_view text, bool allow_minus) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() < '0' || text.front() > '9') {
            return std::nullopt;
        }
    } else if (!allow_minus && !text.empty() && text.front() == '-') {
        return std::nullopt;
    }
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::string_view trim_white_space(std::string_view text) {
    const auto is_space_at = [&](std::size_t pos) {
        return is_unicode_white_space(decode_utf8_at(text, pos).code_point);
    };
    while (!text.empty() && is_space_at(0)) {
        text.remove_prefix(decode_utf8_at(text, 0).length);
    }
    while (!text.empty()) {
        const std::size_t last = floor_char_boundary(text, text.size() - 1);
        if (!is_space_at(last)) {
            break;
        }
        text.remove_suffix(text.size() - last);
    }
    return text;
}

}  // namespace

std::optional<ListCursor> parse_list_cursor(std::string_view text) {
    const std::size_t first = text.find(':');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view rest = text.substr(first + 1);
    const std::size_t last = rest.rfind(':');
    if (last == std::string_view::npos) {
        return std::nullopt;
    }
    const auto pinned = parse_decimal<std::uint8_t>(text.substr(0, first), false);
    const auto id = parse_decimal<std::int64_t>(rest.substr(last + 1), true);
    if (!pinned || !id) {
        return std::nullopt;
    }
    return ListCursor{*pinned, std::string(rest.substr(0, last)), *id};
}

std::string format_list_cursor(const Item& item) {
    return std::string(item.pinned ? "1" : "0") + ":" + item.list_time() + ":" +
           std::to_string(item.id);
}

MatchExpression build_match_expression(std::string_view search_text) {
    MatchExpression result;
    std::vector<std::string> tokens;
    std::string token;
    for (std::size_t pos = 0; pos < search_text.size();) {
        const DecodedChar decoded = decode_utf8_at(search_text, pos);
        if (is_alphanumeric(decoded.code_point)) {
            token += lowercase_full(search_text.substr(pos, decoded.length));
        } else {
            if (!token.empty()) {
                tokens.push_back(std::move(token));
                token.clear();
            }
            if (!is_unicode_white_space(decoded.code_point)) {
                result.punctuation = true;
            }
        }
        pos += decoded.length;
    }
    if (!token.empty()) {
        tokens.push_back(std::move(token));
    }
    if (tokens.empty()) {
        return result;
    }
    std::string expression;
    for (const std::string& word : tokens) {
        if (!expression.empty()) {
            expression += ' ';
        }
        expression += '"';
        for (const char c : word) {
            expression += c;
            if (c == '"') {
                expression += '"';
            }
        }
        expression += "\"*";
    }
    result.expression = std::move(expression);
    return result;
}

void sort_list_items(std::vector<Item>& items) {
    std::ranges::stable_sort(
        items, [](const Item& a, const Item& b) { return precedes(key_of(a), key_of(b)); });
}

ListQuery normalize_list_request(const ListRequest& request) {
    ListQuery query;
    query.search = lowercase_full(trim_white_space(request.query.value_or("")));
    const std::string type_filter = request.type_filter.value_or("");
    query.type_filter = type_filter == "all" ? "" : type_filter;
    if (request.cursor) {
        query.cursor = parse_list_cursor(*request.cursor);
    }
    const std::size_t limit = request.limit.value_or(kDefaultLimit);
    query.limit = std::clamp<std::size_t>(limit, 1, kMaxLimit);
    return query;
}

ListPath choose_list_path(Connection& connection, const ListQuery& query, bool key_held) {
    if (query.search.empty()) {
        return ListPath::browse;
    }
    const bool index_serves =
        !encryption_enabled(connection) && !key_held && search_index_exists(connection) &&
        !contains_cjk_search_char(query.search) && char_count(query.search) >= 2 &&
        build_match_expression(query.search).expression.has_value();
    return index_serves ? ListPath::index : ListPath::scan;
}

nlohmann::ordered_json item_page_to_json(const ItemPage& page) {
    nlohmann::ordered_json out;
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const Item& item : page.items) {
        items.push_back(item_to_json(item));
    }
    out["items"] = std::move(items);
    out["total"] = page.total;
    out["cursor"] = page.cursor ? nlohmann::ordered_json(*page.cursor) : nullptr;
    out["generation"] = page.generation;
    return out;
}

DbResult<ItemPage> query_item_page(Connection& connection, const ListQuery& query, ListPath path,
                                   bool use_corpus) {
    if (path == ListPath::browse) {
        return browse(connection, query);
    }
    std::optional<MatchExpression> match;
    if (path == ListPath::index) {
        match = build_match_expression(query.search);
        if (!match->expression) {
            match.reset();
        }
    }
    if (use_corpus) {
        auto found = search_corpus(connection, query, match);
        if (!found) {
            return std::unexpected(std::move(found.error()));
        }
        if (*found) {
            return std::move(**found);
        }
    }
    return match ? search_index(connection, query, *match) : search_scan(connection, query);
}

std::expected<ItemPage, AppError> list_items(AppState& state, const ListRequest& request) {
    if (request.query && char_count(*request.query) > kMaxSearchChars) {
        return std::unexpected(invalid_argument(kSearchTooLongMessage));
    }
    if (auto passed = check_app_state(state); !passed) {
        return std::unexpected(std::move(passed.error()));
    }
    const ListQuery query = normalize_list_request(request);
    if (!query.search.empty() && vault_key_held()) {
        // With a key a search waits for a build under way, not while holding the connection
        // that other commands need: the build opens the sealed fields on every core, a read of
        // the rows on one.
        wait_for_search_builds();
    }
    auto connection = lock_db(state);
    if (!connection) {
        return std::unexpected(std::move(connection.error()));
    }
    // One snapshot for the total, the matched keys and the rows then read by id, and one read
    // lock instead of one per statement.
    auto snapshot = Transaction::begin_read(**connection);
    if (!snapshot) {
        return std::unexpected(db_internal_error(snapshot.error()));
    }
    // Another process may have set up the vault after this one started without a key, or
    // changed it since: the sealed rows would list blank. Such a copy is locked like any other.
    if (auto unlocked = require_unlocked(state, **connection); !unlocked) {
        if (unlocked.error().code == kLocked) {
            state.locked.store(true);
        }
        return std::unexpected(std::move(unlocked.error()));
    }
    const bool key_held = vault_key_held();
    const ListPath path = choose_list_path(**connection, query, key_held);
    // Without a key, while the corpus is still being built (right after start-up), one read of
    // the rows answers sooner than the build, which reads them all too and more.
    const bool building =
        path != ListPath::browse && !key_held && search_corpus_building(**connection);
    auto page = query_item_page(**connection, query, path, !building);
    if (!page) {
        return std::unexpected(db_internal_error(page.error()));
    }
    if (auto ended = snapshot->commit(); !ended) {
        return std::unexpected(db_internal_error(ended.error()));
    }
    page->generation = request.generation.value_or(0);
    return std::move(*page);
}

}  // namespace tekamo
