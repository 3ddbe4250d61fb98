#pragma once
// Removal of image items nobody used for a number of days, with their files: asked for by the
// settings page (a command that answers) or the tray (a job that reports by events). Pinned items
// and the recycle bin are never touched.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "store/app_state.h"
#include "store/sqlite.h"

namespace tekamo {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// A UTC instant as seconds since the Unix epoch and nanoseconds within the second: wide enough
// for every four-digit year.
struct UtcTime {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;
    auto operator<=>(const UtcTime&) const = default;
};

// An RFC 3339 date-time ("T", "t" or a blank between date and time, an optional fraction, "Z",
// "z" or a numeric offset) in UTC; nothing for any other text.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// Exactly "DELETE FROM items WHERE id = ?1"; the number of rows deleted (0 for a missing id).
DbResult<std::int64_t> delete_item_row(Connection& connection, std::int64_t id);

// Deletes the unpinned image items outside the recycle bin whose last use (else creation) lies
// strictly before `now` minus `days` × 86400 seconds, with their files. The database lock is taken
// once for the candidates and once per deletion; files are removed outside it.
std::expected<std::uint64_t, std::string> cleanup_old_images(
    AppState& state, std::int64_t days, std::chrono::system_clock::time_point now);

// {"removed", "off"} in this order.
nlohmann::ordered_json cleanup_result_json(std::uint64_t removed, bool off);

// The tray's job: "cleanup-error" while locked, "cleanup-off" for 0 days or less, else the
// cleanup followed by "items-changed" and "cleanup-done" with the count, or "cleanup-error";
// the events go out through `platform`.
void run_image_cleanup_job(AppState& state, Platform* platform, std::int64_t days,
                           const WallClock& clock = std::chrono::system_clock::now);

}  // namespace tekamo
