#pragma once
// A restore whose swap-in was interrupted (the process killed, the power gone, or a roll-back
// that failed) leaves its journal in the data folder (store/restore_journal.h). Settling it puts
// the data back in one piece: a swap that was still under way is undone from its pre-restore
// copy (the old rows and the old images), a swap that had finished is only tidied up. The start-
// up does this before anything else reads the data, and a new restore before it begins.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/sqlite.h"

namespace tekamo {

inline constexpr std::string_view kInterruptedRestoreTitle = "塔卡墨 - 恢复备份中断提示";

struct SettledRestore {
    enum class Outcome {
        none,         // no journal
        rolled_back,  // the data is as before the restore
        finished,     // the data is the backup's
        unsettled,    // the journal stays; its copies are kept for the next try
    };
    Outcome outcome = Outcome::none;
    std::string notice;  // what the user is told; empty for none
};

// The caller holds the live connection (at start-up, before anyone else can).
SettledRestore settle_interrupted_restore(Connection& live,
                                          const std::filesystem::path& data_folder,
                                          const std::filesystem::path& images_folder);

// At start-up: removes the ".restore-" folders of restores that never ended and settles an
// interrupted swap; the notice to show, if any.
std::optional<std::string> recover_restore_at_start(Connection& live,
                                                    const std::filesystem::path& data_folder,
                                                    const std::filesystem::path& images_folder);

}  // namespace tekamo
