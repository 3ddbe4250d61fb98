// Two drivers on one data folder: one sets up the vault while the other is about to write,
// having passed its gate while there was no vault. The writer is stopped at the instant before
// its write (TEKAMO_STOP_AT), so the order is fixed without waiting on time.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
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

// Sets a write, a backup or a list in one driver against a vault change made by another on the
// same data folder, and checks that the driver with outdated knowledge is refused. The order is
// fixed in two ways: the first suite halts the writer just before its write, and the other tests
// wait for one driver's answer before the next one is addressed. Afterwards the folder is checked
// from outside, through the raw rows, a fresh driver process or the directory itself. Each
// parameter case supplies the request that varies, while the surrounding steps stay the same.
struct WriteCase {
    const char* name;
    std::vector<json> before;  // lines answered before the write
    json write;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. A failure then shows the case name.
void PrintTo(const WriteCase& write, std::ostream* out) {
    *out << write.name;
}

// Every stored text of every row, as written.
std::vector<std::string> stored_fields(const fs::path& database) {
    // Reads the columns directly and without any key, so a sealed field comes back in its sealed
    // form.
    auto connection = open_database(database);
    EXPECT_TRUE(connection);
    std::vector<std::string> fields;
    auto statement = connection->prepare("SELECT title, content, meta, tags, note FROM items");
    EXPECT_TRUE(statement);
    // The loop ends at the last row and also when a step fails.
    while (statement->step().value_or(false)) {
        for (int column = 0; column < 5; ++column) {
            // A column that yields no text becomes an empty string, which the caller accepts as
            // nothing stored.
            fields.emplace_back(statement->column_text(column).value_or(""));
        }
    }
    return fields;
}

class VaultSharedFolderTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(VaultSharedFolderTest, AWriterThatPassedItsGateBeforeTheSetUpStoresNothingPlain) {
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    // Creates the first note, the row that the "retitle" case addresses as id 1, and lets the
    // driver exit before the writer starts.
    const auto seeded =
        testing::run_headless(R"({"cmd":"create_item","args":{"content":"first note"}})"
                              "\n",
                              appdata);
    ASSERT_EQ(seeded.exit_code, 0);

    testing::LiveDriver writer(appdata, {"TEKAMO_STOP_AT=store-sealing-write"});
    // Each preparing line is answered before the write goes out, so the write is the only request
    // open when the writer stops.
    for (const json& line : GetParam().before) {
        ASSERT_TRUE(writer.ask(line.dump() + "\n"));
    }
    // Sent without waiting for an answer: the writer halts before it can give one, and the wait
    // below is for the stop.
    ASSERT_TRUE(writer.send(GetParam().write.dump() + "\n"));
    ASSERT_TRUE(writer.wait_until_stopped());

    // Runs to its end while the writer is halted, so the vault is fully set up before the write
    // goes on.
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
    // The writer passed its gate when there was no vault, so the refusal must come from a later
    // check, at the write itself.
    EXPECT_TRUE(answer->starts_with(R"({"ok":false)")) << *answer;
    EXPECT_NE(answer->find("LOCKED"), std::string::npos) << *answer;
    EXPECT_EQ(writer.finish().first, 0);

