/*
 * Reads the picture of a stored image item as a data URL and asks the model to write out what it
 * shows. The command hands run_ai_action two callbacks joined by one local string: the database
 * step fills it, and the chat step sends it. The chat step needs no connection, so the picture
 * must be loaded completely in the first step.
 */
#include "ai/vision.h"

#include "ai/command_frame.h"
#include "ai/endpoint.h"
#include "ai/key_pool.h"
#include "ai/scrub.h"
#include "store/app_state.h"
#include "store/image_files.h"
#include "store/items.h"

namespace tekamo {

const std::string_view kVisionPrompt =
    "请仔细分析这张图片的内容，提取其中的代码、表格、配置或文字。\n"
    "1. 如果是代码：识别其编程语言，保留图片中的缩进与完整语法，输出标准的 Markdown 代码块。\n"
    "2. 如果是表格：将其转换为 Markdown 表格。\n"
    "3. 如果是配置信息或密钥：准确提取其中的键值对。\n"
    "4. 直接输出提取的内容，不要任何无关的客套话，也不要提及任何底层模型或 AI 厂商名称。";

namespace {

// The stored file's name: "file" when it is a text, else "thumb" when that is one.
const std::string* image_file_name(const nlohmann::json& meta) {
    if (!meta.is_object()) {
        return nullptr;
    }
    // The first key holding a string wins, even an empty one: {"file": "", "thumb": "a.png"}
    // yields "", which the caller reports as missing metadata instead of trying the thumbnail. The
    // pointer leads into `meta` and lives only as long as it does.
    for (const char* key : {"file", "thumb"}) {
        if (const auto found = meta.find(key); found != meta.end() && found->is_string()) {
            return &found->get_ref<const std::string&>();
        }
    }
    return nullptr;
}

}  // namespace

std::expected<std::string, AppError> read_image_item_data_url(Connection& connection,
                                                              std::int64_t id) {
    DbResult<Item> item = fetch_item(connection, id);
    if (!item) {
        return std::unexpected(db_internal_error(item.error()));
    }
    // The type is checked before the metadata, so an item of another type is told so and does not
    // get the missing-file message.
    if (item->type != "image") {
        return std::unexpected(invalid_argument("该条目不是图片类型"));
    }
    // Points into item->meta, so `item` has to stay alive and unchanged until the file is read.
    const std::string* name = image_file_name(item->meta);
    if (name == nullptr || name->empty()) {
        return std::unexpected(invalid_argument("图片文件元数据丢失"));
    }
    std::expected<std::string, std::string> url = image_file_data_url(id, *name);
    if (!url) {
        return std::unexpected(make_app_error(kInternalError, "读取图片数据失败: " + url.error()));
    }
    return std::move(*url);
}

std::expected<std::string, AppError> extract_image_content(const AiConfig& config,
                                                           std::string_view data_url,
                                                           const ChatTransport& transport) {
    std::expected<AiEndpoint, AppError> endpoint = resolve_ai_endpoint(config);
    if (!endpoint) {
        return std::unexpected(std::move(endpoint.error()));
    }
    // The content of this message is an array of parts, the instructions first and the picture
    // second, and there is no separate system message.
    nlohmann::ordered_json content = nlohmann::ordered_json::array();
    content.push_back({{"type", "text"}, {"text", kVisionPrompt}});
    // The double braces around "url" matter: they make an object with one key, where single braces
    // would make an array of two strings.
    content.push_back({{"type", "image_url"}, {"image_url", {{"url", data_url}}}});
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    messages.push_back({{"role", "user"}, {"content", std::move(content)}});
    std::expected<std::string, AppError> answer =
        chat_with_key_rotation(ChatCall{endpoint->url, endpoint->key_text, endpoint->model,
                                        std::move(messages), kVisionTemperature, endpoint->hosted},
                               transport);
    if (answer && endpoint->hosted) {
        return scrub_vendor_mentions(*answer, "");
    }
    return answer;
}

Reply ai_vision_extract_command(const CommandContext& context) {
    // Read before run_ai_action, so the argument is dealt with ahead of the settings, the database
    // and the network.
    const std::int64_t id = arg_item_id(context.args, "id");
    std::string data_url;
    // The callbacks stand in the opposite order to the one they run in: the second loads data_url,
    // then the first sends it. Both capture the local by reference and so must finish before this
    // function returns.
    return run_ai_action(
        state_of(context),
        [&data_url](const AiConfig& config) { return extract_image_content(config, data_url); },
        [&data_url, id](Connection& connection) -> std::expected<void, AppError> {
            std::expected<std::string, AppError> url = read_image_item_data_url(connection, id);
            if (!url) {
                // Returning the error here keeps the chat step from running with an empty
                // data_url.
                return std::unexpected(std::move(url.error()));
            }
            data_url = std::move(*url);
            return {};
        });
}

}  // namespace tekamo
