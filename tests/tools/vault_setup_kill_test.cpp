// A vault set-up killed at its file-system states, through tekamo-headless as a user runs it:
// after a restart (and an unlock, when the vault exists) every image file is sealed under the
// vault the database records, or every file is plain without one, and every item still opens.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/file_io.h"
#include "crypto/image_seal.h"
#include "imaging/image_codec.h"
#include "store/db.h"
#include "tests/store/image_fixtures.h"
#include "tests/store/temp_dir.h"
#include "tests/support/headless_process.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kPass = "correct horse";

// The answers of one driver run (events and desktop lines dropped), and how it ended.
struct Answers {
    int exit_code = -1;
    std::vector<json> values;
};

Answers drive(const fs::path& appdata, const std::vector<json>& lines,
              std::vector<std::string> env = {}) {
    std::string input;
    for (const json& line : lines) {
        input += line.dump() + "\n";
    }
    const testing::HeadlessRun ran =
        testing::run_headless(input, appdata, testing::Output::collected,
                              TEKAMO_BINARY_DIR "/tekamo-headless", std::move(env));
    Answers answers{ran.exit_code, {}};
    for (const std::string& text : ran.lines) {
        json line = json::parse(text);
        if (line.contains("ok")) {
            answers.values.push_back(std::move(line));
        }
    }
    return answers;
}

json paste_picture(std::uint32_t width, std::uint32_t height) {
    const Bytes png = testing::png_file(testing::pattern_picture(width, height, ColorType::rgb8));
    return {{"@", "clipboard-image"}, {"png_base64", base64_encode(png)}};
}

// Both files of each of the two pictures, as the pages ask for them.
std::vector<json> image_reads() {
    std::vector<json> reads;
    for (const int id : {1, 2}) {
        for (const char* kind : {"full", "thumb"}) {
            reads.push_back({{"cmd", "image_data_url"}, {"args", {{"id", id}, {"kind", kind}}}});
        }
    }
    return reads;
}

class VaultSetUpDriverTest : public ::testing::Test {
  protected:
    fs::path appdata() const { return dir_.path() / "appdata"; }
    fs::path images() const { return appdata() / "Tekamo" / "images"; }

    // Two pictures (four files) and a note; the pictures as the pages saw them before.
    void seed() {
        std::vector<json> lines = {paste_picture(30, 12),
                                   {{"cmd", "paste_new"}},
                                   paste_picture(12, 30),
                                   {{"cmd", "paste_new"}},
                                   {{"cmd", "create_item"}, {"args", {{"content", "a note"}}}}};
        for (const json& read : image_reads()) {
            lines.push_back(read);
        }
        const Answers seeded = drive(appdata(), lines);
        ASSERT_EQ(seeded.exit_code, 0);
        // The clipboard lines are answered too.
        ASSERT_EQ(seeded.values.size(), 9u);
        for (std::size_t i = 5; i < 9; ++i) {
            ASSERT_TRUE(seeded.values[i]["ok"].get<bool>()) << seeded.values[i];
            pictures_.push_back(seeded.values[i]["value"]);
        }
    }

    static json enable_line() {
        return {{"cmd", "enable_encryption"}, {"args", {{"pass", kPass}, {"remember", false}}}};
    }

    // After a restart: whether the vault exists, then every file and every item checked.
    void expect_whole_after_restart(bool vault_expected) {
        std::vector<json> lines = {
            {{"cmd", "unlock_vault"}, {"args", {{"pass", kPass}, {"remember", false}}}},
            {{"cmd", "list_items"}}};
        for (const json& read : image_reads()) {
            lines.push_back(read);
        }
        lines.push_back({{"cmd", "security_status"}});
        const Answers after = drive(appdata(), lines);
        ASSERT_EQ(after.exit_code, 0);
        ASSERT_EQ(after.values.size(), 7u);
        EXPECT_EQ(after.values[0]["ok"], vault_expected) << after.values[0];
        const json& listed = after.values[1]["value"];
        EXPECT_EQ(listed["total"], 3);
        for (const json& item : listed["items"]) {
            EXPECT_EQ(item["field_status"], json::array()) << item;
        }
        for (std::size_t i = 0; i < pictures_.size(); ++i) {
            EXPECT_EQ(after.values[2 + i]["value"], pictures_[i]) << i;
        }
        EXPECT_EQ(after.values[6]["value"]["enabled"], vault_expected);
        EXPECT_EQ(after.values[6]["value"]["warning"], nullptr);
        std::size_t files = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(images())) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name.ends_with(".png")) << name;
            const auto content = read_regular_file(entry.path(), 1 << 24);
            ASSERT_TRUE(content) << name;
            EXPECT_EQ(classify_image_file(*content) != ImageFileKind::plain, vault_expected)
                << name;
            ++files;
        }
        EXPECT_EQ(files, 4u);
    }

    // The full picture of the first item, by its stored name ("1_<hash>.png").
    fs::path first_picture() const {
        for (const fs::directory_entry& entry : fs::directory_iterator(images())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("1_") && !name.ends_with("-t.png")) {
                return entry.path();
            }
        }
        return {};
    }

    testing::TempDir dir_;
    std::vector<json> pictures_;
};

struct KillCase {
    const char* point;
    bool vault_after;  // the set-up had committed
};

void PrintTo(const KillCase& kill, std::ostream* out) {
    *out << kill.point;
}

class VaultSetUpKillTest : public VaultSetUpDriverTest,
                           public ::testing::WithParamInterface<KillCase> {};

TEST_P(VaultSetUpKillTest, EveryImageFileIsSealedOrPlainWithTheRowsAndEveryItemOpens) {
    seed();
    const Answers killed =
        drive(appdata(), {enable_line()}, {std::string("TEKAMO_KILL_AT=") + GetParam().point});
    ASSERT_EQ(killed.exit_code, -9) << "the point was not reached";
    ASSERT_TRUE(killed.values.empty());
    expect_whole_after_restart(GetParam().vault_after);
}

// Sealing the rows, sealing the files beside themselves, after the commit with every sealed file
// still staged, and half-way through putting them in place.
INSTANTIATE_TEST_SUITE_P(SetUpStates, VaultSetUpKillTest,
                         ::testing::Values(KillCase{"vault-row-written#2", false},
                                           KillCase{"vault-image-written#3", false},
                                           KillCase{"vault-setup-committed", true},
                                           KillCase{"vault-image-renamed#2", true}));

TEST_F(VaultSetUpDriverTest, AFileLeftPlainUnderTheVaultIsNamedWhileLockedAndSealedAtUnlock) {
    seed();
    const fs::path picture = first_picture();
    const auto plain = read_regular_file(picture, 1 << 24).value();
    ASSERT_TRUE(drive(appdata(), {enable_line()}).values.at(0)["ok"].get<bool>());
    // As a set-up cut short by an earlier build, or another process, left it.
    ASSERT_TRUE(write_file_atomic(picture, plain));
    const Answers locked = drive(appdata(), {{{"cmd", "security_status"}}});
    ASSERT_EQ(locked.values.size(), 1u);
    EXPECT_EQ(locked.values[0]["value"]["warning"], "有 1 张图片还没有加密，解锁后会自动加密");
    expect_whole_after_restart(true);
}

}  // namespace
}  // namespace tekamo
