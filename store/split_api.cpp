/*
 * Splits one stored API item that describes several platforms into one item per platform. The
 * command checks the state, takes the database lock and checks that the store is unlocked; under
 * that lock the source is loaded and tested, each platform is written out as text, and that text
 * is parsed again to give the new item its meta. The source is soft-deleted last, once every new
 * item exists. If a step fails, the items created so far are deleted again and the page receives
 * the error.
 */
#include "store/split_api.h"

#include "common/json_convert.h"
#include "detect/api_config.h"
#include "store/app_state.h"
#include "store/image_cleanup.h"
#include "store/recycle_bin.h"

namespace tekamo {

namespace {

using nlohmann::json;

// The name of a platform that has none; it serves as the item's title and as the heading of its
// text.
constexpr std::string_view kDefaultPlatformName = "API 平台";
// A group with this name is written without a heading, so its fields follow on directly.
constexpr std::string_view kUnheadedGroup = "公共配置";
constexpr std::string_view kOnlyApiItems = "只有 API 类型的记录才支持拆分";
constexpr std::string_view kSinglePlatform = "检测到仅有单个平台，无需拆分";

// The value under `key` when it is a text, else `fallback`.
std::string text_or(const json& object, std::string_view key, std::string_view fallback) {
    if (!object.is_object()) {
        return std::string(fallback);
    }
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>()
                                                       : std::string(fallback);
}

// The pointer leads into `object` and is valid only while that object lives unchanged; null stands
// for a missing key, a value that is no array, or a parent that is no object.
const json* array_at(const json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found != object.end() && found->is_array() ? &*found : nullptr;
}

void append_group(std::string& text, const json& group, const std::string& base_url) {
    if (!group.is_object()) {
        return;
    }
    const std::string name = text_or(group, "name", "");
    // Named groups become sections: a group "x" with a field k = v adds a blank line, "[x]" and
    // "k: v".
    if (!name.empty() && name != kUnheadedGroup) {
        text += "\n[" + name + "]\n";
    }
    const json* fields = array_at(group, "fields");
    if (fields == nullptr) {
        return;
    }
    for (const json& field : *fields) {
        const std::string key = text_or(field, "key", "");
        const std::string value = text_or(field, "value", "");
        // Already on the base URL line.
        if (key.starts_with("base_url") && value == base_url) {
            continue;
        }
        // A `base_url` field with a different value is kept, so a second address of the same
        // platform is not lost.
        text += key + ": " + value + "\n";
    }
}

// Builds the text that becomes the new item's content and the input of parse_api_config. For name
// "A", base URL "u" and an unheaded group with k = v it gives "# A", "base_url: u", a blank line
// and "k: v".
std::string platform_text(const json& platform, const std::string& name) {
    const std::string base_url = text_or(platform, "base_url", "");
    std::string text = "# " + name + "\n";
    if (!base_url.empty()) {
        text += "base_url: " + base_url + "\n\n";
    }
    if (const json* groups = array_at(platform, "groups")) {
        for (const json& group : *groups) {
            append_group(text, group, base_url);
        }
    }
    return text;
}

// The caller must hold the database lock for the whole call, since the load, the inserts and any
// undo share this one connection.
std::expected<std::vector<SavedItem>, AppError> split_under_lock(Connection& connection,
                                                                 std::int64_t id) {
    auto item = load_item_checked(connection, id);
    if (!item) {
        return std::unexpected(std::move(item.error()));
    }
    if (item->type != "api") {
        return std::unexpected(invalid_argument(kOnlyApiItems));
    }
    // Points into `item->meta`, so `item` has to outlive the split below.
    const json* platforms = array_at(item->meta, "platforms");
    // One platform would only yield a copy of the source, so at least two are required.
    if (platforms == nullptr || platforms->size() < 2) {
        return std::unexpected(invalid_argument(kSinglePlatform));
    }
    std::vector<SavedItem> saved;
    std::vector<std::int64_t> created_ids;
    auto split = split_api_platforms(connection, *platforms, item->note, id, saved, created_ids);
    if (!split) {
        // Undoes a split that stopped midway: if the third insert fails, the first two items are
        // deleted. A failed delete is ignored so that the page still gets the error that caused
        // the undo.
        for (const std::int64_t created : created_ids) {
            (void)delete_item_row(connection, created);
        }
        return std::unexpected(std::move(split.error()));
    }
    return saved;
}

}  // namespace

// `saved` and `created_ids` are filled as the items are inserted, so after a failure the caller
// can see what already exists. This function undoes nothing itself.
std::expected<void, AppError> split_api_platforms(Connection& connection, const json& platforms,
                                                  std::string_view note, std::int64_t source_id,
                                                  std::vector<SavedItem>& saved,
                                                  std::vector<std::int64_t>& created_ids) {
    for (const json& platform : platforms) {
        const std::string name = text_or(platform, "name", kDefaultPlatformName);
        const std::string text = platform_text(platform, name);
        auto inserted = insert_item(connection, "api", name, text, parse_api_config(text), true);
        if (!inserted) {
            return std::unexpected(db_internal_error(inserted.error()));
        }
        if (!note.empty()) {
            ItemPatch patch;
            patch.note = std::string(note);
            (void)update_item_fields(connection, inserted->item.id, patch);
        }
        // The id has to be taken before the next line moves the item away.
        created_ids.push_back(inserted->item.id);
        saved.push_back(std::move(*inserted));
    }
    // Comes after all the inserts, so an insert that fails leaves the source where it was.
    auto deleted = soft_delete_item(connection, source_id);
    if (!deleted) {
        // The error is either a database failure, which brings its own message, or a missing item,
        // for which the text is built from the id.
        const std::string text = std::holds_alternative<DbError>(deleted.error())
                                     ? std::get<DbError>(deleted.error()).message
                                     : item_missing_text(source_id);
        return std::unexpected(make_app_error(kInternalError, text));
    }
    return {};
}

Reply split_api_item_command(const CommandContext& context) {
    const std::int64_t id = arg_item_id(context.args, "id");
    AppState& state = state_of(context);
    // Running the checks in a lambda lets each one return early with its error, and ends the
    // guard's scope there: the database lock is released before the reply is built.
    auto result = [&]() -> std::expected<std::vector<SavedItem>, AppError> {
        if (auto passed = check_app_state(state); !passed) {
            return std::unexpected(std::move(passed.error()));
        }
        DbGuard connection = state.db_conn.lock();
        if (connection.poisoned()) {
            return std::unexpected(make_app_error(kInternalError, kPoisonedLockMessage));
        }
        if (auto unlocked = require_unlocked(state, *connection); !unlocked) {
            return std::unexpected(std::move(unlocked.error()));
        }
        return split_under_lock(*connection, id);
    }();
    if (!result) {
        return Reply::error_object(to_ordered_json(app_error_to_json(result.error())));
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const SavedItem& item : *result) {
        out.push_back(saved_item_to_json(item));
    }
    return Reply::success(std::move(out));
}

}  // namespace tekamo
