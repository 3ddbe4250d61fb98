#include "ai/command_frame.h"

#include "ai/chat.h"
#include "ai/quota.h"
#include "common/json_convert.h"

namespace tekamo {

namespace {

// The settings of one call, read with the lock held and the quota checked; the lock is released
// on return.
std::expected<AiConfig, AppError> settings_for_call(AppState& state,
                                                    const AiLockedStep& locked_step,
                                                    const AiArgumentCheck& argument_check) {
    if (auto passed = check_app_state(state); !passed) {
        return std::unexpected(std::move(passed.error()));
    }
    if (argument_check) {
        if (auto checked = argument_check(); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
    }
    std::expected<DbGuard, AppError> connection = lock_db(state);
    if (!connection) {
        return std::unexpected(std::move(connection.error()));
    }
    if (locked_step) {
        if (auto done = locked_step(**connection); !done) {
            return std::unexpected(std::move(done.error()));
        }
    }
    AiConfig config = load_ai_config(**connection);
    if (auto allowed = check_ai_quota(**connection, config.channel); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    return config;
}

std::expected<void, AppError> count_hosted_use(AppState& state) {
    std::expected<DbGuard, AppError> connection = lock_db(state);
    if (!connection) {
        return std::unexpected(std::move(connection.error()));
    }
    return record_official_ai_use(**connection);
}

}  // namespace

Reply ai_error_reply(const AppError& error) {
    return Reply::error_object(to_ordered_json(app_error_to_json(error)));
}

Reply run_ai_action(AppState& state, const AiActionBody& body, const AiLockedStep& locked_step,
                    const AiArgumentCheck& argument_check) {
    std::expected<AiConfig, AppError> config =
        settings_for_call(state, locked_step, argument_check);
    if (!config) {
        return ai_error_reply(config.error());
    }
    // The channel as loaded decides the count, whatever the body did with its copy.
    const std::string channel = config->channel;
    // Every key of the pool, for the answer: whatever the body made of the service's text, no key
    // is shown.
    const std::vector<std::string> keys = split_api_keys(config->byok_api_key);
    std::expected<std::string, AppError> result = body(*config);
    if (!result) {
        return ai_error_reply(result.error());
    }
    *result = mask_keys_in(*result, keys);
    if (channel == kAiChannelOfficial) {
        if (auto counted = count_hosted_use(state); !counted) {
            return ai_error_reply(counted.error());
        }
    }
    return Reply::success(std::move(*result));
}

}  // namespace tekamo
