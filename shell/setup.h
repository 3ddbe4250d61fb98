#pragma once
// The start-up sequence: runs once, before any page command is answered.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "store/sqlite.h"

namespace tekamo {

// The warning shown at start when the data folder's disk has no room left.
inline constexpr std::string_view kFullDiskNoticeTitle = "塔卡墨 - 磁盘空间不足";

// Fails with the display text of what stopped the start; the caller treats it as fatal.
std::expected<void, std::string> setup_app(std::shared_ptr<Platform> platform);

}  // namespace tekamo
