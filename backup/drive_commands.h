#pragma once
// The cloud-backup section's commands: sign-in, status, unlink, upload now and the link check.
// Failures answer plain texts.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "ipc/dispatcher.h"
#include "platform/platform.h"

namespace tekamo {

// `drive_begin_auth` {clientId, clientSecret}: the loopback port.
Reply drive_begin_auth_command(const CommandContext& context);
// `drive_status`: {linked, proxy, folder}; never fails and passes no state gate.
Reply drive_status_command(const CommandContext& context);
// `drive_unlink`: removes the stored link (local only).
Reply drive_unlink_command(const CommandContext& context);
// `drive_upload_now`: the newest archive of the backup folder to the drive.
Reply drive_upload_now_command(const CommandContext& context);
// `drive_check`: reaches the backup folder on the drive; answers its name.
Reply drive_check_command(const CommandContext& context);

// The probe of `drive_check`.
std::expected<std::string, std::string> check_drive_access(Platform* platform);

}  // namespace tekamo
