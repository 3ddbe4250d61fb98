// Moving the data folder through tekamo-headless, and the next start finding it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include "store/db.h"
#include "tests/store/temp_dir.h"
#include "tests/support/headless_process.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

// Moves the data folder by sending commands to tekamo-headless, then starts it again on the same
// APPDATA to see which folder it opens. Commands are built as one JSON line each, and the output
// is split into replies, matched to the input by position, and events. The old folder keeps a
// location.txt that points to the new one, which is how a later start finds the data. Other tests
// make the move fail, kill it midway or plant a false record of it, and check that no data is
// lost. The last one checks the permissions that a start sets.
std::string line_of(const std::string& command, const OrderedJson& args = OrderedJson::object()) {
    return OrderedJson{{"cmd", command}, {"args", args}}.dump() + "\n";
}

// Replies keep the order of the input lines, so replies[n] belongs to the n-th line sent. Events
// are kept apart because they would shift that numbering.
struct SplitOutput {
    std::vector<OrderedJson> replies;
    std::vector<std::string> events;
};

// A line with neither an event nor an ok field is dropped. Text that is not JSON makes parse
// throw, which fails the test.
SplitOutput split_lines(const testing::HeadlessRun& run) {
    SplitOutput out;
    for (const std::string& text : run.lines) {
        const OrderedJson line = OrderedJson::parse(text);
        if (line.contains("event")) {
            out.events.push_back(line["event"].get<std::string>());
        } else if (line.contains("ok")) {
            out.replies.push_back(line);
        }
    }
    return out;
}

TEST(HeadlessDataMove, TheItemsFollowTheFolderAndTheNextStartFindsThem) {
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    const fs::path old_folder = appdata / "Tekamo";
    const fs::path target = dir.path() / "moved";
    // The line with "@" sets the folder that the following pick_data_dir returns. It is answered
    // like a command, so six lines give six replies: the refused relative path is at index 1, the
    // pick at 3, the move at 4 and the count at 5.
    const std::string input =
        line_of("create_item", {{"content", "a note that moves"}}) +
        line_of("change_data_dir", {{"path", "rel/dir"}}) + R"({"@":"pick-folder","path":")" +
        target.string() + "\"}\n" + line_of("pick_data_dir") +
        line_of("change_data_dir", {{"path", target.string()}}) + line_of("stats");
    const testing::HeadlessRun run = testing::run_headless(input, appdata);
    ASSERT_EQ(run.exit_code, 0) << run.error_output;
    const SplitOutput lines = split_lines(run);
    ASSERT_EQ(lines.replies.size(), 6u) << run.error_output;
    EXPECT_EQ(lines.replies[1]["error"], "请选择一个完整的绝对路径");
    EXPECT_EQ(lines.replies[3]["value"], target.string());
    EXPECT_EQ(lines.replies[4]["value"], target.string()) << lines.replies[4].dump();
    EXPECT_EQ(lines.replies[5]["value"], 1);
    // Both events come from the successful move; creating an item and the refused path add none.
    EXPECT_EQ(lines.events, (std::vector<std::string>{"items-changed", "security-status-changed"}));
    EXPECT_EQ(testing::read_whole_file(old_folder / "location.txt"), target.string());
    EXPECT_TRUE(fs::is_regular_file(old_folder / "data.db"));

    // A new start reads location.txt and opens the moved database.
    std::error_code ec;
    fs::create_directories(target / "images", ec);
    // Eight bytes, which storage_info must report as image_bytes.
    std::ofstream(target / "images" / "9_abcd.png") << "12345678";
    const testing::HeadlessRun again =
        testing::run_headless(line_of("create_item", {{"content", "made after the move"}}) +
                                  line_of("stats") + line_of("storage_info"),
                              appdata);
    ASSERT_EQ(again.exit_code, 0) << again.error_output;
    const SplitOutput after = split_lines(again);
    ASSERT_EQ(after.replies.size(), 3u);
    // One item came along with the move and one was made after it.
    EXPECT_EQ(after.replies[1]["value"], 2);
    const OrderedJson& info = after.replies[2]["value"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : info.items()) {
        keys.push_back(key);
    }
    // The ordered JSON type keeps the fields as they were printed, so this checks their order as
    // well as their names.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"items", "images", "image_bytes", "db_bytes", "images_dir",
                                        "data_dir", "custom", "portable", "location_missing"}));
    EXPECT_EQ(info["items"], 2);
    EXPECT_EQ(info["image_bytes"], 8);
    // Just a lower limit is checked: the reported size may be more than the main database file
    // alone.
    EXPECT_GE(info["db_bytes"].get<std::uint64_t>(), fs::file_size(target / "data.db"));
    EXPECT_EQ(info["data_dir"], target.string());
    EXPECT_EQ(info["images_dir"], (target / "images").string());
    EXPECT_EQ(info["custom"], true);
    EXPECT_EQ(info["location_missing"], nullptr);

    // Nothing reached the old database after the copy: it still holds the one item.
    auto old_database = open_database(old_folder / "data.db");
    ASSERT_TRUE(old_database) << old_database.error().message;
    // The new database has two items by now, so a 1 here shows that the second went to the new
    // folder alone. A failed query gives -1, which cannot pass for a count.
    EXPECT_EQ(old_database->query_int64("SELECT COUNT(*) FROM items").value_or(-1), 1);
}

