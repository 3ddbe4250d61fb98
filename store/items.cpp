/*
 * Reads and writes the rows of the items table, sealing their text fields on the way in and
 * opening them on the way out. A write of sealed fields starts with begin_sealing_write, which
 * checks the key state, then seals by row id and column name, commits and rereads the row through
 * read_back. row_to_item fails on a column of the wrong type, but only lists a field that does not
 * open in field_status. Pinning and use counting touch no sealed column and skip the key check.
 */
#include "store/items.h"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/json_convert.h"
#include "common/kill_point.h"
#include "crypto/sealed_field.h"
#include "detect/meta.h"
#include "store/db.h"
#include "store/vault_key.h"

namespace tekamo {

namespace {

using nlohmann::json;

// Column positions of kItemColumns.
enum ItemColumn : int {
    // These are zero-based result indexes, so their order must match kItemColumns entry by entry.
    // A column added in the middle of one only would shift the fields after it, and two text
    // columns could swap without a type error.
    kId = 0,
    kType,
    kTitle,
    kContent,
    kMeta,
    kTags,
    kPinned,
    kSecret,
    kUseCount,
    kLastUsedAt,
    kCreatedAt,
    kUpdatedAt,
    kNote,
    kDeletedAt,
};

// A value of type TEXT that could not be read as text has bad UTF-8, which gets its own message.
// Integer readers pass false, so for them a TEXT value is reported as a wrong type.
DbError column_error(const Statement& row, int index, bool text_expected) {
    const int type = row.column_type(index);
    if (type == SQLITE_TEXT && text_expected) {
        return {SQLITE_MISMATCH, "invalid UTF-8 in column " + std::to_string(index) + " (" +
                                     std::string(row.column_name(index)) + ")"};
    }
    return {SQLITE_MISMATCH, "invalid column type " + sqlite_type_name(type) +
                                 " at index: " + std::to_string(index) +
                                 ", name: " + std::string(row.column_name(index))};
}

// The view points into the statement's current row and ends with the next step or reset; whoever
// keeps the text has to copy it.
DbResult<std::string_view> text_column(const Statement& row, int index) {
    if (auto text = row.column_text(index)) {
        return *text;
    }
    return std::unexpected(column_error(row, index, true));
}

DbResult<std::int64_t> integer_column(const Statement& row, int index) {
    // The type is tested first because SQLite converts on reading: the text 'abc' would quietly
    // come out as 0.
    if (row.column_type(index) != SQLITE_INTEGER) {
        return std::unexpected(column_error(row, index, false));
    }
    return row.column_int64(index);
}

DbResult<std::optional<std::string>> optional_text_column(const Statement& row, int index) {
    // NULL is tested first, since text_column would report it as an error. An empty text stays a
    // value of its own, distinct from NULL.
    if (row.column_type(index) == SQLITE_NULL) {
        return std::nullopt;
    }
    auto text = text_column(row, index);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    return std::string(*text);
}

// Opens one sealed column; a failure is listed and the field stays empty.
std::string open_field(std::int64_t id, std::string_view column, std::string_view stored,
                       std::vector<FieldStatus>& failures, bool& opened) {
    // The id and the column name take part in opening, so they must be the ones used for sealing.
    // A sealed value copied to another row or column is not expected to open.
    auto value = unseal_item_field(id, column, stored);
    opened = value.has_value();
    if (!opened) {
        failures.push_back({id, std::string(column), std::string(seal_error_text(value.error()))});
        return {};
    }
    return std::move(*value);
}

// Malformed text becomes an empty object instead of an exception. Valid JSON of another kind, such
// as [1], passes unchanged, which is why users of the result test is_object first.
json parse_meta(std::string_view text) {
    json parsed = json::parse(text, nullptr, false);
    return parsed.is_discarded() ? json::object() : parsed;
}

}  // namespace

std::string item_missing_text(std::int64_t id) {
    return "条目 " + std::to_string(id) + " 不存在";
}

// {"schema": 2, "groups": []} counts as current, while a schema of "2" or 2.0 does not, nor does
// an object without groups. The tests against end() must stay ahead of the dereferences.
bool is_current_api_meta(const nlohmann::json& meta) {
    if (!meta.is_object()) {
        return false;
    }
    const auto schema = meta.find("schema");
    const auto groups = meta.find("groups");
    return schema != meta.end() && schema->is_number_integer() && *schema == 2 &&
           groups != meta.end() && groups->is_array();
}

namespace {

bool non_empty_text(const json& meta, const char* key) {
    const auto found = meta.find(key);
    // get_ref throws on a value that is not a string, so is_string has to come before it.
    return found != meta.end() && found->is_string() &&
           !found->get_ref<const std::string&>().empty();
}

DbError no_rows(std::int64_t id) {
    return {SQLITE_NOTFOUND, item_missing_text(id)};
}

// An UPDATE that matches no row still succeeds, so the update functions learn here, from
// fetch_item, that an id does not exist. A caller that wrote content passes the hash of the text
// it was given; otherwise the hash is taken from the content just read.
DbResult<SavedItem> read_back(Connection& connection, std::int64_t id,
                              std::optional<std::string> saved_hash) {
    auto item = fetch_item(connection, id);
    if (!item) {
        return std::unexpected(std::move(item.error()));
    }
    std::string hash = saved_hash ? std::move(*saved_hash) : content_hash(item->content);
    return SavedItem{std::move(*item), std::move(hash)};
}

// One statement that writes sealed fields, in a transaction of its own.
template <typename Params>
DbResult<> run_sealing_write(Connection& connection, std::string_view sql, Params params) {
    // The transaction is open before params seals and binds the values, and each failure returns
    // ahead of the commit. The callback must do its sealing inside its own body, not before the
    // call.
    auto transaction = begin_sealing_write(connection);
    if (!transaction) {
        return std::unexpected(std::move(transaction.error()));
    }
    auto statement = connection.prepare(sql);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    // Sealed only now: whether a key must be held is known inside the transaction.
    if (auto bound = params(*statement); !bound) {
        return bound;
    }
    if (auto ran = statement->run(); !ran) {
        return ran;
    }
    return transaction->commit();
}

std::string compact(const json& value) {
    // The -1 keeps the text on one line. Invalid UTF-8 in a string is replaced, where the default
    // handler would throw in the middle of a write.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string format_time(const char* pattern, const std::tm& time) {
    std::array<char, 64> buffer{};
    // strftime returns 0 when the result does not fit, which gives an empty string. The two
    // patterns used here need 19 and 15 characters for a four-digit year, well below 64.
    const std::size_t length = std::strftime(buffer.data(), buffer.size(), pattern, &time);
    return std::string(buffer.data(), length);
}

}  // namespace

void upgrade_api_meta(Item& item) {
    // An item with a field that failed to open is left alone: its content may be empty only
    // because of that, and metadata rebuilt from it would hide the old values. The upgrade changes
    // the item in memory, never the row.
    if (item.type != "api" || !item.field_status.empty() || is_current_api_meta(item.meta)) {
        return;
    }
    json fresh = build_meta_for_type("api", item.content);
    if (!fresh.is_object()) {
        return;
    }
    const auto groups = fresh.find("groups");
    // The rebuilt metadata replaces the old only if it found something: field groups, a base_url
    // or an api_key. Otherwise the old metadata stays as it is.
    const bool useful = (groups != fresh.end() && groups->is_array() &&
                         meta_has_field_groups(groups->get_ref<const json::array_t&>())) ||
                        non_empty_text(fresh, "base_url") || non_empty_text(fresh, "api_key");
    if (!useful) {
        return;
    }
    if (item.meta.is_object()) {
        // Fresh values win and old keys only fill gaps: old {"base_url": "a", "color": "red"} with
        // fresh {"base_url": "b"} gives "b" and keeps the color.
        for (auto& [key, value] : item.meta.items()) {
            if (!fresh.contains(key)) {
                fresh[key] = value;
            }
        }
    }
    item.meta = std::move(fresh);
}

// ordered_json keeps keys in the order of insertion, so the order of these assignments is the
// order in the output. Missing times appear as null and field_status as an empty array, so the set
// of keys is the same for each item.
nlohmann::ordered_json item_to_json(const Item& item) {
    nlohmann::ordered_json out;
    out["id"] = item.id;
    out["type"] = item.type;
    out["title"] = item.title;
    out["content"] = item.content;
    out["meta"] = to_ordered_json(json(item.meta));
    out["tags"] = item.tags;
    out["pinned"] = item.pinned;
    out["secret"] = item.secret;
    out["use_count"] = item.use_count;
    out["last_used_at"] = item.last_used_at ? nlohmann::ordered_json(*item.last_used_at) : nullptr;
    out["created_at"] = item.created_at;
    out["updated_at"] = item.updated_at;
    out["note"] = item.note;
    out["deleted_at"] = item.deleted_at ? nlohmann::ordered_json(*item.deleted_at) : nullptr;
    nlohmann::ordered_json statuses = nlohmann::ordered_json::array();
    for (const FieldStatus& status : item.field_status) {
        nlohmann::ordered_json entry;
        entry["item_id"] = status.item_id;
        entry["field"] = status.field;
        entry["kind"] = status.kind;
        statuses.push_back(std::move(entry));
    }
    out["field_status"] = std::move(statuses);
    return out;
}

nlohmann::ordered_json saved_item_to_json(const SavedItem& saved) {
    nlohmann::ordered_json out;
    out["item"] = item_to_json(saved.item);
    out["saved_hash"] = saved.saved_hash;
    return out;
}

DbResult<Item> row_to_item(const Statement& row) {
    Item item;
    // The id is read first because opening each sealed field needs it.
    auto id = integer_column(row, kId);
    if (!id) {
        return std::unexpected(std::move(id.error()));
    }
    item.id = *id;

    // The order here fixes the places 0 to 4 in opened_text that are read after the loop; a change
    // in one needs the same change in the other.
    const std::array<std::pair<int, std::string_view>, 5> sealed = {{{kTitle, "title"},
                                                                     {kContent, "content"},
                                                                     {kMeta, "meta"},
                                                                     {kTags, "tags"},
                                                                     {kNote, "note"}}};
    std::array<std::string, 5> opened_text;
    bool meta_opened = false;
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        // Two kinds of failure part here: a column that is not text ends the whole row, while a
        // seal that does not open leaves that field empty and the loop goes on. One damaged field
        // thus does not hide the rest of the item.
        auto stored = text_column(row, sealed[i].first);
        if (!stored) {
            return std::unexpected(std::move(stored.error()));
        }
        bool opened = false;
        opened_text[i] = open_field(item.id, sealed[i].second, *stored, item.field_status, opened);
        if (sealed[i].first == kMeta) {
            meta_opened = opened;
        }
    }
    item.title = std::move(opened_text[0]);
    item.content = std::move(opened_text[1]);
    item.meta = meta_opened ? parse_meta(opened_text[2]) : json::object();
    item.tags = std::move(opened_text[3]);
    item.note = std::move(opened_text[4]);

