#pragma once
// Moving the data (database and images) into another folder while the program runs. The old
// folder keeps its files; location.txt is pointed at the new one and the live connection is
// switched over. Also the two broadcasts that follow a move.
#include <expected>
#include <string>
#include <string_view>

#include "ipc/dispatcher.h"
#include "store/app_error.h"
#include "store/app_state.h"
#include "store/vault_key.h"

namespace tekamo {

// Sets db_switching from false to true; DB_SWITCHING when a move already runs.
std::expected<void, AppError> begin_db_switch(AppState& state);

// The new folder's path text, or the page's message.
std::expected<std::string, std::string> change_data_dir(AppState& state, std::string_view path);

void emit_items_changed();
void emit_security_status_changed(const SecurityStatus& status);

Reply pick_data_dir_command(const CommandContext& context);
Reply change_data_dir_command(const CommandContext& context);

}  // namespace tekamo