TEST(HeadlessDataMove, AFailedMoveLeavesTheDataWhereItWas) {
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    // A folder where location.txt belongs: the pointer cannot be written.
    fs::create_directories(appdata / "Tekamo" / "location.txt");
    const fs::path target = dir.path() / "moved";
    const testing::HeadlessRun run = testing::run_headless(
        line_of("create_item", {{"content", "stays"}}) +
            line_of("change_data_dir", {{"path", target.string()}}) + line_of("stats"),
        appdata);
    ASSERT_EQ(run.exit_code, 0) << run.error_output;
    const SplitOutput lines = split_lines(run);
    ASSERT_EQ(lines.replies.size(), 3u);
    // The end of the message is the system's own text for writing to a path that is a folder.
    EXPECT_EQ(lines.replies[1]["error"], "写入位置配置失败：Is a directory");
    // The same process answers this after the failed move, so it must still be working on the old
    // database.
    EXPECT_EQ(lines.replies[2]["value"], 1);
    EXPECT_TRUE(lines.events.empty());
    // Whatever the attempt had created at the target has to be gone again, the folder included.
    EXPECT_FALSE(fs::exists(target));
}

// Lists everything below the folder as relative paths, sorted because a directory is read in no
// fixed order. Errors end the walk without an exception, so a missing folder gives an empty list.
std::vector<std::string> entries_below(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().lexically_relative(folder).string());
    }
    std::ranges::sort(names);
    return names;
}

// The texts of the notices the start-up showed.
std::vector<std::string> start_notices(const testing::HeadlessRun& run) {
    std::vector<std::string> texts;
    for (const std::string& text : run.start_lines) {
        const OrderedJson line = OrderedJson::parse(text);
        // The default value lets lines without a platform field pass through the test instead of
        // throwing.
        if (line.value("platform", "") == "message-dialog") {
            texts.push_back(line["text"].get<std::string>());
        }
    }
    return texts;
}

// The program started by the test inherits this variable. Clearing it in the destructor, even when
// an assertion leaves the block early, keeps the next start from being killed as well.
class KillAt {
  public:
    explicit KillAt(const std::string& point) { ::setenv("TEKAMO_KILL_AT", point.c_str(), 1); }
    ~KillAt() { ::unsetenv("TEKAMO_KILL_AT"); }
    KillAt(const KillAt&) = delete;
    KillAt& operator=(const KillAt&) = delete;
};

// Killed at each main state of a move, the next start has all the data in the old folder or
// all of it in the new one, and what the user had beside the target is untouched.
TEST(HeadlessDataMove, AKilledMoveIsUndoneOrFinishedAtTheNextStart) {
    struct Case {
        std::string point;
        bool moved;
        std::string notice;
    };
    // Writing location.txt is the turning point. A move killed before it is undone and the old
    // folder stays in use; one killed after it is finished and the new folder is used.
    const std::vector<Case> cases{
        {"move-database-copied", false, "迁移没有完成"},
        {"move-image-copied#2", false, "迁移没有完成"},
        {"move-location-written", true, "迁移已经完成"},
        {"move-placed", true, "迁移已经完成"},
    };
    // Already in sorted order, so the list can be compared directly with what entries_below
    // returns. Each file holds its own name as content.
    const std::vector<std::string> image_names{"1_a.png", "2_b.png", "3_c.png"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        testing::TempDir dir;
        const fs::path appdata = dir.path() / "appdata";
        const fs::path old_folder = appdata / "Tekamo";
        fs::create_directories(old_folder / "images");
        for (const std::string& name : image_names) {
            std::ofstream(old_folder / "images" / name) << name;
        }
        const fs::path parent = dir.path() / "user";
        fs::create_directories(parent);
        std::ofstream(parent / "mine.txt") << "mine";
        // Neither "new" nor "home" exists yet, so undoing the move means removing both levels
        // while leaving mine.txt beside them.
        const fs::path target = parent / "new" / "home";
        {
            KillAt kill(c.point);
            const testing::HeadlessRun killed =
                testing::run_headless(line_of("create_item", {{"content", "one"}}) +
                                          line_of("create_item", {{"content", "two"}}) +
                                          line_of("change_data_dir", {{"path", target.string()}}),
                                      appdata);
            // A death by signal is reported as the negative signal number, so this is -9. It also
            // proves that the kill point was reached, since a run that missed it would not end
            // this way.
            ASSERT_EQ(killed.exit_code, -SIGKILL) << killed.error_output;
        }
        const testing::HeadlessRun again =
            testing::run_headless(line_of("stats") + line_of("storage_info"), appdata);
        ASSERT_EQ(again.exit_code, 0) << again.error_output;
        const SplitOutput after = split_lines(again);
        ASSERT_EQ(after.replies.size(), 2u);
        EXPECT_EQ(after.replies[0]["value"], 2);
        const fs::path data = c.moved ? target : old_folder;
        EXPECT_EQ(after.replies[1]["value"]["data_dir"], data.string());
        EXPECT_EQ(entries_below(data / "images"), image_names);
        // The old images stay in place even after a finished move, because files are copied and
        // not taken away.
        EXPECT_EQ(entries_below(old_folder / "images"), image_names);
        const auto notices = start_notices(again);
        // Exactly one notice: the user is told once whether the move was undone or finished.
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_NE(notices[0].find(c.notice), std::string::npos) << notices[0];
        EXPECT_FALSE(fs::exists(old_folder / "move.pending"));
        // A finished move may leave no staging entry in the target. An undone one must leave the
        // parent as it was, with mine.txt as its sole entry.
        if (c.moved) {
            for (const std::string& name : entries_below(target)) {
                EXPECT_FALSE(name.starts_with(".tekamo-moving")) << name;
            }
        } else {
            EXPECT_EQ(entries_below(parent), std::vector<std::string>{"mine.txt"});
        }
        EXPECT_EQ(testing::read_whole_file(parent / "mine.txt"), "mine");
    }
}

