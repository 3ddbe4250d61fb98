#pragma once
// Moving the data (database and images) into another folder while the program runs. The old
// folder keeps its files; location.txt is pointed at the new one and the live connection is
// switched over. Also the two broadcasts that follow a move.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/dispatcher.h"
#include "platform/platform.h"
#include "store/app_error.h"
#include "store/app_state.h"
#include "store/vault_key.h"

namespace tekamo {

// Sets db_switching from false to true; DB_SWITCHING when a move already runs.
std::expected<void, AppError> begin_db_switch(AppState& state);

// At start-up, before the database opens: a move the record names is finished when location.txt
// names its target and undone otherwise. The notice for the user, when there was such a move.
std::optional<std::string> finish_interrupted_move();

inline constexpr std::string_view kDataFolderNoticeTitle = "塔卡墨 - 数据位置";

struct MovedData {
    std::string path;         // the new folder, as the page gave it (trimmed)
    std::size_t skipped = 0;  // links and special entries of the images folder, not copied
    std::string old_images;
};

// Only an empty folder, or one still to be made, is taken. A failure, or a kill at any instant,
// leaves the data where it was or whole in the new folder, and removes only what the move made.
// The switch is announced through `platform`.
std::expected<MovedData, std::string> change_data_dir(AppState& state, Platform* platform,
                                                      std::string_view path);
std::string skipped_entries_notice(const MovedData& moved);

void emit_items_changed(Platform* platform);
void emit_security_status_changed(Platform* platform, const SecurityStatus& status);

Reply pick_data_dir_command(const CommandContext& context);
Reply change_data_dir_command(const CommandContext& context);

}  // namespace tekamo
