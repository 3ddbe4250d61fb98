#pragma once
// Reading, storing and announcing the settings record.
#include <expected>
#include <string>
#include <string_view>

#include "ipc/dispatcher.h"
#include "platform/platform.h"
#include "store/app_state.h"

namespace tekamo {

// Broadcasts "settings-changed" with the record through `platform`; the callers ignore a
// failure.
void emit_settings_changed(Platform* platform, const Settings& settings);

// The record a page sent under `key`: a JSON object whose missing keys take their defaults (so
// a missing key resets that setting) and whose unknown keys are ignored. A value of the wrong
// type refuses the call as an invalid argument. Not normalised.
Settings read_settings_arg(const CommandContext& context, std::string_view key);

// A changed record, in the one order every writer follows: saved under `db_conn` (released
// again), then the cache replaced (left alone when its lock is broken), then announced. Fails
// with the text the page receives when nothing could be stored; then nothing else happens.
std::expected<void, std::string> commit_settings(AppState& state, Platform* platform,
                                                 const Settings& settings);

Reply get_settings_command(const CommandContext& context);

}  // namespace tekamo
