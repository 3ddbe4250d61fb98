#pragma once
// Where a finished backup is handed to the cloud drive: when a drive is linked, its upload of
// the archive (and the pruning of the cloud folder to `keep`) starts on its own thread. Until the
// drive link exists no drive is ever linked, and nothing happens.
#include <cstdint>
#include <string>

namespace tekamo {

void start_drive_upload_if_linked(const std::string& archive_path, std::int64_t keep);

}  // namespace tekamo
