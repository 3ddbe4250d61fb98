// A backup through the real program (tekamo-headless) on a data folder with every kind of item
// and images; the archive is opened by the Python reference reader.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "tests/backup/reference.h"
#include "tests/store/image_fixtures.h"
#include "tests/store/temp_dir.h"
#include "tests/support/headless_process.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string line(const std::string& command, const json& args) {
    return json{{"cmd", command}, {"args", args}}.dump() + "\n";
}

// The answers to the commands, in order (events and platform lines left out).
std::vector<json> answers(const testing::HeadlessRun& run) {
    std::vector<json> out;
    for (const std::string& text : run.lines) {
        json parsed = json::parse(text);
        if (parsed.contains("ok")) {
            out.push_back(std::move(parsed));
        }
    }
    return out;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(HeadlessBackup, EveryItemTypeAndImagesRoundTripThroughThePythonReader) {
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    const fs::path backups = dir.path() / "backups";
    const Bytes png = testing::png_file(testing::pattern_picture(16, 8, ColorType::rgba8));
    std::string input =
        line("update_settings", {{"cfg", {{"backup_dir", backups.string()}, {"backup_keep", 2}}}});
    const std::vector<std::pair<std::string, std::string>> items = {
        {"Write a haiku about {topic} in the style of a pirate", "prompt"},
        {"sk-proj-abcdefghijklmnopqrstuvwxyz0123456789", "api"},
        {"0x52908400098527886E0F7030069857D2E4169EE7", "wallet"},
        {"4111 1111 1111 1111", "card"},
        {"user: alice\npassword: hunter22", "account"},
        {"https://example.com/docs", "url"},
        {"just some text", "text"}};
    for (const auto& [content, type] : items) {
        input += line("create_item", {{"content", content}, {"typeHint", type}});
    }
    input += line("save_image", {{"data", base64_encode(png)}});
    for (int i = 0; i < 3; ++i) {
        input += line("backup_create", {{"pass", "headless pass"}});
    }
    input += line("backup_list", json::object());
    const auto run = testing::run_headless(input, appdata);
    ASSERT_EQ(run.exit_code, 0) << run.error_output;
    const auto replies = answers(run);
    ASSERT_EQ(replies.size(), 1 + items.size() + 1 + 3 + 1);
    for (const json& reply : replies) {
        ASSERT_TRUE(reply["ok"]) << reply.dump();
    }
    const json info = replies[replies.size() - 2]["value"];
    EXPECT_EQ(info["items"], 8);
    EXPECT_EQ(info["images"], 2);
    const json listed = replies.back()["value"];
    ASSERT_EQ(listed.size(), 2u);  // kept 2 of 3
    EXPECT_EQ(listed[0]["name"], info["name"]);
    EXPECT_EQ(names_in(backups).size(), 2u);  // no work folder stays

    const auto decrypted = testing::run_reference(
        {"decrypt", info["path"], (dir.path() / "plain").string(), "headless pass"},
        dir.path() / "py");
    ASSERT_EQ(decrypted.exit_code, 0) << decrypted.err;
    const auto unpacked = testing::run_reference(
        {"unpack", (dir.path() / "plain").string(), (dir.path() / "out").string()},
        dir.path() / "py");
    ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
    const auto names = json::parse(unpacked.out).get<std::vector<std::string>>();
    ASSERT_EQ(names.size(), 4u);
    const fs::path images = appdata / "Tekamo" / "images";
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(testing::slurp(dir.path() / "out" / std::to_string(i)),
                  testing::slurp(images / names[i].substr(7)));
    }
    const json manifest = json::parse(testing::slurp(dir.path() / "out" / "3"));
    EXPECT_EQ(manifest["items_total"], 8);
    EXPECT_EQ(manifest["images"], 2);
    EXPECT_EQ(manifest["from_encrypted"], false);

    // An image file gone from the disk stops the next backup; nothing is left behind.
    for (const auto& entry : fs::directory_iterator(images)) {
        fs::remove(entry.path());
        break;
    }
    const auto failed =
        testing::run_headless(line("backup_create", {{"pass", "headless pass"}}), appdata);
    const auto failed_replies = answers(failed);
    ASSERT_EQ(failed_replies.size(), 1u);
    EXPECT_FALSE(failed_replies[0]["ok"]);
    EXPECT_TRUE(failed_replies[0]["error"].get<std::string>().starts_with("图片一致性校验失败"));
    EXPECT_EQ(names_in(backups).size(), 2u);
}

}  // namespace
}  // namespace tekamo

namespace tekamo {
namespace {

TEST(HeadlessStart, KeepsOnlyTheNewestPreRestoreCopy) {
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    const fs::path data = appdata / "Tekamo";
    fs::create_directories(data);
    for (const char* stamp :
         {"20260101-000000-000-0001", "20260102-000000-000-0002", "20260103-000000-000-0003"}) {
        testing::spit(data / (std::string("data.db.pre-restore-") + stamp), "copy");
        fs::create_directories(data / (std::string("images.pre-restore-") + stamp));
    }
    const auto run = testing::run_headless("", appdata);
    ASSERT_EQ(run.exit_code, 0) << run.error_output;
    std::vector<std::string> copies;
    for (const std::string& name : names_in(data)) {
        if (name.find(".pre-restore-") != std::string::npos) {
            copies.push_back(name);
        }
    }
    EXPECT_EQ(copies, (std::vector<std::string>{"data.db.pre-restore-20260103-000000-000-0003",
                                                "images.pre-restore-20260103-000000-000-0003"}));
}

}  // namespace
}  // namespace tekamo
