// Image cleanup with an injected clock: which items go, which stay, their files, and the events
// of the tray's job in their order.
#include "store/image_cleanup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "shell/image_cleanup_thread.h"
#include "store/image_files.h"
#include "store/images.h"
#include "tests/store/image_fixtures.h"
#include "tests/store/image_test_env.h"

namespace tekamo {
namespace {

using namespace std::chrono;
using nlohmann::json;
using testing::ImageDesktop;

// 2025-03-01T12:00:00Z, so 30 days before is 2025-01-30T12:00:00Z.
const system_clock::time_point kNow = sys_days(2025y / March / 1) + 12h;
// The clock gives the same instant on each call, so the job's cutoff does not move with the day
// the tests are run.
const WallClock kFixedClock = [] { return kNow; };

TEST(Rfc3339, ParsesTheFormsItemsCarryAndRefusesTheRest) {
    // Only whole seconds are compared here, so a fraction such as .123 or .5 leaves the result at
    // noon. A refused text gives nullopt, which equals no number.
    const auto seconds_of = [](std::string_view text) -> std::optional<std::int64_t> {
        auto parsed = parse_rfc3339(text);
        return parsed ? std::optional(parsed->seconds) : std::nullopt;
    };
    const std::int64_t noon = 1740830400;  // 2025-03-01T12:00:00Z
    EXPECT_EQ(seconds_of("2025-03-01T12:00:00Z"), noon);
    EXPECT_EQ(seconds_of("2025-03-01t12:00:00z"), noon);
    EXPECT_EQ(seconds_of("2025-03-01 12:00:00.123Z"), noon);
    EXPECT_EQ(seconds_of("2025-03-01T12:00:00+00:00"), noon);
    // The offset is subtracted to reach UTC: 20:00 minus 8 hours is 12:00. The next line goes the
    // other way, where 11:30 at -00:30 becomes 12:00.
    EXPECT_EQ(seconds_of("2025-03-01T20:00:00+08:00"), noon);
    EXPECT_EQ(seconds_of("2025-03-01T11:30:00.5-00:30"), noon);
    // Times before 1970 are valid and come out negative.
    EXPECT_EQ(seconds_of("0001-01-01T00:00:00Z"), -62135596800);
    // Digits after the ninth are dropped, and shorter fractions are scaled up, so .1 means
    // 100000000 nanoseconds and not 1.
    EXPECT_EQ(parse_rfc3339("2025-03-01T12:00:00.123456789123Z")->nanos, 123456789);
    EXPECT_EQ(parse_rfc3339("2025-03-01T12:00:00.1Z")->nanos, 100000000);
    // Each text breaks one form: a missing time or offset, a day or hour out of range, a fraction
    // without digits, an offset without its colon, trailing text, a short year, or wrong
    // separators.
    for (const char* bad :
         {"", "2025-03-01", "2025-03-01T12:00:00", "2025-02-30T12:00:00Z", "2025-03-01T24:00:00Z",
          "2025-03-01T12:00:00.Z", "2025-03-01T12:00:00+0800", "2025-03-01T12:00:00Zjunk",
          "25-03-01T12:00:00Z", "2025/03/01T12:00:00Z", "now"}) {
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
    }
}

// Gives each test its own temporary folder and resets the shared desktop onto it. Tests build
// items through image(), run a cleanup, then compare the rows left, the files left and the events
// sent.
class ImageCleanup : public ::testing::Test {
  protected:
    void SetUp() override { env_.reset(dir_.path()); }

