#include "shell/command_table.h"

#include <gtest/gtest.h>

#include <set>

#include "detect/detect.h"
#include "store/app_state.h"

namespace tekamo {
namespace {

TEST(CommandTable, NamesAreUnique) {
    std::set<std::string_view> names;
    for (const CommandRow& row : command_table()) {
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_NE(row.handler, nullptr);
    }
}

TEST(CommandTable, CommandsThatWaitOnAPeerRunOnTheNetworkPool) {
    for (const CommandRow& row : command_table()) {
        const bool remote = row.name.starts_with("ai_") || row.name == "fetch_ai_models" ||
                            row.name == "test_ai_connection" || row.name == "drive_upload_now" ||
                            row.name == "drive_check";
        EXPECT_EQ(row.pool == CommandPool::network, remote) << row.name;
        if (remote) {
            EXPECT_EQ(row.mode, CommandMode::async) << row.name;
        }
    }
}

TEST(CommandTable, DetectTextAnswersTheDetectionInItsKeyOrder) {
    WorkerPool workers(1);
    const Dispatcher dispatcher{command_table(), &workers, nullptr, registered_sources()};
    const std::string text = " 4111 1111 1111 1111\n";
    Request request;
    request.command = "detect_text";
    request.args = {{"text", text}};
    const Reply reply = invoke_and_wait(dispatcher, request);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.value.dump(), detect_result_json(detect_text_type(text)).dump());
    std::vector<std::string> keys;
    for (const auto& [key, value] : reply.value.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "meta", "checksum"}));

    request.args = nlohmann::json::object();
    EXPECT_EQ(invoke_and_wait(dispatcher, request).value,
              "invalid args `text` for command `detect_text`: command detect_text missing "
              "required key text");
}

}  // namespace
}  // namespace tekamo
