#include "backup/upload_hook.h"

namespace tekamo {

void start_drive_upload_if_linked(const std::string& /*archive_path*/, std::int64_t /*keep*/) {}

}  // namespace tekamo