    // An image item whose times and flags are then set by SQL.
    Item image(const std::string& created, const char* last_used = nullptr, bool pinned = false,
               const char* deleted = nullptr) {
        // The seed rises with each call, so the images of one test are made from different
        // patterns.
        auto item = add_image_item(managed_state(), testing::png_file(testing::pattern_picture(
                                                        4, 4, ColorType::rgb8, ++seed_)));
        if (!item) {
            // gtest's ASSERT macros return void and cannot be used in a function that returns an
            // Item, so a failed setup throws.
            throw std::runtime_error(item.error());
        }
        auto connection = managed_state().db_conn.lock();
        auto update = connection->prepare(
            "UPDATE items SET created_at = ?1, last_used_at = ?2, pinned = ?3, deleted_at = ?4 "
            "WHERE id = ?5");
        // A null pointer becomes SQL NULL, which stands for an item that has not been used, or is
        // not in the bin.
        const SqlParam used = last_used ? SqlParam(last_used) : SqlParam(nullptr);
        const SqlParam bin = deleted ? SqlParam(deleted) : SqlParam(nullptr);
        if (!update || !update->bind_all({created, used, pinned ? 1 : 0, bin, item->id}) ||
            !update->run()) {
            throw std::runtime_error("cannot set the item's times");
        }
        // The item is returned as it was before the update. Its id and file names hold, but its
        // times and flags are not those just written to the row.
        return *item;
    }

    // Rows in the bin are listed too, as the query does not filter on deleted_at. The order is
    // that of creation, which is how the tests write their expected lists.
    std::vector<std::int64_t> ids() {
        auto connection = managed_state().db_conn.lock();
        auto rows = connection->prepare("SELECT id FROM items ORDER BY id").value();
        std::vector<std::int64_t> out;
        while (rows.step().value()) {
            out.push_back(rows.column_int64(0));
        }
        return out;
    }

    // True only when both files are there. False can still mean that one of them is left, so a
    // test that must prove both gone checks each by itself.
    static bool files_exist(const Item& item) {
        return std::filesystem::exists(images_dir() / item.meta["file"].get<std::string>()) &&
               std::filesystem::exists(images_dir() / item.meta["thumb"].get<std::string>());
    }

    // Lines are taken, not just read, so each call returns what was sent since the last one. The
    // payload is dumped as JSON: a text keeps its quotes, and an event without data ends in null.
    std::vector<std::string> events() {
        std::vector<std::string> names;
        for (const json& line : env_.take_lines()) {
            if (line.contains("event")) {
                names.push_back(line["event"].get<std::string>() + " " + line["payload"].dump());
            }
        }
        return names;
    }

    testing::TempDir dir_;
    ImageDesktop& env_ = ImageDesktop::get();
    unsigned seed_ = 0;
};

TEST_F(ImageCleanup, OnlyUnpinnedLiveImagesUsedBeforeTheCutoffGo) {
    // One millisecond before the cutoff, so it goes. An item exactly at the cutoff, further down,
    // stays.
    const Item old_unused = image("2025-01-30T11:59:59.999+00:00");
    const Item used_lately = image("2024-01-01T00:00:00Z", "2025-01-31T00:00:00Z");
    // Created one day before the clock's date but last used two months before it. The last use
    // counts whenever there is one, even if it is earlier than the creation time, so this one
    // goes.
    const Item used_long_ago = image("2025-02-28T00:00:00Z", "2025-01-01T00:00:00Z");
    const Item pinned = image("2020-01-01T00:00:00Z", nullptr, true);
    const Item binned = image("2020-01-01T00:00:00Z", nullptr, false, "2025-02-01T00:00:00Z");
    const Item at_cutoff = image("2025-01-30T12:00:00Z");
    // 20:00 at +08:01 is 11:59 UTC, one minute before the cutoff, so it goes. Compared as plain
    // text it would sort after 12:00 and stay, so the times have to be parsed.
    const Item offset_before = image("2025-01-30T20:00:00+08:01");
    // A time that cannot be read is no proof of age, so the item is kept.
    const Item unparsable = image("30 January 2020");
    auto text = env_.call("create_item", {{"content", "an old note"}});
    // The note is made far older than the cutoff, so only its type can be what keeps it.
    ASSERT_TRUE(managed_state().db_conn.lock()->exec(
        "UPDATE items SET created_at = '2000-01-01T00:00:00Z' WHERE type = 'text'"));

    auto removed = cleanup_old_images(managed_state(), 30, kNow);
    ASSERT_TRUE(removed) << removed.error();
    // The three are old_unused, used_long_ago and offset_before.
    EXPECT_EQ(*removed, 3u);
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{used_lately.id, pinned.id, binned.id, at_cutoff.id,
                                                unparsable.id,
                                                text.value["item"]["id"].get<std::int64_t>()}));
    EXPECT_FALSE(
        std::filesystem::exists(images_dir() / old_unused.meta["file"].get<std::string>()));
    EXPECT_FALSE(
        std::filesystem::exists(images_dir() / old_unused.meta["thumb"].get<std::string>()));
    EXPECT_FALSE(
        std::filesystem::exists(images_dir() / offset_before.meta["file"].get<std::string>()));
    EXPECT_TRUE(files_exist(used_lately));
    EXPECT_TRUE(files_exist(pinned));
    EXPECT_TRUE(files_exist(binned));
    EXPECT_FALSE(
        std::filesystem::exists(images_dir() / used_long_ago.meta["file"].get<std::string>()));
}

