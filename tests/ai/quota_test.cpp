/*
 * Pins the daily allowance of the official AI channel, which is kept in two settings rows,
 * ai_quota_date and ai_quota_used. The count holds only while the stored date equals the day asked
 * about, so a new day starts from 0 without a reset step. The quota tests seed the rows, read,
 * check or record for a day, and then look at the outcome or the rows. Local date text and signed
 * number parsing have tests of their own.
 */
#include "ai/quota.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tests/ai/ai_db.h"

namespace tekamo {
namespace {

using AiQuota = testing::AiDatabase;

const std::string kToday = "2025-03-07";

// The stored date is matched as text, so "2025-3-7" counts as another day. A count that is no
// signed 64-bit number reads as 0, and one at INT64_MAX stays there instead of overflowing:
// recording on "99" writes "100", recording on the maximum writes it again.
TEST_F(AiQuota, CountsBelongToTheirDay) {
    struct Case {
        std::optional<std::string> date;
        std::optional<std::string> used;
        std::int64_t reads;
        std::string after_one_more;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 0, "1"},
        {"2025-03-06", "100", 0, "1"},
        {kToday, "99", 99, "100"},
        {kToday, "abc", 0, "1"},
        {kToday, std::nullopt, 0, "1"},
        {"2025-3-7", "5", 0, "1"},
        {kToday, "+7", 7, "8"},
        {kToday, "-3", -3, "-2"},
        {kToday, " 5", 0, "1"},
        {kToday, "9223372036854775808", 0, "1"},
        {kToday, "9223372036854775807", INT64_MAX, "9223372036854775807"},
    };
    for (const Case& c : cases) {
        // Rows left by the previous case would otherwise fill in for a date or count that this
        // case omits.
        ASSERT_TRUE(db_.exec("DELETE FROM settings"));
        if (c.date) {
            seed("ai_quota_date", *c.date);
        }
        if (c.used) {
            seed("ai_quota_used", *c.used);
        }
        const std::string label = c.date.value_or("-") + " " + c.used.value_or("-");
        // The read comes first because the record call rewrites both rows.
        EXPECT_EQ(official_ai_uses_today(db_, kToday), c.reads) << label;
        ASSERT_TRUE(record_official_ai_use(db_, kToday)) << label;
        EXPECT_EQ(row("ai_quota_date"), kToday) << label;
        EXPECT_EQ(row("ai_quota_used"), c.after_one_more) << label;
    }
}

TEST_F(AiQuota, TheHundredthCallIsTheLastOfTheDay) {
    seed("ai_quota_date", kToday);
    seed("ai_quota_used", "99");
    EXPECT_TRUE(check_ai_quota(db_, "official", kToday));
    ASSERT_TRUE(record_official_ai_use(db_, kToday));
    const auto refused = check_ai_quota(db_, "official", kToday);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "AI_QUOTA_EXCEEDED");
    EXPECT_EQ(refused.error().message_key,
              "今日官方 AI 通道调用次数已达上限 (100/100)，次日 00:00 自动重置。您可在「设置 → AI "
              "辅助」中配置自填 API Key (BYOK) 终身无限制使用。");
    EXPECT_TRUE(check_ai_quota(db_, "byok", kToday));
    // The exemption needs the exact lower-case name; "Byok" is held to the spent allowance like
    // the official channel.
    EXPECT_FALSE(check_ai_quota(db_, "Byok", kToday));
    EXPECT_TRUE(check_ai_quota(db_, "official", "2025-03-08"));
}

TEST_F(AiQuota, TheByokChannelReadsNothing) {
    ASSERT_TRUE(db_.exec("DROP TABLE settings"));
    EXPECT_TRUE(check_ai_quota(db_, "byok", kToday));
    EXPECT_TRUE(check_ai_quota(db_, "official", kToday));  // unreadable counts as 0
}

TEST_F(AiQuota, AFailedWriteSaysWhichRow) {
    seed("ai_quota_date", "2025-03-06");
    seed("ai_quota_used", "40");
    // The date is written before the count, so a refused count leaves the new date beside the old
    // 40.
    refuse_writes_of("ai_quota_used");
    auto counted = record_official_ai_use(db_, kToday);
    ASSERT_FALSE(counted.has_value());
    EXPECT_EQ(counted.error().code, "INTERNAL_ERROR");
    EXPECT_EQ(counted.error().message_key, "Update quota count failed: refused");
    EXPECT_EQ(row("ai_quota_date"), kToday);  // the date stays written
    EXPECT_EQ(row("ai_quota_used"), "40");

    ASSERT_TRUE(db_.exec("DROP TRIGGER refuse_insert; DROP TRIGGER refuse_update"));
    refuse_writes_of("ai_quota_date");
    // Writes to the count are allowed again here, so an unchanged 40 shows that a refused date
    // ends the call before the count is touched.
    counted = record_official_ai_use(db_, "2025-03-08");
    ASSERT_FALSE(counted.has_value());
    EXPECT_EQ(counted.error().message_key, "Update quota date failed: refused");
    EXPECT_EQ(row("ai_quota_used"), "40");
}

TEST(LocalDate, TheDayOfTheLocalTimeZone) {
    const char* saved = std::getenv("TZ");
    // Copied, because setenv may invalidate the pointer that getenv returned.
    const std::string saved_tz = saved != nullptr ? saved : "";
    // 2025-03-06 20:00 UTC.
    const auto evening = std::chrono::system_clock::from_time_t(1741291200);
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    EXPECT_EQ(local_date_text(evening), "2025-03-06");
    ::setenv("TZ", "XST-8", 1);  // eight hours east of UTC
    ::tzset();
    // 20:00 UTC plus eight hours is 04:00 on the next day.
    EXPECT_EQ(local_date_text(evening), "2025-03-07");
    // The zone belongs to the whole process, so it is put back for later tests; a TZ that was
    // unset is unset again, not set to empty text.
    if (saved != nullptr) {
        ::setenv("TZ", saved_tz.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST_F(AiQuota, TodayIsTheDefaultDay) {
    seed("ai_quota_date", local_date_today());
    seed("ai_quota_used", "12");
    EXPECT_EQ(official_ai_uses_today(db_), 12);
}

// The whole text has to be one number: a trailing blank, a second sign, a hex prefix or non-ASCII
// digits give nullopt, and so does a value one past INT64_MAX.
TEST(ParseSignedDecimal, DigitsWithOneOptionalSign) {
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"0", 0},
        {"+12", 12},
        {"-12", -12},
        {"-9223372036854775808", INT64_MIN},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {"1 ", std::nullopt},
        {"١٢", std::nullopt},
        {"0x10", std::nullopt},
        {"9223372036854775808", std::nullopt},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(parse_signed_decimal(text), value) << text;
    }
}

}  // namespace
}  // namespace tekamo
