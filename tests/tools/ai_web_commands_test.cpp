// The page summary and the settings page's model listing as the pages reach them, through
// tekamo-headless: the rows, their error forms, and no key in any line.
#include <gtest/gtest.h>

#include "tests/store/temp_dir.h"
#include "tests/support/headless_process.h"

namespace tekamo {
namespace {

TEST(AiWebCommands, RefusalsAndFailuresAsThePageSeesThem) {
    testing::TempDir dir;
    // Port 1 on loopback refuses at once; loopback never goes through a proxy.
    const std::string config =
        R"({"channel":"byok","byok_base_url":"http://127.0.0.1:1/v1/chat/completions",)"
        R"("byok_api_key":"sk-headless-secret-0001","byok_model":"m"})";
    const std::string input =
        std::string(R"({"cmd":"ai_summarize_url","args":{"url":"file:///etc/passwd"}})") + "\n" +
        R"({"cmd":"fetch_ai_models","args":{"config":)" + config + "}}\n" +
        R"({"cmd":"test_ai_connection","args":{}})" + "\n" +
        R"({"cmd":"ai_summarize_url","args":{"url":"http://127.0.0.1:1/a"}})" + "\n";
    const auto run = testing::run_headless(input, dir.path() / "appdata");
    ASSERT_EQ(run.exit_code, 0) << run.error_output;
    ASSERT_EQ(run.lines.size(), 4u);
    EXPECT_EQ(
        run.lines[0],
        R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message_key":"INVALID_URL_SCHEME: )"
        R"(协议 'file' 不受支持，仅支持 http 和 https 链接"}})");
    EXPECT_TRUE(run.lines[1].starts_with(
        R"({"ok":false,"error":{"code":"INTERNAL_ERROR","message_key":"请求模型列表失败: )"
        R"(http://127.0.0.1:1/v1/models: )"))
        << run.lines[1];
    EXPECT_EQ(run.lines[2],
              R"({"ok":false,"error":"invalid args `config` for command `test_ai_connection`: )"
              R"(command test_ai_connection missing required key config"})");
    // A page that cannot be reached is named as such, with the cause; no AI service is blamed.
    EXPECT_TRUE(run.lines[3].starts_with(
        R"({"ok":false,"error":{"code":"INTERNAL_ERROR","message_key":"无法打开这个网页：)"
        R"(连接不上 127.0.0.1（底层详情: )"))
        << run.lines[3];
    EXPECT_EQ(run.lines[3].find("AI"), std::string::npos) << run.lines[3];
    for (const std::string& line : run.lines) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
    EXPECT_EQ(run.error_output.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace tekamo
