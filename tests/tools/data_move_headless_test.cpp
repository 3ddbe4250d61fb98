// Moving the data folder through tekamo-headless, and the next start finding it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "store/db.h"
#include "tests/store/temp_dir.h"
#include "tests/support/headless_process.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

std::string line_of(const std::string& command, const OrderedJson& args = OrderedJson::object()) {
    return OrderedJson{{"cmd", command}, {"args", args}}.dump() + "\n";
}

struct SplitOutput {
    std::vector<OrderedJson> replies;
    std::vector<std::string> events;
};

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
    EXPECT_EQ(lines.events, (std::vector<std::string>{"items-changed", "security-status-changed"}));
    EXPECT_EQ(testing::read_whole_file(old_folder / "location.txt"), target.string());
    EXPECT_TRUE(fs::is_regular_file(old_folder / "data.db"));

    // A new start reads location.txt and opens the moved database.
    std::error_code ec;
    fs::create_directories(target / "images", ec);
    std::ofstream(target / "images" / "9_abcd.png") << "12345678";
    const testing::HeadlessRun again =
        testing::run_headless(line_of("create_item", {{"content", "made after the move"}}) +
                                  line_of("stats") + line_of("storage_info"),
                              appdata);
    ASSERT_EQ(again.exit_code, 0) << again.error_output;
    const SplitOutput after = split_lines(again);
    ASSERT_EQ(after.replies.size(), 3u);
    EXPECT_EQ(after.replies[1]["value"], 2);
    const OrderedJson& info = after.replies[2]["value"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : info.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"items", "images", "image_bytes", "db_bytes", "images_dir",
                                        "data_dir", "custom", "portable", "location_missing"}));
    EXPECT_EQ(info["items"], 2);
    EXPECT_EQ(info["image_bytes"], 8);
    EXPECT_GE(info["db_bytes"].get<std::uint64_t>(), fs::file_size(target / "data.db"));
    EXPECT_EQ(info["data_dir"], target.string());
    EXPECT_EQ(info["images_dir"], (target / "images").string());
    EXPECT_EQ(info["custom"], true);
    EXPECT_EQ(info["location_missing"], nullptr);

    // Nothing reached the old database after the copy: it still holds the one item.
    auto old_database = open_database(old_folder / "data.db");
    ASSERT_TRUE(old_database) << old_database.error().message;
    EXPECT_EQ(old_database->query_int64("SELECT COUNT(*) FROM items").value_or(-1), 1);
}

TEST(HeadlessDataMove, AFailedMoveLeavesTheDataWhereItWas) {
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    const fs::path images = appdata / "Tekamo" / "images";
    fs::create_directories(images);
    fs::create_symlink(dir.path() / "gone", images / "broken");
    const fs::path target = dir.path() / "moved";
    const testing::HeadlessRun run = testing::run_headless(
        line_of("create_item", {{"content", "stays"}}) +
            line_of("change_data_dir", {{"path", target.string()}}) + line_of("stats"),
        appdata);
    ASSERT_EQ(run.exit_code, 0) << run.error_output;
    const SplitOutput lines = split_lines(run);
    ASSERT_EQ(lines.replies.size(), 3u);
    EXPECT_TRUE(lines.replies[1]["error"].get<std::string>().starts_with("复制图片目录失败："))
        << lines.replies[1].dump();
    EXPECT_EQ(lines.replies[2]["value"], 1);
    EXPECT_TRUE(lines.events.empty());
    EXPECT_FALSE(fs::exists(appdata / "Tekamo" / "location.txt"));
    EXPECT_FALSE(fs::exists(target / "data.db"));
}

}  // namespace
}  // namespace tekamo
