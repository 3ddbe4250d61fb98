// The AI settings commands as the settings page reaches them, through tekamo-headless.
#include <gtest/gtest.h>

#include <array>

#include "crypto/sealed_field.h"
#include "store/db.h"
#include "tests/store/temp_dir.h"
#include "tests/support/headless_process.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;

// Runs tekamo-headless on JSON command lines, in a temporary folder of its own for each test, and
// compares the answer lines with exact text or with their start and end. Commands are answered in
// order, so a status request placed after an update shows what that update stored. State the
// commands cannot easily produce, such as a sealed key without its vault key, is written straight
// into the program's database before the run, and the same database is opened again afterwards to
// see the raw rows.
constexpr std::string_view kEmptyStatus =
    R"({"ok":true,"value":{"channel":"official","official_quota_limit":100,)"
    R"("official_quota_used":0,"byok_base_url":"https://api.deepseek.com/v1",)"
    R"("byok_model":"deepseek-chat","has_byok_key":false,"byok_key_masked":"","byok_key_count":0}})";

// The arguments are pasted into the JSON unescaped. A key must therefore arrive already escaped:
// "\\n" in C++ is a backslash and an n here, and a newline once parsed. `clear` is raw JSON, so a
// test can pass false, null or a quoted string of the wrong type.
std::string update_line(std::string_view channel, std::string_view key, std::string_view clear) {
    return R"({"cmd":"update_ai_config","args":{"config":{"channel":")" + std::string(channel) +
           R"(","byok_base_url":"https://own.example/v1","byok_api_key":")" + std::string(key) +
           R"(","byok_model":"qwen-max"},"clearByokKey":)" + std::string(clear) + "}}\n";
}

// Creates the folder first because a test may call this before the program has ever run there. A
// function that returns a value cannot use ASSERT, so a failed open is recorded as a test failure
// and an empty Connection is returned.
Connection open_data_db(const fs::path& appdata) {
    fs::create_directories(appdata / "Tekamo");
    auto connection = open_database(appdata / "Tekamo" / "data.db");
    EXPECT_TRUE(connection.has_value());
    return connection ? std::move(*connection) : Connection();
}

// The whole line is compared, so the order of the fields is checked along with the default values.
TEST(AiSettingsCommands, EmptyDatabaseAnswersTheDefaults) {
    testing::TempDir dir;
    const auto run = testing::run_headless("{\"cmd\":\"get_ai_status\"}\n", dir.path() / "appdata");
    ASSERT_EQ(run.exit_code, 0) << run.error_output;
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0], kEmptyStatus);
}

TEST(AiSettingsCommands, AKeyPoolShowsOnlyItsCountAndMask) {
    testing::TempDir dir;
    // Three keys, split once by a newline and once by a comma with a space, must count as three.
    // The second update passes a blank key and a null clear flag.
    const auto run = testing::run_headless(
        update_line("byok", "sk-first-aaaa1111\\nsk-middle-secret, sk-last-zzzz9999", "false") +
            "{\"cmd\":\"get_ai_status\"}\n" + update_line("official", "", "null") +
            "{\"cmd\":\"get_ai_status\"}\n",
        dir.path() / "appdata");
    ASSERT_EQ(run.exit_code, 0) << run.error_output;
    ASSERT_EQ(run.lines.size(), 4u);
    EXPECT_EQ(run.lines[0], R"({"ok":true,"value":null})");
    // The x delimiter is needed because the masked text contains a closing bracket followed by a
    // quote, which would end a plain raw string early.
    const std::string pool =
        R"x("has_byok_key":true,"byok_key_masked":"3 个 Key 轮询池 (sk-f••••••••1111 ~ )x"
        R"x(sk-l••••••••9999)","byok_key_count":3}})x";
    EXPECT_EQ(run.lines[1], R"({"ok":true,"value":{"channel":"byok","official_quota_limit":100,)"
                            R"("official_quota_used":0,"byok_base_url":"https://own.example/v1",)"
                            R"("byok_model":"qwen-max",)" +
                                pool);
    EXPECT_EQ(run.lines[2], R"({"ok":true,"value":null})");
    // The channel has changed but the pool is still complete: a blank key without a clear request
    // keeps the stored keys.
    EXPECT_TRUE(run.lines[3].starts_with(R"({"ok":true,"value":{"channel":"official",)"));
    EXPECT_TRUE(run.lines[3].ends_with(pool)) << run.lines[3];
    // The mask shows parts of the first and last keys, so the middle one is the key that must not
    // appear at all.
    for (const std::string& line : run.lines) {
        EXPECT_EQ(line.find("middle-secret"), std::string::npos) << line;
    }
    EXPECT_EQ(run.error_output.find("secret"), std::string::npos);
}

