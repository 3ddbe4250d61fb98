/*
 * Serves the AI status and update commands: reads the request into an AiConfig, takes the database
 * lock and answers with a status object, null or an error object. A blank key in a submitted form
 * stands for the saved one, as the status reports keys only in masked form. update_ai_config
 * follows that rule when saving, and with_saved_key_if_blank when a form is completed without
 * being saved.
 */
#include "ai/settings_commands.h"

#include <array>

#include "ai/quota.h"
#include "common/json_convert.h"
#include "common/text.h"
#include "store/app_state.h"

namespace tekamo {

namespace {

using nlohmann::json;

Reply error_object(const AppError& error) {
    return Reply::error_object(to_ordered_json(app_error_to_json(error)));
}

}  // namespace

AiConfig read_ai_config_arg(const Args& args, std::string_view command, std::string_view key) {
    const json& object = args.object(key);
    const auto refuse = [&](const std::string& reason) {
        // The throw is what lets `text` go on to use `found` without a further check.
        throw InvalidArgs("invalid args `" + std::string(key) + "` for command `" +
                          std::string(command) + "`: " + reason);
    };
    const auto text = [&](std::string_view field) -> std::string {
        const auto found = object.find(field);
        if (found == object.end()) {
            refuse("missing field `" + std::string(field) + "`");
        }
        if (!found->is_string()) {
            refuse("invalid type: " + describe_json_value(*found) +
                   ", expected a string for field `" + std::string(field) + "`");
        }
        return found->get<std::string>();
    };
    // Fields are read in this order, so the first bad one is the one reported. Only presence and
    // type are checked here.
    AiConfig config;
    config.channel = text("channel");
    config.byok_base_url = text("byok_base_url");
    config.byok_api_key = text("byok_api_key");
    config.byok_model = text("byok_model");
    return config;
}

std::string masked_key_pool(std::string_view key_text) {
    const std::vector<std::string> keys = split_api_keys(key_text);
    if (keys.empty()) {
        return "";
    }
    if (keys.size() == 1) {
        return mask_key_for_display(keys.front());
    }
    // Three keys show as "3 个 Key 轮询池 (first ~ last)" with both masked; the one between is only
    // counted.
    return std::to_string(keys.size()) + " 个 Key 轮询池 (" + mask_key_for_display(keys.front()) +
           " ~ " + mask_key_for_display(keys.back()) + ")";
}

nlohmann::ordered_json ai_status(Connection& connection) {
    const AiConfig config = load_ai_config(connection);
    const std::int64_t used = official_ai_uses_today(connection);
    // A key row that cannot be opened reads as empty, so it is reported here as no key.
    const std::size_t key_count = split_api_keys(config.byok_api_key).size();
    nlohmann::ordered_json status = nlohmann::ordered_json::object();
    status["channel"] = config.channel;
    status["official_quota_limit"] = kOfficialDailyLimit;
    status["official_quota_used"] = used;
    status["byok_base_url"] = config.byok_base_url;
    status["byok_model"] = config.byok_model;
    status["has_byok_key"] = key_count > 0;
    status["byok_key_masked"] = masked_key_pool(config.byok_api_key);
    status["byok_key_count"] = key_count;
    return status;
}

std::expected<void, AppError> update_ai_config(Connection& connection, const AiConfig& config,
                                               bool clear_key) {
    // The form is saved as it stands, so a set flag with a blank key empties the row.
    if (clear_key || !trim(config.byok_api_key).empty()) {
        return save_ai_config(connection, config);
    }
    const AiConfigRead stored = read_ai_config(connection);
    // Saving the blank key here would destroy a sealed key that may open again once its vault key
    // is held.
    if (stored.key_row_unreadable) {
        return save_ai_config_keeping_key_row(connection, config);
    }
    AiConfig keeping = config;
    // The stored key goes through the sealing step again, so one kept plain becomes sealed if a
    // vault key is now held.
    keeping.byok_api_key = stored.config.byok_api_key;
    return save_ai_config(connection, keeping);
}

AiConfig with_saved_key_if_blank(AiConfig form, const AiConfig& saved) {
    if (trim(form.byok_api_key).empty() && !trim(saved.byok_api_key).empty()) {
        form.byok_api_key = saved.byok_api_key;
    }
    return form;
}

std::expected<AiConfig, AppError> form_config_with_saved_key(AppState& state, AiConfig form) {
    std::expected<DbGuard, AppError> connection = lock_db(state);
    if (!connection) {
        return std::unexpected(std::move(connection.error()));
    }
    // The guard covers the read and is let go on return, so the caller goes on without this lock.
    return with_saved_key_if_blank(std::move(form), load_ai_config(**connection));
}

Reply get_ai_status_command(const CommandContext& context) {
    auto connection = lock_db(state_of(context));
    if (!connection) {
        return error_object(connection.error());
    }
    return Reply::success(ai_status(**connection));
}

Reply update_ai_config_command(const CommandContext& context) {
    // Bad arguments throw before the lock is taken and before anything is written.
    const AiConfig config = read_ai_config_arg(context.args, context.command, "config");
    const bool clear_key = context.args.optional_flag("clearByokKey").value_or(false);
    auto connection = lock_db(state_of(context));
    if (!connection) {
        return error_object(connection.error());
    }
    // The same lock spans the read and the write inside update_ai_config, so no other holder of it
    // can change the kept key in between.
    if (auto saved = update_ai_config(**connection, config, clear_key); !saved) {
        return error_object(saved.error());
    }
    return Reply::success(nullptr);
}

}  // namespace tekamo
