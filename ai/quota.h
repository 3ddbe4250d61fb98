#pragma once
// The hosted channel's daily count: two settings rows, the local date ("%Y-%m-%d") of the last
// counted call and the number of calls counted on it. A count read on any other local date is 0,
// so the day rolls over at local midnight. The check and the count of one call are separate lock
// sections around the network call, so calls running together may pass the limit a little.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "store/app_error.h"
#include "store/sqlite.h"

namespace tekamo {

inline constexpr std::int64_t kOfficialDailyLimit = 100;
inline constexpr std::string_view kAiQuotaDateRow = "ai_quota_date";
inline constexpr std::string_view kAiQuotaUsedRow = "ai_quota_used";

// The local calendar date of `time`, "%Y-%m-%d".
std::string local_date_text(std::chrono::system_clock::time_point time);
std::string local_date_today();

// "+" or "-" at most once in front, then ASCII digits only, within the signed 64-bit range.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

// The calls counted on `today`; 0 when the rows are missing, unreadable, malformed or of another
// day. The caller holds the database lock for these three.
std::int64_t official_ai_uses_today(Connection& connection,
                                    const std::string& today = local_date_today());

// Success on the channel "byok" (exactly) without reading anything; on any other channel
// AI_QUOTA_EXCEEDED once today's count has reached the limit.
std::expected<void, AppError> check_ai_quota(Connection& connection, std::string_view channel,
                                             const std::string& today = local_date_today());

// Counts one successful hosted call: writes today's date, then the new count. Fails with
// INTERNAL_ERROR "Update quota date failed: {}" (nothing written) or "Update quota count
// failed: {}" (the date stays written).
std::expected<void, AppError> record_official_ai_use(Connection& connection,
                                                     const std::string& today = local_date_today());

}  // namespace tekamo
