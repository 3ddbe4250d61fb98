// Items through tekamo-headless, as a separate process sees them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/store/temp_dir.h"
#include "tests/support/headless_process.h"

namespace tekamo {
namespace {

using nlohmann::json;

// Every call is a new process on the same folder, so nothing but the database carries over from
// one call to the next. When no line came, a null value is returned, because back() on an empty
// vector is undefined.
json run_one(const testing::TempDir& dir, const std::string& line) {
    const testing::HeadlessRun run = testing::run_headless(line + "\n", dir.path() / "appdata");
    EXPECT_EQ(run.exit_code, 0) << run.error_output;
    EXPECT_EQ(run.lines.size(), 1u) << run.error_output;
    return run.lines.empty() ? json() : json::parse(run.lines.back());
}

TEST(HeadlessItems, PagesOfOneFollowTheCursorToTheLastPage) {
    testing::TempDir dir;
    std::string input;
    for (const char* content : {"first note", "second note", "third note"}) {
        input += json{{"cmd", "create_item"}, {"args", {{"content", content}}}}.dump() + "\n";
    }
    // A limit of 0 is raised to one item a page, as the page sizes below show.
    input += R"({"cmd":"list_items","args":{"limit":0}})"
             "\n";
    const testing::HeadlessRun created = testing::run_headless(input, dir.path() / "appdata");
    ASSERT_EQ(created.exit_code, 0) << created.error_output;
    ASSERT_EQ(created.lines.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(json::parse(created.lines[i])["ok"].get<bool>()) << created.lines[i];
    }
    json page = json::parse(created.lines[3]);
    ASSERT_TRUE(page["ok"].get<bool>()) << created.lines[3];
    std::vector<std::string> contents;
    // The loop has no condition of its own: it ends at a null cursor, and the page limit stops a
    // cursor that never runs out. With three items, pages 1 and 2 carry a cursor and page 3 has
    // none, so no empty page follows.
    for (int pages = 1;; ++pages) {
        ASSERT_LE(pages, 3);
        // Refers into page, so it is taken anew each round and must not be used once page is
        // assigned below. The cursor is copied into the request before that happens.
        const json& value = page["value"];
        ASSERT_EQ(value["items"].size(), 1u) << page.dump();
        EXPECT_EQ(value["total"], 3);
        contents.push_back(value["items"][0]["content"].get<std::string>());
        if (value["cursor"].is_null()) {
            EXPECT_EQ(pages, 3);
            break;
        }
        ASSERT_TRUE(value["cursor"].is_string());
        // The cursor is used by a process other than the one that issued it, so it must hold all
        // that is needed to go on.
        page = run_one(
            dir, json{{"cmd", "list_items"}, {"args", {{"limit", 0}, {"cursor", value["cursor"]}}}}
                     .dump());
    }
    EXPECT_EQ(contents, (std::vector<std::string>{"third note", "second note", "first note"}));
}

}  // namespace
}  // namespace tekamo
