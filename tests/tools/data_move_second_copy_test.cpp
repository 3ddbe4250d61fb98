// Two drivers on one application folder: one moves the data folder while the other, still on the
// old database, keeps writing. No write of the second may be acknowledged into the old folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/db.h"
#include "tests/store/temp_dir.h"
#include "tests/support/live_driver.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string command_line(const std::string& command, const json& args = json::object()) {
    return json{{"cmd", command}, {"args", args}}.dump() + "\n";
}

// id, content, pinned and whether in the recycle bin, of every row.
std::vector<std::string> rows_of(const fs::path& database) {
    auto connection = open_database(database);
    EXPECT_TRUE(connection);
    std::vector<std::string> rows;
    auto statement = connection->prepare(
        "SELECT id || ':' || content || ':' || pinned || ':' || (deleted_at IS NULL) FROM items "
        "ORDER BY id");
    EXPECT_TRUE(statement);
    while (statement->step().value_or(false)) {
        rows.emplace_back(statement->column_text(0).value_or(""));
    }
    return rows;
}

struct MoveFolders {
    testing::TempDir dir;
    fs::path appdata = dir.path() / "appdata";
    fs::path old_folder = appdata / "Tekamo";
    fs::path target = dir.path() / "moved";
};

TEST(SecondCopyAfterAMove, ItsWritesAreRefusedNamingTheNewFolderAndStoreNothing) {
    MoveFolders folders;
    testing::LiveDriver mover(folders.appdata);
    testing::LiveDriver other(folders.appdata);
    ASSERT_TRUE(other.ask(command_line("create_item", {{"content", "before the move"}})));
    // location.txt rewritten with the folder it already named is no move.
    std::ofstream(folders.old_folder / "location.txt") << folders.old_folder.string();
    ASSERT_TRUE(other.ask(command_line("create_item", {{"content", "same folder"}})));
    const std::vector<std::string> before = rows_of(folders.old_folder / "data.db");

    ASSERT_TRUE(mover.ask(command_line("change_data_dir", {{"path", folders.target.string()}})));
    for (const std::string& write : {command_line("create_item", {{"content", "after the move"}}),
                                     command_line("set_pinned", {{"id", 1}, {"pinned", true}}),
                                     command_line("delete_item", {{"id", 2}})}) {
        ASSERT_TRUE(other.send(write));
        const std::optional<std::string> answer = other.next_answer();
        ASSERT_TRUE(answer) << write;
        EXPECT_TRUE(answer->starts_with(R"({"ok":false)")) << *answer;
        EXPECT_NE(answer->find(folders.target.string()), std::string::npos) << *answer;
    }
    ASSERT_TRUE(other.send(command_line("create_item", {{"content", "after the move"}})));
    const json refused = json::parse(other.next_answer().value_or("{}"));
    EXPECT_EQ(refused["error"]["code"], "DATA_MOVED") << refused.dump();
    EXPECT_EQ(mover.finish().first, 0);
    EXPECT_EQ(other.finish().first, 0);

    EXPECT_EQ(rows_of(folders.old_folder / "data.db"), before);
    EXPECT_EQ(rows_of(folders.target / "data.db"), before);
}

// The move holds the old database's write lock from before its copy until location.txt names the
// new folder, so a write that comes meanwhile cannot slip in after the copy was taken.
TEST(SecondCopyAfterAMove, AWriteWhileTheCopyIsTakenIsNotAcknowledged) {
    MoveFolders folders;
    testing::LiveDriver mover(folders.appdata, {"TEKAMO_STOP_AT=move-database-copied"});
    testing::LiveDriver other(folders.appdata);
    ASSERT_TRUE(other.ask(command_line("create_item", {{"content", "before the move"}})));
    ASSERT_TRUE(mover.send(command_line("change_data_dir", {{"path", folders.target.string()}})));
    ASSERT_TRUE(mover.wait_until_stopped());

    ASSERT_TRUE(other.send(command_line("create_item", {{"content", "during the move"}})));
    mover.resume();
    const std::optional<std::string> moved = mover.next_answer();
    ASSERT_TRUE(moved);
    EXPECT_TRUE(moved->starts_with(R"({"ok":true)")) << *moved;
    const std::optional<std::string> answer = other.next_answer();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with(R"({"ok":false)")) << *answer;
    EXPECT_EQ(mover.finish().first, 0);
    EXPECT_EQ(other.finish().first, 0);

    const std::vector<std::string> kept{"1:before the move:0:1"};
    EXPECT_EQ(rows_of(folders.old_folder / "data.db"), kept);
    EXPECT_EQ(rows_of(folders.target / "data.db"), kept);
}

}  // namespace
}  // namespace tekamo
