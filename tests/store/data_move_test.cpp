// Moving the data folder while the program runs, the storage report and the folder openers.
#include "store/data_move.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "store/data_dir.h"
#include "store/image_cleanup.h"
#include "tests/store/image_test_env.h"

namespace tekamo {
namespace {

// The refusal's text; empty when the call succeeded.
template <class T>
std::string error_text(const std::expected<T, std::string>& result) {
    return result ? std::string() : result.error();
}

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ImageDesktop;

std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr std::string_view kMoving = "DB_SWITCHING: 数据库正在迁移位置，请稍候重试";

class DataMove : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.reset(dir_.path());
        current_ = resolve_data_dir().path;
    }
    void TearDown() override { (void)write_location_file(std::nullopt); }

    json ok(const std::string& command, json args = json::object()) {
        const Reply reply = env_.call(command, std::move(args));
        EXPECT_TRUE(reply.ok) << command << ": " << reply.value.dump();
        return json::parse(reply.value.dump());
    }

    std::string move_refusal(const std::string& path) {
        const Reply reply = env_.call("change_data_dir", {{"path", path}});
        EXPECT_FALSE(reply.ok) << path;
        return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
    }

    std::int64_t item_rows() {
        return managed_state().db_conn.lock()->query_int64("SELECT COUNT(*) FROM items").value();
    }

    fs::path location_file() { return default_data_dir() / "location.txt"; }

    testing::TempDir dir_;
    ImageDesktop& env_ = ImageDesktop::get();
    fs::path current_;
};

TEST_F(DataMove, HostileTargetsAreRefusedWithTheirOwnMessage) {
    const fs::path file = dir_ / "a-file";
    std::ofstream(file) << "x";
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    fs::create_symlink(current_, dir_ / "link-to-current");
    struct Case {
        std::string path;
        std::string answer;  // exact, or a prefix when it ends in "："
    };
    std::vector<Case> cases{
        {"rel/dir", "请选择一个完整的绝对路径"},
        {"   ", "请选择一个完整的绝对路径"},
        {file.string(), "无法创建文件夹："},
        {(dir_ / "dangling").string(), "无法创建文件夹："},
        {current_.string() + "/", "这已经是当前的数据位置"},
        {(dir_ / "link-to-current").string(), "这已经是当前的数据位置"},
        {(current_ / "inner").string(), "新位置不能在当前数据文件夹里面，请选择它外面的文件夹"},
        {(current_ / "images" / "deep").string(),
         "新位置不能在当前数据文件夹里面，请选择它外面的文件夹"},
    };
    for (const char* name : {"data.db", "data.db-wal", "data.db-shm", "data.db-journal"}) {
        const fs::path holder = dir_.path() / (std::string("holds-") + name);
        fs::create_directories(holder);
        std::ofstream(holder / name);
        cases.push_back({holder.string(), "这个文件夹里已经有一份 data.db，请换一个空文件夹"});
    }
    // A link planted where the write test goes is never written through.
    const fs::path planted = dir_.path() / "planted";
    fs::create_directories(planted);
    fs::create_symlink(dir_.path() / "victim", planted / ".tekwrite");
    cases.push_back({planted.string(), "这个文件夹不可写："});
    if (::geteuid() != 0) {
        const fs::path closed = dir_ / "read-only";
        fs::create_directories(closed);
        fs::permissions(closed, fs::perms::owner_read | fs::perms::owner_exec);
        cases.push_back({closed.string(), "这个文件夹不可写："});
    }
    for (const Case& c : cases) {
        const std::string answer = move_refusal(c.path);
        if (c.answer.ends_with("：")) {
            EXPECT_TRUE(answer.starts_with(c.answer)) << c.path << " -> " << answer;
        } else {
            EXPECT_EQ(answer, c.answer) << c.path;
        }
        EXPECT_FALSE(fs::exists(location_file())) << c.path;
        EXPECT_FALSE(managed_state().db_switching.load());
    }
    EXPECT_FALSE(fs::exists("rel"));
    EXPECT_FALSE(fs::exists(dir_.path() / "victim"));
}

TEST_F(DataMove, AMoveWhileAnotherRunsIsRefusedAndOffThreadWorkGivesUp) {
    managed_state().db_switching = true;
    EXPECT_EQ(move_refusal((dir_ / "target").string()), kMoving);
    EXPECT_EQ(error_text(cleanup_old_images(managed_state(), 0, std::chrono::system_clock::now())),
              kMoving);
    managed_state().db_switching = false;
}