    // Covers the first note as well: the set-up must have sealed it, and the refused write must
    // have added nothing plain beside it.
    for (const std::string& field : stored_fields(appdata / "Tekamo" / "data.db")) {
        EXPECT_TRUE(field.empty() || field.starts_with("enc:v2:")) << field;
    }
    const fs::path images = appdata / "Tekamo" / "images";
    // Matters for the "picture" case: the refused paste may leave no image file, not even a
    // partial one. The folder itself may exist or not.
    EXPECT_TRUE(!fs::exists(images) || fs::is_empty(images));
}

// Puts a small generated picture on the driver's clipboard, so that paste_new in the "picture"
// case has an image to store.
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

// One copy changes or removes the vault while another holds the key it unlocked with.
struct VaultChangeCase {
    const char* name;
    json change;
    std::optional<std::string> pass_after;  // the passphrase of the vault afterwards, if any
};

void PrintTo(const VaultChangeCase& change, std::ostream* out) {
    *out << change.name;
}

json unlock_with(std::string_view pass) {
    return {{"cmd", "unlock_vault"}, {"args", {{"pass", pass}, {"remember", false}}}};
}

json create_with(std::string_view content) {
    return {{"cmd", "create_item"}, {"args", {{"content", content}}}};
}

class StaleVaultKeyTest : public ::testing::TestWithParam<VaultChangeCase> {};

TEST_P(StaleVaultKeyTest, AWriteWithTheKeyOfTheVaultAsItWasAnswersLockedAndStoresNothing) {
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    // The note is created before encryption is enabled, so it also shows that a row from before
    // the vault survives the later change.
    const auto set_up = testing::run_headless(
        create_with("first note").dump() + "\n" +
            R"({"cmd":"enable_encryption","args":{"pass":"pass111111","remember":false}})"
            "\n",
        appdata);
    ASSERT_EQ(set_up.exit_code, 0) << set_up.error_output;

    testing::LiveDriver changer(appdata);
    testing::LiveDriver writer(appdata);
    // Both drivers unlock before the change is sent, and each ask waits for its answer. The writer
    // therefore holds the old key for certain when the change is done.
    ASSERT_TRUE(changer.ask(unlock_with("pass111111").dump() + "\n"));
    ASSERT_TRUE(writer.ask(unlock_with("pass111111").dump() + "\n"));
    ASSERT_TRUE(changer.ask(GetParam().change.dump() + "\n"));

    // Uses send and next_answer instead of ask, because a refusal is expected here and its text is
    // examined.
    ASSERT_TRUE(writer.send(create_with("written with the old key").dump() + "\n"));
    const std::optional<std::string> answer = writer.next_answer();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with(R"({"ok":false)")) << *answer;
    // Expected in the "removal" case too: although no vault is left, a write with the old key is
    // refused once.
    EXPECT_NE(answer->find("LOCKED"), std::string::npos) << *answer;
    // The stale key is gone: the copy writes again once it holds the key of the vault as it is.
    if (GetParam().pass_after) {
        EXPECT_TRUE(writer.ask(unlock_with(*GetParam().pass_after).dump() + "\n"));
    }
    // In the "removal" case this follows the refusal directly, without an unlock, so the writer
    // must have noticed that there is no vault any more.
    EXPECT_TRUE(writer.ask(create_with("written after").dump() + "\n"));
    // Both drivers end before the folder is read by a new process, which holds no key from
    // earlier.
    EXPECT_EQ(changer.finish().first, 0);
    EXPECT_EQ(writer.finish().first, 0);

