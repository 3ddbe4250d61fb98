// The vault's part of the start-up, through the real start-up of tekamo-headless.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "store/db.h"
#include "tests/store/temp_dir.h"
#include "tests/support/headless_process.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;

// Leaves the data folder as an earlier run would: the images directory, the database and the given
// settings rows. The connection is local, so it is gone before the child process opens the same
// file. An ASSERT that fails here ends only this helper, not the calling test.
void seed_rows(const fs::path& appdata,
               const std::vector<std::pair<std::string, std::string>>& rows) {
    fs::create_directories(appdata / "Tekamo" / "images");
    auto connection = open_database(appdata / "Tekamo" / "data.db");
    ASSERT_TRUE(connection);
    for (const auto& [key, value] : rows) {
        auto statement = connection->prepare("INSERT INTO settings(k, v) VALUES (?1, ?2)");
        ASSERT_TRUE(statement && statement->bind_all({key, value}) && statement->run());
    }
}

// The temporary stream is destroyed with the statement, so the bytes are flushed before the
// process starts.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Compared as a whole string, so key order and spacing count too.
constexpr const char* kLockedStatus =
    R"({"ok":true,"value":{"enabled":true,"unlocked":false,"remembered":true,"warning":null}})";

TEST(VaultStartup, ARememberedKeyThatCannotBeUnprotectedStaysAndTheVaultIsLocked) {
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    seed_rows(appdata, {{"enc_salt", "AAAAAAAAAAAAAAAAAAAAAA=="}, {"enc_verifier", "enc:v2:AAAA"}});
    write_text(appdata / "Tekamo" / "device.key", "not a protected key");
    // One command per line, one answer line each: the second shows that start-up goes on, yet
    // stored data is refused.
    const auto run =
        testing::run_headless("{\"cmd\":\"security_status\"}\n{\"cmd\":\"stats\"}\n", appdata);
    ASSERT_EQ(run.exit_code, 0) << run.error_output;
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[0], kLockedStatus);
    EXPECT_NE(run.lines[1].find("LOCKED"), std::string::npos) << run.lines[1];
    // Failing to unprotect the file does not prove the key stale, so it must survive.
    EXPECT_TRUE(fs::exists(appdata / "Tekamo" / "device.key"));
}

TEST(VaultStartup, AnInterruptedImageChangeIsFinishedOrDiscarded) {
    for (const bool committed : {true, false}) {
        testing::TempDir dir;
        const fs::path appdata = dir.path() / "appdata";
        const fs::path images = appdata / "Tekamo" / "images";
        // The pending row decides: with it the staged "new" replaces "old", without it the staged
        // file is dropped and "old" stays.
        if (committed) {
            seed_rows(appdata, {{"vault_image_change_pending", "1"}});
        } else {
            seed_rows(appdata, {});
        }
        write_text(images / "1_a.png", "old");
        write_text(images / "1_a.png.vault-staged", "new");
        const auto run = testing::run_headless("{\"cmd\":\"security_status\"}\n", appdata);
        ASSERT_EQ(run.exit_code, 0) << run.error_output;
        EXPECT_EQ(testing::read_whole_file(images / "1_a.png"), committed ? "new" : "old");
        EXPECT_FALSE(fs::exists(images / "1_a.png.vault-staged"));
    }
}

}  // namespace
}  // namespace tekamo
