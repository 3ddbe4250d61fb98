/*
 * Carries the settings record between a page, the database and the cached copy. A record sent by a
 * page is read over fresh defaults, and a wrong type becomes an exception naming the command and
 * the field. Committing takes the database lock and the cache lock one after the other, never
 * together, and announces the record once both are released.
 */
#include "store/settings_commands.h"

#include "ipc/events.h"
#include "platform/platform.h"
#include "store/app_error.h"
#include "store/app_state.h"

namespace tekamo {

namespace {

using nlohmann::json;

// The framework's object check, naming the record the page should have sent.
const json& settings_object(const CommandContext& context, std::string_view key) {
    try {
        return context.args.object(key);
    } catch (InvalidArgs& failure) {
        constexpr std::string_view kGeneric = "expected a JSON object";
        // Replaces just the ending of the message, so whatever precedes it stays; a message with
        // another ending passes on untouched.
        if (failure.text.ends_with(kGeneric)) {
            failure.text.replace(failure.text.size() - kGeneric.size(), kGeneric.size(),
                                 "expected struct Settings");
        }
        // Rethrows the caught object itself, with the edited text, because it was caught by
        // reference.
        throw;
    }
}

}  // namespace

void emit_settings_changed(Platform* platform, const Settings& settings) {
    emit_event(platform, kSettingsChanged, serialize_settings(settings));
}

Settings read_settings_arg(const CommandContext& context, std::string_view key) {
    // A fresh record has `from_fallback` unset, so save_settings will not refuse it on that
    // ground.
    Settings settings;
    if (auto read = read_settings_json(settings_object(context, key), settings); !read) {
        throw InvalidArgs("invalid args `" + std::string(key) + "` for command `" +
                          std::string(context.command) + "`: " + read.error().reason +
                          " for field `" + read.error().key + "`");
    }
    return settings;
}

std::expected<void, std::string> commit_settings(AppState& state, Platform* platform,
                                                 const Settings& settings) {
    {
        auto connection = state.db_conn.lock();
        if (connection.poisoned()) {
            return std::unexpected(std::string(kPoisonedLockMessage));
        }
        // Returning here leaves the cache and the listeners with the record they had.
        if (auto saved = save_settings(*connection, settings); !saved) {
            return std::unexpected(saved.error().message);
        }
    }
    {
        auto cache = state.settings_cache.lock();
        if (!cache.poisoned()) {
            *cache = settings;
        }
    }
    emit_settings_changed(platform, settings);
    return {};
}

Reply get_settings_command(const CommandContext& context) {
    return Reply::success(serialize_settings(settings_snapshot(state_of(context))));
}

}  // namespace tekamo