    auto type = text_column(row, kType);
    if (!type) {
        return std::unexpected(std::move(type.error()));
    }
    item.type = std::string(*type);
    // Runs only once type, content, meta and field_status are filled, since it decides by all
    // four.
    upgrade_api_meta(item);

    auto pinned = integer_column(row, kPinned);
    auto secret = integer_column(row, kSecret);
    auto use_count = integer_column(row, kUseCount);
    auto last_used_at = optional_text_column(row, kLastUsedAt);
    auto created_at = text_column(row, kCreatedAt);
    auto updated_at = text_column(row, kUpdatedAt);
    // All results are checked before one of them is dereferenced below, and the first failing
    // column in this order gives the error.
    for (const DbResult<std::int64_t>* number : {&pinned, &secret, &use_count}) {
        if (!*number) {
            return std::unexpected(number->error());
        }
    }
    if (!last_used_at) {
        return std::unexpected(std::move(last_used_at.error()));
    }
    if (!created_at) {
        return std::unexpected(std::move(created_at.error()));
    }
    if (!updated_at) {
        return std::unexpected(std::move(updated_at.error()));
    }
    // Any nonzero integer counts as true, not just 1.
    item.pinned = *pinned != 0;
    item.secret = *secret != 0;
    item.use_count = *use_count;
    item.last_used_at = std::move(*last_used_at);
    item.created_at = std::string(*created_at);
    item.updated_at = std::string(*updated_at);
    // Anything but text (NULL above all) reads as a live item.
    if (auto deleted_at = row.column_text(kDeletedAt)) {
        item.deleted_at = std::string(*deleted_at);
    }
    return item;
}

