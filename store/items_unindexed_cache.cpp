/*
 * Searches the live items that are secret or of four sensitive types, using lower-cased copies of
 * their texts held in memory per connection. A search compares the version number stored in the
 * database with that of the copy, refills the copy if they differ, and then scans it. A copy is
 * tied to its connection through an SQL function whose destructor removes it. The mutex guards the
 * map of copies, while filling and scanning run without it, so calls on one connection must not
 * overlap.
 */
#include "store/items_unindexed_cache.h"

#include <openssl/crypto.h>
#include <sqlite3.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/unicode.h"
#include "store/items.h"

namespace tekamo {

namespace {

struct CachedRow {
    int pinned = 0;
    std::string time;
    std::int64_t id = 0;
    std::string type;
    std::array<std::string, 5> lowered;  // title, content, compact meta, tags, note
};

// The texts are secrets (keys, card numbers, passwords): wiped before their memory goes back.
struct UnindexedCache {
    // Empty means that no complete copy is held. An empty optional differs from every number, so
    // the next search refills.
    std::optional<std::int64_t> version;
    std::vector<CachedRow> rows;

    ~UnindexedCache() { wipe(); }
    // Clearing the vector alone would free the texts with their bytes still in place. The version
    // is reset as well, so that an emptied copy does not pass for a current one.
    void wipe() {
        for (CachedRow& row : rows) {
            for (std::string& text : row.lowered) {
                OPENSSL_cleanse(text.data(), text.size());
            }
        }
        rows.clear();
        version.reset();
    }
};

// Held for access to the map. Copies sit behind unique_ptr, so a pointer given out by cache_of
// stays valid when entries of other connections make the map rehash.
std::mutex caches_mutex;
// One copy per open connection; SQLite erases it when the connection closes (the destructor of
// an anchor function registered on it), so a later connection at the same address starts empty.
std::unordered_map<sqlite3*, std::unique_ptr<UnindexedCache>> caches;

// Registering this name a second time on a connection would replace the function and run
// release_cache for the first, so cache_of registers it only when the map has no entry.
constexpr const char* kAnchorName = "tekamo_unindexed_cache_anchor";

void release_cache(void* handle) {
    // Declared outside the locked block, so the wiping happens after the mutex is free again. When
    // called for a failed registration there is no entry yet, and nothing is done.
    std::unique_ptr<UnindexedCache> released;
    {
        std::lock_guard lock(caches_mutex);
        const auto found = caches.find(static_cast<sqlite3*>(handle));
        if (found == caches.end()) {
            return;
        }
        released = std::move(found->second);
        caches.erase(found);
    }
}

void anchor_function(sqlite3_context* context, int, sqlite3_value**) {
    sqlite3_result_null(context);
}

// The copy of this connection, or nullptr when none can be tied to it.
UnindexedCache* cache_of(Connection& connection) {
    sqlite3* handle = connection.handle();
    {
        std::lock_guard lock(caches_mutex);
        if (const auto found = caches.find(handle); found != caches.end()) {
            return found->second.get();
        }
    }
    // Registered without the lock held: a failed registration calls the destructor at once.
    if (sqlite3_create_function_v2(handle, kAnchorName, 0, SQLITE_UTF8, handle, anchor_function,
                                   nullptr, nullptr, release_cache) != SQLITE_OK) {
        return nullptr;
    }
    // The entry is made after the registration succeeded, so no copy exists without a destructor
    // to remove it.
    std::lock_guard lock(caches_mutex);
    auto& slot = caches[handle];
    slot = std::make_unique<UnindexedCache>();
    return slot.get();
}

DbResult<std::int64_t> unindexed_version(Connection& connection) {
    return connection.query_int64(
        "SELECT version FROM item_search_versions WHERE name = 'unindexed'");
}

// Leaves the version empty for the caller to set. After any error the copy is empty, since half
// the rows would look like a complete set.
DbResult<> fill(Connection& connection, UnindexedCache& cache) {
    cache.wipe();
    // The inner query finds the ids through the named index and the outer one reads those rows.
    // INDEXED BY makes the preparation fail if that index cannot be used, instead of quietly
    // picking another plan.
    auto statement = connection.prepare(
        "SELECT " + std::string(kItemColumns) +
        " FROM items WHERE id IN (SELECT id FROM items INDEXED BY idx_items_live_order WHERE "
        "deleted_at IS NULL AND (secret != 0 OR type IN ('api','wallet','card','account')))");
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    for (;;) {
        auto has_row = statement->step();
        if (!has_row) {
            cache.wipe();
            return std::unexpected(std::move(has_row.error()));
        }
        if (!*has_row) {
            return {};
        }
        auto item = row_to_item(*statement);
        if (!item) {
            cache.wipe();
            return std::unexpected(std::move(item.error()));
        }
        CachedRow row{item->pinned ? 1 : 0, item->list_time(), item->id, item->type, {}};
        // Lower-cased once here, so each later search is a plain byte search.
        row.lowered = {lowercase_full(item->title), lowercase_full(item->content),
                       lowercase_full(item->meta.dump(-1, ' ', false,
                                                      nlohmann::json::error_handler_t::replace)),
                       lowercase_full(item->tags), lowercase_full(item->note)};
        // The item is freed at the end of this round, so its content is wiped first.
        OPENSSL_cleanse(item->content.data(), item->content.size());
        cache.rows.push_back(std::move(row));
    }
}

// The needle must be lower-cased already. An empty type filter lets all types through, and an
// empty needle is found in every row.
void match(const UnindexedCache& cache, std::string_view type_filter, std::string_view needle,
           const UnindexedMatch& each) {
    for (const CachedRow& row : cache.rows) {
        if (!type_filter.empty() && row.type != type_filter) {
            continue;
        }
        for (const std::string& text : row.lowered) {
            if (text.find(needle) != std::string::npos) {
                each(row.pinned, row.time, row.id);
                // One hit is enough: an item with the text in both title and note is reported
                // once.
                break;
            }
        }
    }
}

}  // namespace

DbResult<> match_unindexed_cached(Connection& connection, std::string_view type_filter,
                                  std::string_view needle, const UnindexedMatch& each) {
    // Read before filling. A change landing in between leaves an older number on newer rows, which
    // costs one more refill; the other order could mark old rows as current.
    auto version = unindexed_version(connection);
    if (!version) {
        return std::unexpected(std::move(version.error()));
    }
    UnindexedCache* cache = cache_of(connection);
    if (cache == nullptr) {
        // Without a copy tied to the connection, the rows are read for this one search and wiped
        // when `once` goes out of scope.
        UnindexedCache once;
        if (auto filled = fill(connection, once); !filled) {
            return filled;
        }
        match(once, type_filter, needle, each);
        return {};
    }
    if (cache->version != *version) {
        if (auto filled = fill(connection, *cache); !filled) {
            return filled;
        }
        // Reached only after a complete fill, so a failed one is tried again by the next search.
        cache->version = *version;
    }
    match(*cache, type_filter, needle, each);
    return {};
}

// The emptied entry stays in the map because the anchor function is still registered. The next
// search finds no version and fills it again.
void drop_unindexed_cache(Connection& connection) {
    std::lock_guard lock(caches_mutex);
    if (const auto found = caches.find(connection.handle()); found != caches.end()) {
        found->second->wipe();
    }
}

}  // namespace tekamo