    std::string reads;
    if (GetParam().pass_after) {
        // The unlock goes first, so the last answer is the list in both cases, with or without a
        // vault.
        reads += unlock_with(*GetParam().pass_after).dump() + "\n";
    }
    reads += R"({"cmd":"list_items","args":{"limit":50}})"
             "\n";
    const auto read = testing::run_headless(reads, appdata);
    ASSERT_EQ(read.exit_code, 0) << read.error_output;
    ASSERT_FALSE(read.lines.empty());
    const std::string& listed = read.lines.back();
    EXPECT_TRUE(listed.starts_with(R"({"ok":true)")) << listed;
    // No listed field may be marked as failing to open, which would show a row sealed under a key
    // that is no longer valid.
    EXPECT_EQ(listed.find("auth_failed"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("written with the old key"), std::string::npos) << listed;
    EXPECT_NE(listed.find("first note"), std::string::npos) << listed;
    EXPECT_NE(listed.find("written after"), std::string::npos) << listed;
}

TEST(StaleVaultKeyBackupTest, ABackupWithTheKeyOfTheVaultAsItWasIsRefusedAndWritesNoArchive) {
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    // Lies beside the data folder and not in it, so whatever appears there comes from a backup.
    const fs::path backups = dir.path() / "backups";
    // Set in the first run, before the vault exists; the drivers started later find the backup
    // folder in the stored settings.
    const json settings = {{"cmd", "update_settings"},
                           {"args", {{"cfg", {{"backup_dir", backups.string()}}}}}};
    const auto set_up = testing::run_headless(
        create_with("first note").dump() + "\n" + settings.dump() + "\n" +
            R"({"cmd":"enable_encryption","args":{"pass":"pass111111","remember":false}})"
            "\n",
        appdata);
    ASSERT_EQ(set_up.exit_code, 0) << set_up.error_output;
    ASSERT_FALSE(set_up.lines.empty());
    ASSERT_TRUE(set_up.lines.back().starts_with(R"({"ok":true)")) << set_up.lines.back();

    testing::LiveDriver changer(appdata);
    testing::LiveDriver writer(appdata);
    ASSERT_TRUE(changer.ask(unlock_with("pass111111").dump() + "\n"));
    ASSERT_TRUE(writer.ask(unlock_with("pass111111").dump() + "\n"));
    // Replaces the passphrase while the writer still holds the key from pass111111.
    ASSERT_TRUE(changer.ask(
        R"({"cmd":"change_passphrase","args":{"old":"pass111111","new":"pass222222","remember":false}})"
        "\n"));
    ASSERT_TRUE(writer.send(R"({"cmd":"backup_create","args":{}})"
                            "\n"));
    const std::optional<std::string> answer = writer.next_answer();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with(R"({"ok":false)")) << *answer;
    // A backup is refused with its own request to unlock first, not with the LOCKED code that the
    // write tests look for.
    EXPECT_NE(answer->find("请先解锁再备份"), std::string::npos) << *answer;
    EXPECT_EQ(changer.finish().first, 0);
    EXPECT_EQ(writer.finish().first, 0);
    // Holds whether the folder was never created or was left empty; a partly written archive would
    // fail it.
    EXPECT_TRUE(!fs::exists(backups) || fs::is_empty(backups));
}

// A copy that started while there was no vault holds no key once another sets one up: its list
// is locked, as on any copy whose vault is locked, instead of rows whose fields it cannot open.
TEST(VaultSetUpElsewhereTest, ACopyStartedWithoutAVaultListsLockedUntilItUnlocks) {
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    testing::LiveDriver other(appdata);
    // The answer proves that this driver is up and working without a vault before the other
    // process sets one up.
    ASSERT_TRUE(other.ask(create_with("first note").dump() + "\n"));
    const auto set_up = testing::run_headless(
        R"({"cmd":"enable_encryption","args":{"pass":"pass111111","remember":false}})"
        "\n",
        appdata);
    ASSERT_EQ(set_up.exit_code, 0) << set_up.error_output;
    ASSERT_FALSE(set_up.lines.empty());
    ASSERT_TRUE(set_up.lines.back().starts_with(R"({"ok":true)")) << set_up.lines.back();

    const std::string list = R"({"cmd":"list_items","args":{"limit":50}})"
                             "\n";
    ASSERT_TRUE(other.send(list));
    const std::optional<std::string> locked = other.next_answer();
    ASSERT_TRUE(locked);
    EXPECT_TRUE(locked->starts_with(R"({"ok":false)")) << *locked;
    EXPECT_NE(locked->find("LOCKED"), std::string::npos) << *locked;

    // The same process recovers by unlocking, without a restart, and the same list request then
    // succeeds.
    ASSERT_TRUE(other.ask(unlock_with("pass111111").dump() + "\n"));
    ASSERT_TRUE(other.send(list));
    const std::optional<std::string> listed = other.next_answer();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->starts_with(R"({"ok":true)")) << *listed;
    EXPECT_NE(listed->find("first note"), std::string::npos) << *listed;
    EXPECT_EQ(other.finish().first, 0);
}

// After "passphrase" the test has to unlock with pass222222, both in the writer and in the final
// read. After "removal" there is no passphrase, so both unlocks are left out.
INSTANTIATE_TEST_SUITE_P(
    Changes, StaleVaultKeyTest,
    ::testing::Values(
        VaultChangeCase{
            "passphrase",
            {{"cmd", "change_passphrase"},
             {"args", {{"old", "pass111111"}, {"new", "pass222222"}, {"remember", false}}}},
            "pass222222"},
        VaultChangeCase{"removal",
                        {{"cmd", "disable_encryption"}, {"args", {{"pass", "pass111111"}}}},
                        std::nullopt}));

}  // namespace
}  // namespace tekamo