TEST(AiSettingsCommands, WhileLockedABlankKeyLeavesTheSealedRowAsItWas) {
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    // The vault key exists in this test alone. The program is never given it, so it can neither
    // open the sealed value nor produce it again.
    std::array<std::uint8_t, VaultKey::kSize> bytes{};
    bytes.fill(9);
    const std::string sealed =
        seal_field(VaultKey(bytes), "settings:ai_byok_api_key", "sk-sealed-key-1234");
    {
        // The block closes this connection before the program opens the same database.
        Connection db = open_data_db(appdata);
        auto insert = db.prepare("INSERT INTO settings(k, v) VALUES (?1, ?2)");
        ASSERT_TRUE(insert);
        for (const auto& [key, value] :
             {std::pair<std::string, std::string>{"enc_salt", "AAAAAAAAAAAAAAAAAAAAAA=="},
              {"enc_verifier", "enc:v2:AAAA"},
              {"ai_channel", "byok"},
              {"ai_byok_api_key", sealed}}) {
            // One prepared statement serves all four rows, so it is reset before new values are
            // bound.
            insert->reset();
            ASSERT_TRUE(insert->bind_all({key, value}));
            ASSERT_TRUE(insert->run());
        }
    }
    // The key sent here is a single space, not an empty string, so white space has to count as
    // blank too.
    const auto run = testing::run_headless(
        "{\"cmd\":\"security_status\"}\n{\"cmd\":\"get_ai_status\"}\n" +
            update_line("official", " ", "false") + "{\"cmd\":\"get_ai_status\"}\n",
        appdata);
    ASSERT_EQ(run.exit_code, 0) << run.error_output;
    ASSERT_EQ(run.lines.size(), 4u);
    EXPECT_EQ(run.lines[0], R"({"ok":true,"value":{"enabled":true,"unlocked":false,)"
                            R"("remembered":false,"warning":null}})");
    EXPECT_TRUE(run.lines[1].starts_with(R"({"ok":true,"value":{"channel":"byok",)"));
    // A key that cannot be opened is reported as no key, although its row is still in the
    // database.
    EXPECT_TRUE(run.lines[1].ends_with(
        R"("has_byok_key":false,"byok_key_masked":"","byok_key_count":0}})"));
    EXPECT_EQ(run.lines[2], R"({"ok":true,"value":null})");
    EXPECT_TRUE(run.lines[3].starts_with(R"({"ok":true,"value":{"channel":"official",)"));

    Connection db = open_data_db(appdata);
    // The sealed text must be identical, not merely sealed again. The new model name proves that
    // the update did write its other fields.
    EXPECT_EQ(read_setting(db, "ai_byok_api_key"), sealed);
    EXPECT_EQ(read_setting(db, "ai_byok_model"), "qwen-max");
}

TEST(AiSettingsCommands, MalformedArgumentsAreRefusedByName) {
    testing::TempDir dir;
    const auto run = testing::run_headless(
        "{\"cmd\":\"update_ai_config\",\"args\":{}}\n"
        "{\"cmd\":\"update_ai_config\",\"args\":{\"config\":\"byok\"}}\n"
        "{\"cmd\":\"update_ai_config\",\"args\":{\"config\":{\"channel\":\"byok\","
        "\"byok_base_url\":\"u\",\"byok_api_key\":7,\"byok_model\":\"m\"}}}\n"
        "{\"cmd\":\"update_ai_config\",\"args\":{\"config\":{\"channel\":\"byok\","
        "\"byok_base_url\":\"u\",\"byok_api_key\":\"\"}}}\n" +
            update_line("byok", "k", "\"yes\"") + "{\"cmd\":\"get_ai_status\"}\n",
        dir.path() / "appdata");
    // A refused command is an answer, not a failure of the program, so the run goes on to the end
    // and exits with 0.
    ASSERT_EQ(run.exit_code, 0) << run.error_output;
    ASSERT_EQ(run.lines.size(), 6u);
    const std::string prefix = R"({"ok":false,"error":"invalid args `)";
    EXPECT_EQ(run.lines[0], prefix +
                                "config` for command `update_ai_config`: command "
                                "update_ai_config missing required key config\"}");
    EXPECT_EQ(run.lines[1], prefix +
                                "config` for command `update_ai_config`: invalid type: "
                                "string, expected a JSON object\"}");
    EXPECT_EQ(run.lines[2], prefix +
                                "config` for command `update_ai_config`: invalid type: "
                                "integer 7, expected a string for field `byok_api_key`\"}");
    EXPECT_EQ(run.lines[3], prefix +
                                "config` for command `update_ai_config`: missing field "
                                "`byok_model`\"}");
    // Here the config itself is valid and just the flag has the wrong type. Had the config been
    // stored before the flag was checked, the last status would show it.
    EXPECT_EQ(run.lines[4], prefix +
                                "clearByokKey` for command `update_ai_config`: invalid "
                                "type: string, expected a boolean\"}");
    EXPECT_EQ(run.lines[5], kEmptyStatus);  // nothing was written
}

}  // namespace
}  // namespace tekamo