// A record that would lead the clean-up out of a staging folder of ours is not followed.
TEST(HeadlessDataMove, AForgedMoveRecordRemovesNothing) {
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    const fs::path victim = dir.path() / "victim";
    fs::create_directories(victim);
    std::ofstream(victim / "keep.txt") << "keep";
    fs::create_directories(appdata / "Tekamo");
    // The first path climbs upwards, the second starts like a real staging folder and then climbs
    // out, and the third is a plain name without the staging prefix. The record also lists the
    // victim among the folders the move made, so that route to a removal is tried too.
    for (const std::string staging : {"../victim", ".tekamo-moving-x/../../victim", "victim"}) {
        const OrderedJson record{{"target", dir.path().string()},
                                 {"staging", staging},
                                 {"made", {victim.string()}},
                                 {"previous", nullptr}};
        // Written anew in each round, because the start before it has deleted the record.
        std::ofstream(appdata / "Tekamo" / "move.pending") << record.dump();
        const testing::HeadlessRun run = testing::run_headless(line_of("stats"), appdata);
        ASSERT_EQ(run.exit_code, 0) << run.error_output;
        EXPECT_EQ(testing::read_whole_file(victim / "keep.txt"), "keep") << staging;
        // A refused record is deleted as well, so it is not considered again at the next start.
        EXPECT_FALSE(fs::exists(appdata / "Tekamo" / "move.pending"));
    }
}

// Uses lstat so that a link is judged itself and not by its target. The mask keeps the permission
// bits and drops the file type; a failure gives 0, which matches none of the expected modes.
unsigned lstat_mode(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// What an older build left open to others is narrowed at start: our folders, our image files,
// never through a link and never another user's file.
TEST(HeadlessDataMove, FoldersAndFilesLeftOpenByAnOlderBuildAreNarrowedAtStart) {
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    const fs::path app = appdata / "Tekamo";
    fs::create_directories(app / "images");
    fs::create_directories(app / "snapshots");
    std::ofstream(app / "images" / "1_a.png") << "a";
    std::ofstream(app / "snapshots" / "pre-purge.db") << "db";
    std::ofstream(dir.path() / "outside.png") << "theirs";
    // Changing the mode through this link would alter a file outside the data folder.
    fs::create_symlink(dir.path() / "outside.png", app / "images" / "2_link.png");
    std::ofstream(app / "images" / "3_other.png") << "other";
    // Giving a file to another user needs root. Without it the third image belongs to the user
    // running the test, so its mode is not checked at the end.
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(::chown((app / "images" / "3_other.png").c_str(), 4242, 4242), 0);
    }
    // Set explicitly, because the modes of newly created files and folders depend on the umask of
    // whoever runs the tests.
    for (const fs::path& path : {app, app / "images", app / "snapshots"}) {
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    for (const fs::path& path : {app / "images" / "1_a.png", app / "snapshots" / "pre-purge.db",
                                 dir.path() / "outside.png", app / "images" / "3_other.png"}) {
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    }

    const testing::HeadlessRun run = testing::run_headless(line_of("stats"), appdata);
    ASSERT_EQ(run.exit_code, 0) << run.error_output;

    EXPECT_EQ(lstat_mode(app), 0700u);
    EXPECT_EQ(lstat_mode(app / "images"), 0700u);
    EXPECT_EQ(lstat_mode(app / "snapshots"), 0700u);
    EXPECT_EQ(lstat_mode(app / "images" / "1_a.png"), 0600u);
    EXPECT_EQ(lstat_mode(app / "snapshots" / "pre-purge.db"), 0600u);
    // Still 0644, so the link in the images folder was not followed.
    EXPECT_EQ(lstat_mode(dir.path() / "outside.png"), 0644u);
    if (as_root) {
        EXPECT_EQ(lstat_mode(app / "images" / "3_other.png"), 0644u);
    }
}

}  // namespace
}  // namespace tekamo