// Kept apart from fetch_item so that a caller with many ids can compile the query once and pass
// the same statement again and again.
DbResult<Statement> prepare_item_by_id(Connection& connection) {
    return connection.prepare("SELECT " + std::string(kItemColumns) + " FROM items WHERE id = ?1");
}

DbResult<Item> fetch_item(Statement& by_id, std::int64_t id) {
    // SQLite refuses to bind to a statement that is still in the middle of a run, so the reset
    // makes a reused one ready. A fresh statement is not harmed by it.
    by_id.reset();
    if (auto bound = by_id.bind_int64(1, id); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    auto has_row = by_id.step();
    if (!has_row) {
        return std::unexpected(std::move(has_row.error()));
    }
    if (!*has_row) {
        return std::unexpected(no_rows(id));
    }
    // The row is converted while the statement still stands on it. The item holds copies of the
    // texts, so it outlives the next reset.
    return row_to_item(by_id);
}

DbResult<Item> fetch_item(Connection& connection, std::int64_t id) {
    auto statement = prepare_item_by_id(connection);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    return fetch_item(*statement, id);
}

// SUM over a table without rows is NULL, which COALESCE turns into 0, so an empty store is no
// error.
DbResult<std::int64_t> count_active_items(Connection& connection) {
    // Kept by triggers in the transactions that change it; a count(*) reads every live row.
    return connection.query_int64("SELECT COALESCE(SUM(live), 0) FROM item_live_counts");
}

// Opens the transaction first and checks the key through the same connection afterwards, so the
// check and the write that follows belong together. Callers must seal only after this returns and
// must commit themselves.
DbResult<Transaction> begin_sealing_write(Connection& connection) {
    kill_point("store-sealing-write");
    auto transaction = Transaction::begin(connection);
    if (!transaction) {
        return transaction;
    }
    // A key another process has made stale since it was set would seal what nothing opens.
    if (!held_key_fits_vault(connection) ||
        (vault_is_configured(connection) && !vault_key_held())) {
        // Two cases end here: a held key that does not fit the vault, and a configured vault with
        // no key held. Neither has written anything yet.
        return std::unexpected(locked_write_error());
    }
    return transaction;
}

// Inserts an empty row, then seals the fields with the id it received and fills them in, all in
// one transaction, so no other connection sees the empty row as committed data. The secret flag is
// taken as given and not derived from the type.
DbResult<SavedItem> insert_item(Connection& connection, std::string_view type,
                                std::string_view title, std::string_view content,
                                const nlohmann::json& meta, bool secret) {
    const std::string now = now_utc_rfc3339();
    auto transaction = begin_sealing_write(connection);
    if (!transaction) {
        return std::unexpected(std::move(transaction.error()));
    }
    auto placed = connection.run(
        "INSERT INTO items (type, title, content, meta, tags, pinned, secret, "
        "use_count, created_at, updated_at) "
        "VALUES (?1, '', '', '{}', '', 0, ?2, 0, ?3, ?3)",
        {type, secret ? 1 : 0, now});
    if (!placed) {
        return std::unexpected(std::move(placed.error()));
    }
    // SQLite keeps one last rowid per connection, so it must be read before another insert runs on
    // this one.
    const std::int64_t id = connection.last_insert_rowid();
    // The hash is taken from the plain text, so it does not depend on how the content is sealed.
    std::string saved_hash = content_hash(content);
    const std::string sealed_title = seal_item_field(id, "title", title);
    const std::string sealed_content = seal_item_field(id, "content", content);
    const std::string sealed_meta = seal_item_field(id, "meta", compact(meta));
    auto filled =
        connection.run("UPDATE items SET title = ?1, content = ?2, meta = ?3 WHERE id = ?4",
                       {sealed_title, sealed_content, sealed_meta, id});
    if (!filled) {
        return std::unexpected(std::move(filled.error()));
    }
    if (auto committed = transaction->commit(); !committed) {
        return std::unexpected(std::move(committed.error()));
    }
    return read_back(connection, id, std::move(saved_hash));
}

std::string now_utc_rfc3339() {
    using namespace std::chrono;
    // Cutting to milliseconds before splitting keeps the remainder within 0 to 999, so the
    // fraction has three digits each time: 7 ms give ".007Z" and a whole second gives ".000Z".
    // With a fixed width, these texts sort in the order of time.
    const auto now = time_point_cast<milliseconds>(system_clock::now());
    const auto seconds_part = time_point_cast<seconds>(now);
    const auto millis = (now - seconds_part).count();
    const std::time_t whole = system_clock::to_time_t(seconds_part);
    std::tm utc{};
    gmtime_r(&whole, &utc);
    std::array<char, 8> fraction{};
    std::snprintf(fraction.data(), fraction.size(), ".%03d", static_cast<int>(millis));
    return format_time("%Y-%m-%dT%H:%M:%S", utc) + fraction.data() + "Z";
}

std::string unique_stamp() {
    static std::atomic<std::uint64_t> counter{0};
    // The counter is shared by all threads of the process, so calls within one millisecond still
    // differ. After 9999 it starts again at 0000, which keeps the width at four digits.
    const std::uint64_t sequence = counter.fetch_add(1) % 10000;
    using namespace std::chrono;
    const auto now = time_point_cast<milliseconds>(system_clock::now());
    const auto seconds_part = time_point_cast<seconds>(now);
    const auto millis = (now - seconds_part).count();
    const std::time_t whole = system_clock::to_time_t(seconds_part);
    std::tm local{};
    localtime_r(&whole, &local);
    std::array<char, 16> rest{};
    // 7 ms and sequence 12 end the stamp with "-007-0012". The time before it is local, unlike the
    // UTC of now_utc_rfc3339.
    std::snprintf(rest.data(), rest.size(), "-%03d-%04d", static_cast<int>(millis),
                  static_cast<int>(sequence));
    return format_time("%Y%m%d-%H%M%S", local) + rest.data();
}

// The match is exact, case included. "image" is not in the list, although rows of that type exist,
// so a caller handling those has to test for it separately.
bool is_user_item_type(std::string_view type) {
    for (std::string_view known : {"api", "url", "text", "card", "prompt", "wallet", "account"}) {
        if (type == known) {
            return true;
        }
    }
    return false;
}

// update_item_type stores this answer as the row's secret flag, so a type added here also changes
// what a later type change writes.
bool is_sensitive_item_type(std::string_view type) {
    return type == "api" || type == "card" || type == "wallet" || type == "account";
}

std::expected<Item, AppError> load_item_checked(Connection& connection, std::int64_t id) {
    auto item = fetch_item(connection, id);
    if (!item) {
        return std::unexpected(make_app_error(kItemNotFound, item.error().message));
    }
    // Stricter than fetch_item, which returns an item with unopened fields left empty. Here one
    // such field turns the whole answer into an error that carries the list, so an emptied field
    // is not taken for a truly empty one.
    if (!item->field_status.empty()) {
        AppError error = make_app_error(kItemIntegrityFailed, "item_integrity_failed");
        error.details = std::move(item->field_status);
        return std::unexpected(std::move(error));
    }
    return std::move(*item);
}

// Each field present in the patch is written by its own statement, all in one transaction, so the
// patch takes effect whole or not at all.
DbResult<SavedItem> update_item_fields(Connection& connection, std::int64_t id,
                                       const ItemPatch& patch) {
    struct Field {
        std::string_view column;
        std::string_view sql;
        std::optional<std::string> value;
    };
    // The value decides whether a statement runs: an absent one is skipped, while an empty text is
    // present and clears the field. The column name also goes into the seal, so it must match the
    // column in the statement beside it.
    std::array<Field, 5> fields = {{
        {"title", "UPDATE items SET title = ?1, updated_at = ?2 WHERE id = ?3", patch.title},
        {"content", "UPDATE items SET content = ?1, updated_at = ?2 WHERE id = ?3", patch.content},
        {"meta", "UPDATE items SET meta = ?1, updated_at = ?2 WHERE id = ?3",
         patch.meta ? std::optional(compact(*patch.meta)) : std::nullopt},
        {"tags", "UPDATE items SET tags = ?1, updated_at = ?2 WHERE id = ?3", patch.tags},
        {"note", "UPDATE items SET note = ?1, updated_at = ?2 WHERE id = ?3", patch.note},
    }};
    std::optional<std::string> saved_hash;
    auto transaction = begin_sealing_write(connection);
    if (!transaction) {
        return std::unexpected(std::move(transaction.error()));
    }
    for (const Field& field : fields) {
        // A patch without fields runs no statement: updated_at keeps its value and the item is
        // simply read back.
        if (!field.value) {
            continue;
        }
        if (field.column == "content") {
            // Left unset when the content is not in the patch; read_back then hashes the stored
            // content instead.
            saved_hash = content_hash(*field.value);
        }
        const std::string sealed = seal_item_field(id, field.column, *field.value);
        // The time is taken anew for each field, so updated_at ends as the time of the last field
        // written.
        if (auto written = connection.run(field.sql, {sealed, now_utc_rfc3339(), id}); !written) {
            return std::unexpected(std::move(written.error()));
        }
    }
    if (auto committed = transaction->commit(); !committed) {
        return std::unexpected(std::move(committed.error()));
    }
    return read_back(connection, id, std::move(saved_hash));
}

DbResult<SavedItem> update_item_title(Connection& connection, std::int64_t id,
                                      std::string_view title) {
    auto written = run_sealing_write(
        connection, "UPDATE items SET title = ?1, updated_at = ?2 WHERE id = ?3",
        [&](Statement& update) {
            // Sealing happens within the callback, which run_sealing_write calls only after the
            // key check has passed.
            return update.bind_all({seal_item_field(id, "title", title), now_utc_rfc3339(), id});
        });
    if (!written) {
        return std::unexpected(std::move(written.error()));
    }
    return read_back(connection, id, std::nullopt);
}

DbResult<SavedItem> update_item_content(Connection& connection, std::int64_t id,
                                        std::string_view content, const nlohmann::json& meta,
                                        std::string_view title) {
    // Hashed from the text as given, so the caller can compare it with what it sent in.
    std::string saved_hash = content_hash(content);
    auto written = run_sealing_write(
        connection,
        "UPDATE items SET content = ?1, meta = ?2, title = ?3, updated_at = ?4 WHERE id = ?5",
        [&](Statement& update) {
            // Content, metadata and title go into one statement because the latter two describe
            // the content; a reader never finds new content beside an old title.
            return update.bind_all({seal_item_field(id, "content", content),
                                    seal_item_field(id, "meta", compact(meta)),
                                    seal_item_field(id, "title", title), now_utc_rfc3339(), id});
        });
    if (!written) {
        return std::unexpected(std::move(written.error()));
    }
    return read_back(connection, id, std::move(saved_hash));
}

DbResult<SavedItem> update_item_type(Connection& connection, std::int64_t id, std::string_view type,
                                     const nlohmann::json& meta, std::string_view title) {
    // The update trigger takes a row that turns sensitive out of the search index, so the index
    // needs no rebuild here (a rebuild re-derives every indexed row).
    auto written = run_sealing_write(
        connection,
        "UPDATE items SET type = ?1, meta = ?2, title = ?3, secret = ?4, updated_at = ?5 "
        "WHERE id = ?6",
        [&](Statement& update) {
            // The secret flag follows the new type and replaces the old flag: a change from "text"
            // to "card" sets 1, and one back to "text" sets 0.
            return update.bind_all({type, seal_item_field(id, "meta", compact(meta)),
                                    seal_item_field(id, "title", title),
                                    is_sensitive_item_type(type) ? 1 : 0, now_utc_rfc3339(), id});
        });
    if (!written) {
        return std::unexpected(std::move(written.error()));
    }
    // The content was not written, so read_back takes the hash from the stored text.
    return read_back(connection, id, std::nullopt);
}

// pinned is stored unsealed, so a single statement is enough and no key is asked for. A field that
// does not open then shows up in field_status of the returned item, without failing the call.
DbResult<SavedItem> update_item_pinned(Connection& connection, std::int64_t id, bool pinned) {
    auto written = connection.run("UPDATE items SET pinned = ?1, updated_at = ?2 WHERE id = ?3",
                                  {pinned ? 1 : 0, now_utc_rfc3339(), id});
    if (!written) {
        return std::unexpected(std::move(written.error()));
    }
    return read_back(connection, id, std::nullopt);
}

DbResult<SavedItem> mark_item_used(Connection& connection, std::int64_t id) {
    // The addition is done by the database, so two uses in a row both count without reading the
    // old number first. updated_at is left alone, as a use changes nothing in the item's content.
    auto written = connection.run(
        "UPDATE items SET use_count = use_count + 1, last_used_at = ?1 WHERE id = ?2",
        {now_utc_rfc3339(), id});
    if (!written) {
        return std::unexpected(std::move(written.error()));
    }
    return read_back(connection, id, std::nullopt);
}

}  // namespace tekamo
