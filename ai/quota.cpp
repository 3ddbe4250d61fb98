/*
 * Keeps the hosted channel's daily call count in two settings rows and decides whether another
 * hosted call may run. Checking and recording both get the count through official_ai_uses_today,
 * which ties it to the stored date. Nothing resets the count at midnight: a stale date makes it
 * read as 0, and the next recorded call overwrites both rows.
 */
#include "ai/quota.h"

#include <array>
#include <charconv>
#include <ctime>
#include <limits>

#include "ai/settings.h"
#include "store/db.h"

namespace tekamo {

namespace {

// Empty text fails, which is how a lone "+" or "-" is refused once the sign is cut off.
bool all_ascii_digits(std::string_view text) {
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return !text.empty();
}

std::expected<void, AppError> upsert_row(Connection& connection, std::string_view key,
                                         std::string_view value, std::string_view failure) {
    auto upsert = connection.prepare(
        "INSERT INTO settings(k, v) VALUES(?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v");
    DbResult<> written = upsert ? upsert->bind_all({key, value}) : std::unexpected(upsert.error());
    // A failed prepare is already an error in `written`, so `upsert` is used only when it holds a
    // statement.
    if (written) {
        written = upsert->run();
    }
    if (!written) {
        return std::unexpected(
            make_app_error(kInternalError, std::string(failure) + written.error().message));
    }
    return {};
}

std::string quota_message(std::int64_t used) {
    return "今日官方 AI 通道调用次数已达上限 (" + std::to_string(used) + "/" +
           std::to_string(kOfficialDailyLimit) +
           ")，次日 00:00 自动重置。您可在「设置 → AI 辅助」中配置自填 API Key (BYOK) "
           "终身无限制使用。";
}

}  // namespace

std::string local_date_text(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&seconds, &local);
    std::array<char, 32> date{};
    const std::size_t length = std::strftime(date.data(), date.size(), "%Y-%m-%d", &local);
    return std::string(date.data(), length);
}

std::string local_date_today() {
    return local_date_text(std::chrono::system_clock::now());
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        digits.remove_prefix(1);
    }
    if (!all_ascii_digits(digits)) {
        return std::nullopt;
    }
    // from_chars reads "-" itself but not "+".
    const std::string_view number = text.front() == '+' ? digits : text;
    // Digits past the 64-bit range come back from from_chars as an error, so they give nothing
    // rather than a clipped number.
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size()) {
        return std::nullopt;
    }
    return value;
}

std::int64_t official_ai_uses_today(Connection& connection, const std::string& today) {
    // A missing date row also differs from `today`, so the first day starts from 0.
    if (read_setting(connection, kAiQuotaDateRow) != today) {
        return 0;
    }
    const std::optional<std::string> used = read_setting(connection, kAiQuotaUsedRow);
    return used ? parse_signed_decimal(*used).value_or(0) : 0;
}

std::expected<void, AppError> check_ai_quota(Connection& connection, std::string_view channel,
                                             const std::string& today) {
    if (channel == kAiChannelByok) {
        return {};
    }
    // With 99 counted calls the next one passes, with 100 it does not.
    const std::int64_t used = official_ai_uses_today(connection, today);
    if (used < kOfficialDailyLimit) {
        return {};
    }
    return std::unexpected(make_app_error(kAiQuotaExceeded, quota_message(used)));
}

std::expected<void, AppError> record_official_ai_use(Connection& connection,
                                                     const std::string& today) {
    // The count has to be read before the date row is written: with today's date in place,
    // yesterday's 100 would pass for today's and become 101 instead of 1.
    const std::int64_t used = official_ai_uses_today(connection, today);
    // At the largest value the count stays put, because adding 1 would overflow a signed integer.
    const std::int64_t next = used == std::numeric_limits<std::int64_t>::max() ? used : used + 1;
    if (auto dated = upsert_row(connection, kAiQuotaDateRow, today, "Update quota date failed: ");
        !dated) {
        return dated;
    }
    return upsert_row(connection, kAiQuotaUsedRow, std::to_string(next),
                      "Update quota count failed: ");
}

}  // namespace tekamo
