// Two drivers on one data folder: one sets up the vault while the other is about to write,
// having passed its gate while there was no vault. The writer is stopped at the instant before
// its write (TEKAMO_STOP_AT), so the order is fixed without waiting on time.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "imaging/image_codec.h"
#include "store/db.h"
#include "tests/store/image_fixtures.h"
#include "tests/store/temp_dir.h"
#include "tests/support/headless_process.h"
#include "tests/support/live_driver.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct WriteCase {
    const char* name;
    std::vector<json> before;  // lines answered before the write
    json write;
};

void PrintTo(const WriteCase& write, std::ostream* out) {
    *out << write.name;
}

// Every stored text of every row, as written.
std::vector<std::string> stored_fields(const fs::path& database) {
    auto connection = open_database(database);
    EXPECT_TRUE(connection);
    std::vector<std::string> fields;
    auto statement = connection->prepare("SELECT title, content, meta, tags, note FROM items");
    EXPECT_TRUE(statement);
    while (statement->step().value_or(false)) {
        for (int column = 0; column < 5; ++column) {
            fields.emplace_back(statement->column_text(column).value_or(""));
        }
    }
    return fields;
}

class VaultSharedFolderTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(VaultSharedFolderTest, AWriterThatPassedItsGateBeforeTheSetUpStoresNothingPlain) {
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    const auto seeded =
        testing::run_headless(R"({"cmd":"create_item","args":{"content":"first note"}})"
                              "\n",
                              appdata);
    ASSERT_EQ(seeded.exit_code, 0);

    testing::LiveDriver writer(appdata, {"TEKAMO_STOP_AT=store-sealing-write"});
    for (const json& line : GetParam().before) {
        ASSERT_TRUE(writer.ask(line.dump() + "\n"));
    }
    ASSERT_TRUE(writer.send(GetParam().write.dump() + "\n"));
    ASSERT_TRUE(writer.wait_until_stopped());

    const auto set_up = testing::run_headless(
        R"({"cmd":"enable_encryption","args":{"pass":"correct horse","remember":false}})"
        "\n",
        appdata);
    ASSERT_EQ(set_up.exit_code, 0) << set_up.error_output;
    ASSERT_FALSE(set_up.lines.empty());
    ASSERT_TRUE(set_up.lines.back().starts_with(R"({"ok":true)")) << set_up.lines.back();

    writer.resume();
    const std::optional<std::string> answer = writer.next_answer();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with(R"({"ok":false)")) << *answer;
    EXPECT_NE(answer->find("LOCKED"), std::string::npos) << *answer;
    EXPECT_EQ(writer.finish().first, 0);

    for (const std::string& field : stored_fields(appdata / "Tekamo" / "data.db")) {
        EXPECT_TRUE(field.empty() || field.starts_with("enc:v2:")) << field;
    }
    const fs::path images = appdata / "Tekamo" / "images";
    EXPECT_TRUE(!fs::exists(images) || fs::is_empty(images));
}

json picture_on_clipboard() {
    const Bytes png = testing::png_file(testing::pattern_picture(8, 8, ColorType::rgb8));
    return {{"@", "clipboard-image"}, {"png_base64", base64_encode(png)}};
}

INSTANTIATE_TEST_SUITE_P(
    Writes, VaultSharedFolderTest,
    ::testing::Values(
        WriteCase{"create", {}, {{"cmd", "create_item"}, {"args", {{"content", "second note"}}}}},
        WriteCase{"retitle", {}, {{"cmd", "update_title"}, {"args", {{"id", 1}, {"title", "t"}}}}},
        WriteCase{"picture", {picture_on_clipboard()}, {{"cmd", "paste_new"}}}));

}  // namespace
}  // namespace tekamo
