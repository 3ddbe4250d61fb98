// Splitting an api item that names several providers into one item per provider.
#include "store/split_api.h"

#include <gtest/gtest.h>

#include "store/items.h"
#include "tests/store/image_test_env.h"

namespace tekamo {
namespace {

using nlohmann::json;
using testing::ImageDesktop;

// The name also serves as the provider. An empty base_url stands for a platform without an
// address, and the split text then has no base_url line.
json platform(const std::string& name, const std::string& base_url, json groups) {
    return {{"name", name}, {"provider", name}, {"base_url", base_url}, {"groups", groups}};
}

// Builds a group holding exactly one field. The explicit json::array keeps that field inside a
// list, the shape the tests use for "fields".
json key_group(const std::string& group, const std::string& key, const std::string& value) {
    return {{"name", group},
            {"fields", json::array({{{"key", key}, {"value", value}, {"sensitive", true}}})}};
}

// SetUp points the shared desktop at this test's own folder before the test body runs, so the rows
// a test counts or changes belong to its own database.
class SplitApi : public ::testing::Test {
  protected:
    void SetUp() override { env_.reset(dir_.path()); }

    // Stores `platforms` exactly as given, so a test can pass an object or a list with a stray
    // string in it. The database guard is a temporary that ends with the insert statement. A
    // failed insert is recorded by EXPECT_TRUE and gives id 0, since ASSERT_TRUE cannot be used in
    // a function that returns a value.
    std::int64_t api_item(const json& platforms, const std::string& type = "api") {
        const json meta = {{"schema", 2}, {"groups", json::array()}, {"platforms", platforms}};
        auto saved = insert_item(*managed_state().db_conn.lock(), type, "several", "several", meta,
                                 type == "api");
        EXPECT_TRUE(saved);
        return saved ? saved->item.id : 0;
    }

    Reply split(std::int64_t id) { return env_.call("split_api_item", {{"id", id}}); }

    std::int64_t count(const std::string& sql) {
        return managed_state().db_conn.lock()->query_int64(sql).value();
    }

    // Going through text gives a plain nlohmann::json whatever JSON type the reply holds.
    json item(std::int64_t id) {
        return json::parse(env_.call("get_item", {{"id", id}}).value.dump());
    }

    testing::TempDir dir_;
    ImageDesktop& env_ = ImageDesktop::get();
};

TEST_F(SplitApi, ThreePlatformsBecomeThreeItemsAndTheSourceGoesToTheBin) {
    const std::int64_t id = api_item(json::array(
        {platform("OpenAI", "https://api.openai.example/v1",
                  json::array(
                      {key_group("公共配置", "api_key", "sk-one"),
                       {{"name", "公共配置"},
                        {"fields",
                         json::array(
                             {{{"key", "base_url"}, {"value", "https://api.openai.example/v1"}},
                              {{"key", "base_url_alt"}, {"value", "https://other.example"}}})}}})),
         platform("Claude", "", json::array({key_group("生产", "key", "sk-two")})),
         "not an object"}));
    // Written by SQL after the insert, because api_item has no parameters for these columns. The
    // checks below expect the note to be carried over and the tags to be dropped.
    ASSERT_TRUE(managed_state().db_conn.lock()->exec(
        "UPDATE items SET note = 'shared note', tags = 'tag' WHERE id = " + std::to_string(id)));
    const Reply reply = split(id);
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const json saved = json::parse(reply.value.dump());
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[0]["item"]["title"], "OpenAI");
    // The platform's address appears once, under the title: the base_url field that repeats it is
    // gone, while base_url_alt stays. The 公共配置 groups get no heading, unlike [生产] in the next
    // item.
    EXPECT_EQ(saved[0]["item"]["content"],
              "# OpenAI\nbase_url: https://api.openai.example/v1\n\napi_key: sk-one\n"
              "base_url_alt: https://other.example\n");
    EXPECT_EQ(saved[1]["item"]["content"], "# Claude\n\n[生产]\nkey: sk-two\n");
    // The third entry is a string, not an object. It still counts as a platform and becomes an
    // item with a fallback title and no fields.
    EXPECT_EQ(saved[2]["item"]["title"], "API 平台");
    EXPECT_EQ(saved[2]["item"]["content"], "# API 平台\n");
    for (const json& one : saved) {
        EXPECT_EQ(one["item"]["type"], "api");
        EXPECT_EQ(one["item"]["secret"], true);
        const json stored = item(one["item"]["id"].get<std::int64_t>());
        EXPECT_EQ(stored["note"], "shared note");
        EXPECT_EQ(stored["tags"], "");
    }
    // The source row still exists and get_item still finds it; only its deleted_at is filled in.
    EXPECT_TRUE(item(id)["deleted_at"].is_string());
}

// A list of one and a value that is no list give the same answer. The text case uses two valid
// platforms, so only its type can be the reason for refusal.
TEST_F(SplitApi, OnlyApiItemsWithTwoOrMorePlatformsAreSplit) {
    const json two =
        json::array({platform("A", "", json::array()), platform("B", "", json::array())});
    struct Case {
        json platforms;
        std::string type;
        std::string message;
    };
    const std::vector<Case> cases{
        {json::array({platform("A", "", json::array())}), "api", "检测到仅有单个平台，无需拆分"},
        {json::object(), "api", "检测到仅有单个平台，无需拆分"},
        {two, "text", "只有 API 类型的记录才支持拆分"},
    };
    for (const Case& c : cases) {
        const Reply reply = split(api_item(c.platforms, c.type));
        ASSERT_FALSE(reply.ok);
        EXPECT_EQ(reply.value["code"], "INVALID_ARGUMENT");
        EXPECT_EQ(reply.value["message_key"], c.message) << c.platforms.dump();
    }
    EXPECT_EQ(split(9999).value["code"], "ITEM_NOT_FOUND");
}

TEST_F(SplitApi, AFailedInsertTakesTheNewItemsAwayAndLeavesTheSource) {
    const std::int64_t id =
        api_item(json::array({platform("A", "", json::array()), platform("B", "", json::array()),
                              platform("C", "", json::array())}));
    const std::int64_t before = count("SELECT COUNT(*) FROM items");
    // With 1 row before, the first two inserts see 1 and 2 rows and pass; the third sees 3 and
    // aborts. RAISE(ABORT) undoes only the failing statement, so the first two rows disappear only
    // if the split removes them. A TEMP trigger exists only on the connection that made it, so it
    // is created on the application's own.
    ASSERT_TRUE(managed_state().db_conn.lock()->exec(
        "CREATE TEMP TRIGGER third_insert_fails BEFORE INSERT ON main.items "
        "WHEN (SELECT COUNT(*) FROM main.items) >= " +
        std::to_string(before + 2) + " BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    const Reply reply = split(id);
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.value["code"], "INTERNAL_ERROR");
    EXPECT_NE(reply.value.dump().find("disk full"), std::string::npos) << reply.value.dump();
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), before);
    EXPECT_TRUE(item(id)["deleted_at"].is_null());
}

}  // namespace
}  // namespace tekamo
