/*
 * Tries the keys of an AI configuration against its service and sums the outcome up in one
 * user-facing text. test_ai_connection_command takes the configuration from the form, completes it
 * with the saved key and hands it to test_ai_keys, which resolves the endpoint and splits the key
 * text. Two or more keys are tried one after another by test_key_pool, otherwise test_one_key
 * makes a single call; both go through chat_completion, with its resends and gateway fail-over.
 */
#include "ai/connection_test.h"

#include <array>
#include <vector>

#include "ai/command_frame.h"
#include "ai/endpoint.h"
#include "ai/scrub.h"
#include "ai/settings_commands.h"
#include "common/mask.h"
#include "common/text.h"

namespace tekamo {

namespace {

ChatCall test_call(const AiEndpoint& endpoint, std::string key) {
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    // The two brace pairs become one JSON object, so the array holds a single user message.
    messages.push_back({{"role", "user"}, {"content", kConnectionTestMessage}});
    // Filled by position, so the values must follow the order of ChatCall's fields.
    return ChatCall{endpoint.url,
                    std::move(key),
                    endpoint.model,
                    std::move(messages),
                    kConnectionTestTemperature,
                    endpoint.hosted};
}

std::expected<std::string, AppError> test_one_key(const AiEndpoint& endpoint, std::string key,
                                                  const ChatTransport& transport) {
    // Copied before `key` is moved into the call, because the mask needs it afterwards.
    const std::array<std::string, 1> sent_key{key};
    ChatResult answer = chat_completion(test_call(endpoint, std::move(key)), transport);
    if (!answer) {
        return std::unexpected(std::move(answer.error().error));
    }
    // A service may echo the key it was sent; it is shown masked.
    const std::string echoed = mask_keys_in(*answer, sent_key);
    // Masking comes first: a vendor name replaced inside an echoed key would leave the rest of
    // that key unrecognised.
    const std::string shown = endpoint.hosted ? scrub_vendor_mentions(echoed, "") : echoed;
    return "连接成功！响应: " + shown;
}

std::expected<std::string, AppError> test_key_pool(const AiEndpoint& endpoint,
                                                   const std::vector<std::string>& keys,
                                                   const ChatTransport& transport) {
    std::size_t working = 0;
    std::vector<std::string> failures;
    for (std::size_t index = 0; index < keys.size(); ++index) {
        ChatResult answer = chat_completion(test_call(endpoint, keys[index]), transport);
        if (answer) {
            ++working;
            continue;
        }
        // A service may echo any key of the pool; none is shown.
        failures.push_back("Key #" + std::to_string(index + 1) + "(" + mask_api_key(keys[index]) +
                           "): HTTP " + std::to_string(answer.error().status) + " - " +
                           mask_keys_in(answer.error().error.message_key, keys));
        // Without an HTTP answer the network itself is down: the other keys would fail alike.
        if (answer.error().status == 0) {
            break;
        }
    }
    const std::string count = std::to_string(keys.size());
    // The early stop follows a recorded failure, so an empty list proves that each key was tried
    // and answered.
    if (failures.empty()) {
        return "全部 " + count + " 个 API Key 验证通过！已启用智能轮询与 429 故障转移";
    }
    if (working == 0) {
        return std::unexpected(make_app_error(
            kInternalError, "全部 " + count + " 个 Key 均连接失败：" + join_texts(failures, "；")));
    }
    // With three keys answering 200, 401 and 200, this reads 2/3 with 1 failure, and the failed
    // key is named #2.
    return std::to_string(working) + "/" + count + " 个 Key 连通正常（" +
           std::to_string(failures.size()) + " 个异常：" + join_texts(failures, "；") + "）";
}

}  // namespace

std::expected<std::string, AppError> test_ai_keys(const AiConfig& config,
                                                  const ChatTransport& transport) {
    // The URL, model and hosted flag are settled once here and shared by the calls for all keys.
    std::expected<AiEndpoint, AppError> endpoint = resolve_ai_endpoint(config);
    if (!endpoint) {
        return std::unexpected(std::move(endpoint.error()));
    }
    const std::vector<std::string> keys = split_api_keys(endpoint->key_text);
    if (keys.size() >= 2) {
        return test_key_pool(*endpoint, keys, transport);
    }
    // Without a key (a text of separators only is not blank, yet holds none) no authorization
    // is sent.
    return test_one_key(*endpoint, keys.empty() ? std::string() : keys.front(), transport);
}

Reply test_ai_connection_command(const CommandContext& context) {
    // This command does not run inside run_ai_action, so it turns its own errors into replies with
    // ai_error_reply.
    AiConfig form = read_ai_config_arg(context.args, context.command, "config");
    std::expected<AiConfig, AppError> config =
        form_config_with_saved_key(state_of(context), std::move(form));
    if (!config) {
        return ai_error_reply(config.error());
    }
    std::expected<std::string, AppError> summary = test_ai_keys(*config);
    if (!summary) {
        return ai_error_reply(summary.error());
    }
    return Reply::success(std::move(*summary));
}

}  // namespace tekamo