TEST_F(ImageCleanup, AnItemWhoseMetaDoesNotOpenGoesButItsFilesStay) {
    // With a key held, the items added next get sealed metadata, which is tied to the id of its
    // item.
    testing::hold_test_key();
    const Item sealed = image("2020-01-01T00:00:00Z");
    const Item other = image("2020-01-01T00:00:00Z", nullptr, true);
    // The other item's sealed meta does not open under this item's id.
    ASSERT_TRUE(managed_state().db_conn.lock()->exec(
        "UPDATE items SET meta = (SELECT meta FROM items WHERE id = " + std::to_string(other.id) +
        ") WHERE id = " + std::to_string(sealed.id)));
    EXPECT_EQ(cleanup_old_images(managed_state(), 1, kNow).value(), 1u);
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{other.id}));
    // The file names are inside the metadata that did not open, so the cleanup cannot tell which
    // files belonged to the row and leaves them.
    EXPECT_TRUE(files_exist(sealed));
    // The key is held outside the fixture, which has no TearDown to drop it, so it is cleared here
    // before another test adds its items.
    clear_vault_key();
}

TEST_F(ImageCleanup, AFileAnotherItemStillNamesStays) {
    const Item old_copy = image("2020-01-01T00:00:00Z");
    const Item binned = image("2020-01-01T00:00:00Z", nullptr, false, "2025-02-01T00:00:00Z");
    // Both name the same two files, as a restored or duplicated item may.
    ASSERT_TRUE(managed_state().db_conn.lock()->exec(
        "UPDATE items SET content = (SELECT content FROM items WHERE id = " +
        std::to_string(old_copy.id) + "), meta = (SELECT meta FROM items WHERE id = " +
        std::to_string(old_copy.id) + ") WHERE id = " + std::to_string(binned.id)));
    // Only the unpinned live copy is counted. The binned row survives and still names both files,
    // so deleting them would leave it without a picture if it were restored.
    EXPECT_EQ(cleanup_old_images(managed_state(), 30, kNow).value(), 1u);
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{binned.id}));
    EXPECT_TRUE(files_exist(old_copy));
}

TEST_F(ImageCleanup, TheJobReportsByEventsInTheirOrder) {
    image("2020-01-01T00:00:00Z");
    // The lock is checked before any row is touched: the job sends a single error event, and the
    // image is still there for the steps that follow.
    managed_state().locked = true;
    run_image_cleanup_job(managed_state(), current_platform(), 30, kFixedClock);
    EXPECT_EQ(events(), (std::vector<std::string>{"cleanup-error \"已锁定，解锁后再清理\""}));
    managed_state().locked = false;
    run_image_cleanup_job(managed_state(), current_platform(), 0, kFixedClock);
    // A negative number of days is treated like 0, as switched off. It must not be used as a
    // period, since that would put the cutoff in the future and match fresh images.
    run_image_cleanup_job(managed_state(), current_platform(), -3, kFixedClock);
    EXPECT_EQ(events(), (std::vector<std::string>{"cleanup-off null", "cleanup-off null"}));
    EXPECT_EQ(ids().size(), 1u);
    // The change event comes before the count, and the run after this one shows that both are sent
    // even when nothing was removed.
    run_image_cleanup_job(managed_state(), current_platform(), 30, kFixedClock);
    EXPECT_EQ(events(), (std::vector<std::string>{"items-changed null", "cleanup-done 1"}));
    run_image_cleanup_job(managed_state(), current_platform(), 30, kFixedClock);
    EXPECT_EQ(events(), (std::vector<std::string>{"items-changed null", "cleanup-done 0"}));
    // The database failing under the job: its text as the error event.
    ASSERT_TRUE(managed_state().db_conn.lock()->exec("DROP TABLE items"));
    run_image_cleanup_job(managed_state(), current_platform(), 30, kFixedClock);
    const std::vector<std::string> failed = events();
    // Checked with ASSERT so that an empty list ends the test before failed[0] is read. Only the
    // start of the text is compared below, as more may follow the table name.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].starts_with("cleanup-error \"no such table: items")) << failed[0];
}