TEST_F(DataMove, TheDataMovesAndTheOldFolderKeepsItsFiles) {
    ok("create_item", {{"content", "travels along"}});
    fs::create_directories(current_ / "images");
    std::ofstream(current_ / "images" / "7_abc.png") << "png bytes";
    std::ofstream(current_ / "data.db") << "old";
    const fs::path target = dir_ / "new home";
    env_.take_lines();

    EXPECT_EQ(ok("change_data_dir", {{"path", "  " + target.string() + "\t"}}), target.string());

    std::vector<std::string> events;
    for (const json& line : env_.take_lines()) {
        if (line.contains("event")) {
            events.push_back(line["event"].get<std::string>());
        }
    }
    EXPECT_EQ(events, (std::vector<std::string>{"items-changed", "security-status-changed"}));
    EXPECT_EQ(text_of(location_file()), target.string());
    EXPECT_TRUE(fs::is_regular_file(target / "data.db"));
    EXPECT_EQ(text_of(target / "images" / "7_abc.png"), "png bytes");
    EXPECT_EQ(text_of(current_ / "data.db"), "old");
    EXPECT_TRUE(fs::exists(current_ / "images" / "7_abc.png"));
    EXPECT_FALSE(managed_state().db_switching.load());
    EXPECT_EQ(ok("stats"), 1);
    const json info = ok("storage_info");
    EXPECT_EQ(info["data_dir"], target.string());
    EXPECT_EQ(info["custom"], true);
    std::uint64_t db_bytes = 0;
    for (const char* name : {"data.db", "data.db-wal", "data.db-shm"}) {
        std::error_code missing;
        const auto size = fs::file_size(target / name, missing);
        db_bytes += missing ? 0 : size;
    }
    EXPECT_EQ(info["db_bytes"], db_bytes);
    EXPECT_EQ(info["image_bytes"], 9);
    // Moving again to where it is now.
    EXPECT_EQ(move_refusal(target.string()), "这已经是当前的数据位置");
}

TEST_F(DataMove, ACopyThatCannotBeOpenedSwitchesBack) {
    ok("create_item", {{"content", "stays put"}});
    // The copy carries a view where the schema wants a table, so opening it fails.
    ASSERT_TRUE(managed_state().db_conn.lock()->exec(
        "DROP TABLE item_live_counts; CREATE VIEW item_live_counts AS SELECT 'text' AS type, "
        "1 AS live"));
    const fs::path target = dir_ / "target";
    const std::string answer = move_refusal(target.string());
    EXPECT_TRUE(answer.starts_with("打开新位置的数据库失败：")) << answer;
    EXPECT_TRUE(answer.ends_with("（已切回原来的位置）")) << answer;
    EXPECT_FALSE(fs::exists(location_file()));
    EXPECT_FALSE(fs::exists(target / "data.db"));
    EXPECT_FALSE(managed_state().db_switching.load());
    EXPECT_EQ(item_rows(), 1);
}

TEST_F(DataMove, AFailedImageCopyRemovesWhatWasCopied) {
    fs::create_directories(current_ / "images");
    fs::create_symlink(dir_ / "gone", current_ / "images" / "broken");
    const fs::path target = dir_ / "target";
    const std::string answer = move_refusal(target.string());
    EXPECT_TRUE(answer.starts_with("复制图片目录失败：")) << answer;
    EXPECT_FALSE(fs::exists(target / "data.db"));
    EXPECT_FALSE(fs::exists(target / "images"));
    EXPECT_FALSE(fs::exists(location_file()));
}

TEST_F(DataMove, TheStorageReportCountsFilesDirectlyInTheImagesFolder) {
    ok("create_item", {{"content", "one"}});
    const fs::path images = images_dir();
    std::ofstream(images / "a.png") << "12345";
    std::ofstream(images / "b.png") << "123";
    fs::create_directories(images / "sub");
    std::ofstream(images / "sub" / "c.png") << "1234567";
    fs::create_symlink(images / "a.png", images / "link.png");
    const Reply reply = env_.call("storage_info");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const json info = json::parse(reply.value.dump());
    std::vector<std::string> keys;
    for (const auto& [key, value] : reply.value.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"items", "images", "image_bytes", "db_bytes", "images_dir",
                                        "data_dir", "custom", "portable", "location_missing"}));
    EXPECT_EQ(info["items"], 1);
    EXPECT_EQ(info["images"], 0);
    EXPECT_EQ(info["image_bytes"], 8);
    EXPECT_EQ(info["images_dir"], images.string());
    EXPECT_EQ(info["data_dir"], current_.string());
    EXPECT_EQ(info["custom"], false);
    EXPECT_EQ(info["portable"], false);
    EXPECT_EQ(info["location_missing"], nullptr);
}

TEST_F(DataMove, PickerAndOpenersGoThroughThePlatform) {
    {
        std::lock_guard lock(env_.desktop().mutex);
        env_.desktop().folder_answers.push_back("/chosen/folder");
        env_.desktop().folder_answers.push_back("relative");
    }
    EXPECT_EQ(ok("pick_data_dir"), "/chosen/folder");
    EXPECT_EQ(ok("pick_data_dir"), nullptr);
    EXPECT_EQ(ok("pick_data_dir"), nullptr);  // nothing queued: cancelled
    fs::remove_all(current_);
    EXPECT_EQ(ok("open_data_folder"), nullptr);
    EXPECT_TRUE(fs::is_directory(current_));
    EXPECT_EQ(ok("open_images_folder"), nullptr);
    std::lock_guard lock(env_.desktop().mutex);
    EXPECT_EQ(env_.desktop().opened,
              (std::vector<std::string>{current_.string(), (current_ / "images").string()}));
}

}  // namespace
}  // namespace tekamo
