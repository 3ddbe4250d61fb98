/*
 * Turns item commands into database calls and their results into replies. Arguments are read
 * before the database is touched; then comes the state gate, then the lock on `db_conn`, then the
 * vault check where a command has one. Commands that change an existing item share one frame,
 * which loads the item and hands it to a small edit step that decides on type, meta and title.
 * Counting and fetching one item skip the vault check and report errors as plain text, while
 * creating, listing and editing answer with error objects. Failures travel as `std::expected`
 * values, except malformed patch values, which throw.
 */
#include "store/items_commands.h"

#include "common/json_convert.h"
#include "common/text.h"
#include "crypto/sealed_field.h"
#include "detect/detect.h"
#include "detect/meta.h"
#include "detect/wallet.h"
#include "store/app_error.h"
#include "store/app_state.h"
#include "store/items.h"
#include "store/items_corpus.h"
#include "store/items_list.h"

namespace tekamo {

namespace {

using nlohmann::json;

// Refusals sent through invalid_argument by the editing commands. Creation answers blank content
// with kEmptyContent instead.
constexpr std::string_view kBlankContent = "内容不能为空";
constexpr std::string_view kImageContent = "图片条目不能改正文";
constexpr std::string_view kImageType = "图片条目不能改类型";
constexpr std::string_view kWalletContent = "钱包条目的内容必须仍是一个地址";
constexpr std::string_view kNotOneWallet = "这条内容不是单个钱包地址，不能设为钱包类型";

Reply error_object(const AppError& error) {
    return Reply::error_object(to_ordered_json(app_error_to_json(error)));
}

// Both outcomes of a command end here, so `to_json` is called only when there is a value to
// convert.
template <typename T>
Reply answer_object(std::expected<T, AppError> result,
                    nlohmann::ordered_json (*to_json)(const T&)) {
    if (!result) {
        return error_object(result.error());
    }
    return Reply::success(to_json(*result));
}

// Takes `db_conn` itself (no second check for a moving folder; require_unlocked makes it).
std::expected<DbGuard, AppError> take_db_conn(AppState& state) {
    // The guard leaves inside the returned value, so the lock stays held for as long as the caller
    // keeps that value.
    DbGuard guard = state.db_conn.lock();
    if (guard.poisoned()) {
        return std::unexpected(make_app_error(kInternalError, kPoisonedLockMessage));
    }
    return guard;
}

// Moves a store result into the error type of the commands: db_internal_error picks the answer, so
// a row that vanished is still told apart from other database failures.
std::expected<SavedItem, AppError> saved_or_error(DbResult<SavedItem> saved) {
    if (!saved) {
        return std::unexpected(db_internal_error(saved.error()));
    }
    return std::move(*saved);
}

// The title once the fields are parsed again: one the program made from the stored fields is
// made again from the new ones, one the user wrote stays. Making it again from the stored
// fields tells which it is, so stored rows need no mark (and titles made before keep working).
std::string title_after_reparse(const Item& item, std::string_view type, const json& meta,
                                std::string_view content) {
    // The comparison needs the item as it was loaded, before any new type, meta or content is put
    // into it. A title the user typed that happens to equal the suggestion counts as made by the
    // program and is replaced too.
    if (item.title != suggest_title(item.type, item.meta, item.content)) {
        return item.title;
    }
    return suggest_title(type, meta, content);
}

// The frame of the commands that change one item: state gate, connection, vault key, the item
// loaded and checked, then `edit`; the connection is released before the answer is written.
template <typename Edit>
Reply edit_item(AppState& state, std::int64_t id, Edit edit) {
    // The inner function gives the early exits one way out, and its end is what drops the guard:
    // `connection` is local to it, so the conversion to JSON below runs without the lock.
    std::expected<SavedItem, AppError> result = [&]() -> std::expected<SavedItem, AppError> {
        if (auto passed = check_app_state(state); !passed) {
            return std::unexpected(std::move(passed.error()));
        }
        auto connection = take_db_conn(state);
        if (!connection) {
            return std::unexpected(std::move(connection.error()));
        }
        // The vault check reads through the connection, so it can only come after the lock is
        // taken. It must also pass before the item is loaded, since the stored fields are sealed.
        if (auto unlocked = require_unlocked(state, **connection); !unlocked) {
            return std::unexpected(std::move(unlocked.error()));
        }
        auto item = load_item_checked(**connection, id);
        if (!item) {
            return std::unexpected(std::move(item.error()));
        }
        // The edit step runs with the lock held. It has to work on the connection it is given and
        // must not call take_db_conn again.
        return edit(**connection, std::move(*item));
    }();
    return answer_object<SavedItem>(std::move(result), saved_item_to_json);
}

// A patch value: absent and null leave the field; anything but text is refused like an argument.
std::optional<std::string> patch_text(const CommandContext& context, const json& patch,
                                      std::string_view key) {
    const auto found = patch.find(key);
    if (found == patch.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_string()) {
        // With a patch of {"title": 5} the text ends in "invalid type: number, expected a string
        // for key title". The throw happens while arguments are read, before edit_item takes the
        // lock, so nothing has been written.
        throw InvalidArgs{"invalid args `patch` for command `" + std::string(context.command) +
                          "`: invalid type: " + found->type_name() +
                          ", expected a string for key " + std::string(key)};
    }
    return found->get<std::string>();
}

// An empty string is a present value, not an absent one: for `tags` and `note` it clears the
// field, while `title` and `content` get their own handling in update_item_command. `meta` is JSON
// rather than text, so it goes around patch_text but keeps the same rule for absent and null.
ItemPatch read_patch(const CommandContext& context) {
    const json& patch = context.args.object("patch");
    ItemPatch read;
    read.title = patch_text(context, patch, "title");
    read.content = patch_text(context, patch, "content");
    if (const auto meta = patch.find("meta"); meta != patch.end() && !meta->is_null()) {
        read.meta = *meta;
    }
    read.tags = patch_text(context, patch, "tags");
    read.note = patch_text(context, patch, "note");
    return read;
}

// Trimming serves the test alone: an address with spaces or a line break around it passes, and the
// callers keep the content as it was received.
bool is_one_wallet_address(std::string_view content) {
    return is_wallet_address(trim(content));
}

}  // namespace

Reply stats_command(const CommandContext& context) {
    AppState& state = state_of(context);
    if (auto passed = check_app_state(state); !passed) {
        return Reply::error_text(app_error_text(passed.error()));
    }
    // The lock lives only inside this inner function, so it is released before the reply is built.
    DbResult<std::int64_t> count = [&]() -> DbResult<std::int64_t> {
        auto connection = state.db_conn.lock();
        if (connection.poisoned()) {
            // No SQLite call has failed here, so the code is 0 and the message alone carries the
            // reason.
            return std::unexpected(DbError{0, std::string(kPoisonedLockMessage)});
        }
        return count_active_items(*connection);
    }();
    if (!count) {
        return Reply::error_text(count.error().message);
    }
    return Reply::success(*count);
}

// There is no vault check here, and fields that do not open are no error: the item is still
// answered as a success, with those fields empty and named in `field_status`. The editing commands
// refuse such an item.
Reply get_item_command(const CommandContext& context) {
    const std::int64_t id = arg_item_id(context.args, "id");
    AppState& state = state_of(context);
    if (auto passed = check_app_state(state); !passed) {
        return Reply::error_text(app_error_text(passed.error()));
    }
    DbResult<Item> item = [&]() -> DbResult<Item> {
        auto connection = state.db_conn.lock();
        if (connection.poisoned()) {
            return std::unexpected(DbError{0, std::string(kPoisonedLockMessage)});
        }
        return fetch_item(*connection, id);
    }();
    if (!item) {
        return Reply::error_text(db_error_text(item.error()));
    }
    return Reply::success(item_to_json(*item));
}

Reply create_item_command(const CommandContext& context) {
    const std::string content = context.args.text("content");
    const std::optional<std::string> type_hint = context.args.optional_text("typeHint");
    AppState& state = state_of(context);
    if (auto passed = check_app_state(state); !passed) {
        return error_object(passed.error());
    }
    // Only the test is trimmed; content with text in it is stored with its surrounding whitespace.
    if (trim(content).empty()) {
        return error_object(invalid_argument(kEmptyContent));
    }
    // Detection runs even when a hint is given, because its type is the fallback and its meta may
    // be reused. A hint of "card" wins over a detected "text", but a hint of "image" is no user
    // type and gives way to the detected one. This work is done before the lock is taken.
    DetectResult detected = detect_text_type(content);
    const std::string type =
        type_hint && is_user_item_type(*type_hint) ? *type_hint : detected.type;
    // Taken from the final type, not the detected one, so text hinted as "account" is stored as
    // secret even if detection saw plain text.
    const bool secret = is_sensitive_item_type(type);
    std::expected<SavedItem, AppError> saved = [&]() -> std::expected<SavedItem, AppError> {
        auto connection = take_db_conn(state);
        if (!connection) {
            return std::unexpected(std::move(connection.error()));
        }
        if (auto unlocked = require_unlocked(state, **connection); !unlocked) {
            return std::unexpected(std::move(unlocked.error()));
        }
        // The detected meta fits only the detected type. When a hint chose another type, the
        // fields are parsed again for that one, so type and meta always agree in the new row.
        const json meta =
            type == detected.type ? std::move(detected.meta) : build_meta_for_type(type, content);
        const std::string title = suggest_title(type, meta, content);
        return saved_or_error(insert_item(**connection, type, title, content, meta, secret));
    }();
    return answer_object<SavedItem>(std::move(saved), saved_item_to_json);
}

Reply list_items_command(const CommandContext& context) {
    ListRequest request;
    request.query = context.args.optional_text("query");
    request.type_filter = context.args.optional_text("typeFilter");
    request.cursor = context.args.optional_text("cursor");
    request.limit = arg_limit(context.args, "limit");
    request.generation = arg_generation(context.args, "generation");
    // The page is already converted when the warmup is released. The release follows failed lists
    // and later pages as well, so a first list that fails does not leave the warmup held.
    Reply reply =
        answer_object<ItemPage>(list_items(state_of(context), request), item_page_to_json);
    // The first page has its answer: what reads every row for the search may start now.
    release_held_search_warmup();
    return reply;
}

Reply update_item_command(const CommandContext& context) {
    const std::int64_t id = arg_item_id(context.args, "id");
    ItemPatch patch = read_patch(context);
    return edit_item(state_of(context), id,
                     [&](Connection& connection, Item item) -> std::expected<SavedItem, AppError> {
                         // A blank title asks for the suggested one, made from the stored type,
                         // meta and content. Other titles in a patch are stored as received,
                         // without trimming.
                         if (patch.title && trim(*patch.title).empty()) {
                             patch.title = suggest_title(item.type, item.meta, item.content);
                         }
                         // Refused before update_item_fields runs, so a patch with blank content
                         // writes none of its other fields either.
                         if (patch.content && trim(*patch.content).empty()) {
                             return std::unexpected(invalid_argument(kBlankContent));
                         }
                         return saved_or_error(update_item_fields(connection, id, patch));
                     });
}

Reply update_title_command(const CommandContext& context) {
    const std::int64_t id = arg_item_id(context.args, "id");
    const std::string title = context.args.text("title");
    return edit_item(state_of(context), id,
                     [&](Connection& connection, Item item) -> std::expected<SavedItem, AppError> {
                         // The view points into `title`, which outlives the edit step because
                         // edit_item runs it before returning. "  Bank " is stored as "Bank". A
                         // blank title returns to the suggestion, which title_after_reparse then
                         // recognises, so it follows later content changes again.
                         const std::string_view trimmed = trim(title);
                         const std::string stored =
                             trimmed.empty() ? suggest_title(item.type, item.meta, item.content)
                                             : std::string(trimmed);
                         return saved_or_error(update_item_title(connection, id, stored));
                     });
}

Reply update_content_command(const CommandContext& context) {
    const std::int64_t id = arg_item_id(context.args, "id");
    const std::string content = context.args.text("content");
    // edit_item passes the same gate again. Checking here first lets a failing state answer before
    // the complaint about blank content does.
    if (auto passed = check_app_state(state_of(context)); !passed) {
        return error_object(passed.error());
    }
    if (trim(content).empty()) {
        return error_object(invalid_argument(kBlankContent));
    }
    return edit_item(
        state_of(context), id,
        [&](Connection& connection, Item item) -> std::expected<SavedItem, AppError> {
            if (item.type == "image") {
                return std::unexpected(invalid_argument(kImageContent));
            }
            if (item.type == "wallet" && !is_one_wallet_address(content)) {
                return std::unexpected(invalid_argument(kWalletContent));
            }
            // The type is kept and not detected again, so new text is parsed as what the item
            // already is, even if it looks like something else.
            const json meta = build_meta_for_type(item.type, content);
            // Content without fields to parse keeps its title.
            const std::string title =
                meta.empty() ? item.title : title_after_reparse(item, item.type, meta, content);
            return saved_or_error(update_item_content(connection, id, content, meta, title));
        });
}

Reply set_item_type_command(const CommandContext& context) {
    const std::int64_t id = arg_item_id(context.args, "id");
    const std::string kind = context.args.text("kind");
    if (auto passed = check_app_state(state_of(context)); !passed) {
        return error_object(passed.error());
    }
    // " card " is accepted as "card", and a refusal quotes the trimmed word.
    const std::string type(trim(kind));
    if (!is_user_item_type(type)) {
        return error_object(invalid_argument("不支持的类型：" + type));
    }
    return edit_item(state_of(context), id,
                     [&](Connection& connection, Item item) -> std::expected<SavedItem, AppError> {
                         if (item.type == "image") {
                             return std::unexpected(invalid_argument(kImageType));
                         }
                         // Choosing the type the item already has writes nothing, so `updated_at`
                         // stays. The hash must be taken before the item is moved into the answer,
                         // since the move gives its content away.
                         if (item.type == type) {
                             std::string hash = content_hash(item.content);
                             return SavedItem{std::move(item), std::move(hash)};
                         }
                         if (type == "wallet" && !is_one_wallet_address(item.content)) {
                             return std::unexpected(invalid_argument(kNotOneWallet));
                         }
                         // The content stays as stored; only what is derived from it changes. The
                         // old type and meta are still in `item`, which lets title_after_reparse
                         // tell whether the title was a suggestion.
                         const json meta = build_meta_for_type(type, item.content);
                         const std::string title =
                             title_after_reparse(item, type, meta, item.content);
                         return saved_or_error(update_item_type(connection, id, type, meta, title));
                     });
}

Reply set_pinned_command(const CommandContext& context) {
    const std::int64_t id = arg_item_id(context.args, "id");
    const bool pinned = context.args.flag("pinned");
    // The loaded item is not used, but loading it still matters: a missing id or a field that does
    // not open is refused before the flag is written.
    return edit_item(state_of(context), id,
                     [&](Connection& connection, Item) -> std::expected<SavedItem, AppError> {
                         return saved_or_error(update_item_pinned(connection, id, pinned));
                     });
}

Reply record_use_command(const CommandContext& context) {
    const std::int64_t id = arg_item_id(context.args, "id");
    // The frame applies here too, so counting a use needs an unlocked vault and an item whose
    // fields all open. The answer carries the item as mark_item_used returns it, not the one
    // loaded before.
    return edit_item(state_of(context), id,
                     [&](Connection& connection, Item) -> std::expected<SavedItem, AppError> {
                         return saved_or_error(mark_item_used(connection, id));
                     });
}

}  // namespace tekamo