TEST_F(ImageCleanup, TheTrayThreadRunsTheJobOnce) {
    image("2020-01-01T00:00:00Z");
    // The callback fires on the other thread, and the wait below holds the test until then, so the
    // events are read after the job has ended. The wait has no time limit: a callback that never
    // came would hang the test.
    std::promise<void> done;
    // No clock is passed, so the real time applies. An image from 2020 is more than 30 days old on
    // any day this can run.
    start_image_cleanup_thread(managed_state(), current_platform(), 30,
                               [&done] { done.set_value(); });
    done.get_future().wait();
    EXPECT_EQ(events(), (std::vector<std::string>{"items-changed null", "cleanup-done 1"}));
}

TEST_F(ImageCleanup, TheCommandReadsTheSettingAndEmitsNothing) {
    const Item old = image("2000-01-01T00:00:00Z");
    // After a reset the setting is off. The command says so in its answer and leaves the image in
    // place, where the job would send an event.
    EXPECT_EQ(env_.call("cleanup_images").value.dump(), R"({"removed":0,"off":true})");
    EXPECT_EQ(ids().size(), 1u);
    // The setting is changed in the cache alone, which is where the command looks for it.
    managed_state().settings_cache.lock()->image_cleanup_days = 30;
    EXPECT_EQ(env_.call("cleanup_images").value.dump(), R"({"removed":1,"off":false})");
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(files_exist(old));
    // While the database is being moved the command is refused with an error, not answered with a
    // count of zero.
    managed_state().db_switching = true;
    EXPECT_EQ(env_.call("cleanup_images").value.dump(),
              "\"DB_SWITCHING: 数据库正在迁移位置，请稍候重试\"");
}

TEST_F(ImageCleanup, RowAndFileRemovalTouchOnlyWhatTheyName) {
    // An id that matches no row is not an error: the count of deleted rows is simply 0.
    EXPECT_EQ(delete_item_row(*managed_state().db_conn.lock(), 12345).value(), 0);
    const std::filesystem::path images = images_dir();
    std::ofstream(images / "a.png") << "a";
    std::ofstream(images / "b.png") << "b";
    // The same name one folder up, which is where "../a.png" would lead if the path were followed
    // as written.
    std::ofstream(images.parent_path() / "a.png") << "outside";
    std::filesystem::create_directories(images / "sub");
    // Only the last part of each name is used. "../a.png" therefore removes a.png inside the
    // images folder, and the second name comes down to missing.png, whose absence is not a
    // failure.
    remove_image_files("../a.png", "sub/../../missing.png");
    EXPECT_FALSE(std::filesystem::exists(images / "a.png"));
    EXPECT_TRUE(std::filesystem::exists(images / "b.png"));
    EXPECT_TRUE(std::filesystem::exists(images.parent_path() / "a.png"));
    // Neither of these ends in a usable file name, so nothing is removed.
    remove_image_files("", "..");
    remove_image_files("sub", ".");  // a folder is never removed
    EXPECT_TRUE(std::filesystem::exists(images / "sub"));
    EXPECT_TRUE(std::filesystem::exists(images / "b.png"));
}

}  // namespace
}  // namespace tekamo
