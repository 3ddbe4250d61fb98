#pragma once
// Item records: a row of `items` with its sealed fields opened, read, created and changed.
// Every function takes a connection whose lock the caller holds.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/app_error.h"
#include "store/sqlite.h"

namespace tekamo {

// The refusal of an item with nothing in it.
inline constexpr std::string_view kEmptyContent = "内容为空";

// The item columns, always selected in this order and read by position.
inline constexpr std::string_view kItemColumns =
    "id, type, title, content, meta, tags, pinned, secret, use_count, last_used_at, created_at, "
    "updated_at, note, deleted_at";

struct Item {
    std::int64_t id = 0;
    std::string type;
    std::string title;
    std::string content;
    nlohmann::json meta = nlohmann::json::object();
    std::string tags;
    bool pinned = false;
    bool secret = false;
    std::int64_t use_count = 0;
    std::optional<std::string> last_used_at;
    std::string created_at;
    std::string updated_at;
    std::string note;
    std::optional<std::string> deleted_at;
    // The fields that did not open, in the order title, content, meta, tags, note.
    std::vector<FieldStatus> field_status;

    // The list time: the last use, else the creation.
    const std::string& list_time() const { return last_used_at ? *last_used_at : created_at; }
};

struct SavedItem {
    Item item;
    std::string saved_hash;  // content_hash of the plain content saved
};

// {"id", "type", "title", "content", "meta", "tags", "pinned", "secret", "use_count",
// "last_used_at", "created_at", "updated_at", "note", "deleted_at", "field_status"}.
nlohmann::ordered_json item_to_json(const Item& item);
// {"item", "saved_hash"}.
nlohmann::ordered_json saved_item_to_json(const SavedItem& saved);

// The current row of a statement that selects kItemColumns first. A field that does not open is
// delivered empty (meta {}) and listed; stored api metadata of an older shape is rebuilt from the
// content on every read and never written back.
DbResult<Item> row_to_item(const Statement& row);

// An object with the integer 2 under "schema" and an array under "groups": api metadata that
// reading leaves as stored.
bool is_current_api_meta(const nlohmann::json& meta);

// Api metadata of an older shape is rebuilt from the content while reading (when every field
// opened and the content gives something useful); keys only the stored record has are kept.
void upgrade_api_meta(Item& item);

// The program's words for an id that no item has: "条目 {id} 不存在".
std::string item_missing_text(std::int64_t id);

// By id, whatever its deleted_at; a missing row is the error SQLITE_NOTFOUND with
// item_missing_text (db_internal_error answers it as ITEM_NOT_FOUND).
DbResult<Item> fetch_item(Connection& connection, std::int64_t id);
// The same through one statement kept for many reads (from prepare_item_by_id).
DbResult<Statement> prepare_item_by_id(Connection& connection);
DbResult<Item> fetch_item(Statement& by_id, std::int64_t id);

// The number of items outside the recycle bin.
DbResult<std::int64_t> count_active_items(Connection& connection);

// The write transaction of a change that stores sealed fields: the write lock at once (BEGIN
// IMMEDIATE), then the vault rows read again under it. Another process may have set up a vault
// since this one passed its gate; a value this process would store plain is then refused with
// locked_write_error, and the caller's command answers LOCKED. So is every write while the held
// key no longer fits the vault rows (held_key_fits_vault, which drops it).
DbResult<Transaction> begin_sealing_write(Connection& connection);

// Creates the row and seals its fields under the held key in one transaction (the associated
// data names the id, which exists only after the insert).
DbResult<SavedItem> insert_item(Connection& connection, std::string_view type,
                                std::string_view title, std::string_view content,
                                const nlohmann::json& meta, bool secret);

// UTC with milliseconds and "Z": always 24 characters.
std::string now_utc_rfc3339();
// Local "%Y%m%d-%H%M%S", "-", milliseconds, "-", a process-wide counter modulo 10000.
std::string unique_stamp();

// "prompt", "api", "wallet", "card", "account", "url" and "text" (not "image").
bool is_user_item_type(std::string_view type);
// "api", "card", "wallet" and "account": stored with `secret` set, never indexed.
bool is_sensitive_item_type(std::string_view type);

// The item to edit: ITEM_NOT_FOUND when the lookup fails, ITEM_INTEGRITY_FAILED (with the
// failed fields) when a stored field does not open.
std::expected<Item, AppError> load_item_checked(Connection& connection, std::int64_t id);

// The fields of `update_item`; a missing key and null leave the field as it is.
struct ItemPatch {
    std::optional<std::string> title;
    std::optional<std::string> content;
    std::optional<nlohmann::json> meta;
    std::optional<std::string> tags;
    std::optional<std::string> note;
};

// Each present field is sealed and written by its own statement with a fresh stamp; an empty
// patch writes nothing. The saved hash is that of the content received, else of the stored one.
DbResult<SavedItem> update_item_fields(Connection& connection, std::int64_t id,
                                       const ItemPatch& patch);
DbResult<SavedItem> update_item_title(Connection& connection, std::int64_t id,
                                      std::string_view title);
// The title is written with the content and meta, as the fields it may be made from change.
DbResult<SavedItem> update_item_content(Connection& connection, std::int64_t id,
                                        std::string_view content, const nlohmann::json& meta,
                                        std::string_view title);
// Also sets `secret` for the type, and rebuilds the search index when the type is sensitive.
DbResult<SavedItem> update_item_type(Connection& connection, std::int64_t id, std::string_view type,
                                     const nlohmann::json& meta, std::string_view title);
// Always writes, so updated_at moves even when the flag had that value.
DbResult<SavedItem> update_item_pinned(Connection& connection, std::int64_t id, bool pinned);
// Counts a use and stamps last_used_at; updated_at stays (a use is no edit).
DbResult<SavedItem> mark_item_used(Connection& connection, std::int64_t id);

}  // namespace tekamo
