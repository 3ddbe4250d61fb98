/*
 * Asks the own endpoint which models it offers and returns their names sorted. The command
 * completes the form's config, then fetch_model_list builds the URL with models_url, sends one
 * request and hands the parsed answer to collect_model_ids. Each step that fails ends the run with
 * an error reply, so a later step can rely on the one before. Names pass through
 * push_unique_model, which trims them and drops blanks and repeats. Nothing is kept here between
 * calls.
 */
#include "ai/models.h"

#include <algorithm>
#include <array>

#include "ai/command_frame.h"
#include "ai/html_text.h"
#include "ai/settings_commands.h"
#include "common/text.h"
#include "ipc/json_input.h"
#include "net/proxy.h"

namespace tekamo {

namespace {

std::string_view without_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) {
        text.remove_suffix(1);
    }
    return text;
}

// The pointer leads into `object` and is good only as long as that lives. Null stands for a
// missing key, another type and an empty array alike, so the caller needs one test.
const nlohmann::json* non_empty_array(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array() || found->empty()) {
        return nullptr;
    }
    return &*found;
}

// Null when the field is missing or not a text; get_ref would throw on another type, so is_string
// is asked first. The text is not copied and belongs to `object`.
const std::string* text_field(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                       : nullptr;
}

// Elements of another kind, such as numbers or objects without a text `id`, are passed over, so
// one odd entry does not spoil the listing.
void collect_data_ids(const nlohmann::json& data, std::vector<std::string>& ids) {
    for (const nlohmann::json& element : data) {
        if (element.is_string()) {
            push_unique_model(ids, element.get_ref<const std::string&>());
        } else if (element.is_object()) {
            if (const std::string* id = text_field(element, "id")) {
                push_unique_model(ids, *id);
            }
        }
    }
}

void collect_models_ids(const nlohmann::json& models, std::vector<std::string>& ids) {
    for (const nlohmann::json& element : models) {
        if (element.is_string()) {
            push_unique_model(ids, element.get_ref<const std::string&>());
        } else if (element.is_object()) {
            // An object with an `id` is taken by it alone, even when that is not a text.
            const std::string* name =
                element.contains("id") ? text_field(element, "id") : text_field(element, "name");
            if (name != nullptr) {
                push_unique_model(ids, *name);
            }
        }
    }
}

}  // namespace

std::string models_url(std::string_view base_url) {
    std::string_view base = trim(base_url);
    if (base.empty()) {
        base = kDefaultByokBaseUrl;
    }
    base = without_trailing_slashes(base);
    if (base.ends_with("/chat/completions")) {
        base.remove_suffix(std::string_view("/chat/completions").size());
        base = without_trailing_slashes(base);
    }
    if (base.ends_with("/models")) {
        return std::string(base);
    }
    return std::string(base) + "/models";
}

void push_unique_model(std::vector<std::string>& ids, std::string_view candidate) {
    const std::string_view trimmed = trim(candidate);
    // A linear search keeps the order of arrival, on which collect_model_ids relies.
    if (trimmed.empty() || std::ranges::find(ids, trimmed) != ids.end()) {
        return;
    }
    ids.emplace_back(trimmed);
}

std::vector<std::string> collect_model_ids(const nlohmann::json& listing) {
    std::vector<std::string> ids;
    if (!listing.is_object()) {
        return ids;
    }
    if (const nlohmann::json* data = non_empty_array(listing, "data")) {
        collect_data_ids(*data, ids);
    }
    // Asks whether `data` gave a usable id, not whether it was there: with data [{"id": 5}] and
    // models ["a"] the result is "a". Once `data` gives one id, `models` is not read, so the two
    // are never mixed.
    if (ids.empty()) {
        if (const nlohmann::json* models = non_empty_array(listing, "models")) {
            collect_models_ids(*models, ids);
        }
    }
    return ids;
}

std::expected<std::vector<std::string>, AppError> fetch_model_list(const AiConfig& config,
                                                                   const ChatTransport& transport) {
    const std::string url = models_url(config.byok_base_url);
    // Fetched before the request is built; without a client the run ends here and nothing is sent.
    std::expected<AiClient, std::string> client = transport.client();
    if (!client) {
        return std::unexpected(internal_error(client.error()));
    }
    const std::vector<std::string> keys = split_api_keys(config.byok_api_key);
    HttpRequest request;
    request.url = url;
    request.max_response_bytes = kMaxModelListBytes;
    // With no key the header is left out altogether, so an endpoint that asks for none can still
    // be listed.
    if (!keys.empty()) {
        request.headers.push_back({"authorization", "Bearer " + keys.front()});
    }
    // A service may echo the key it was sent; no message or model name shows it.
    const auto shown = [&keys](std::string message) { return mask_keys_in(message, keys); };
    std::expected<HttpResponse, HttpError> sent = transport.send(*client->client, request);
    // Has to stand before the general test below, which takes every failed send and would give
    // this one the wrong message.
    if (!sent && is_body_bound_failure(sent.error())) {
        return std::unexpected(
            internal_error(shown("读取模型列表响应失败: " + sent.error().message)));
    }
    if (!sent) {
        return std::unexpected(internal_error(
            shown("请求模型列表失败: " + redact_proxy_url(url) + ": " + sent.error().message)));
    }
    // Done before the status is looked at, because both the error excerpt and the JSON parser work
    // on this text. Malformed bytes become U+FFFD here and do not fail the run by themselves.
    const std::string body = decode_utf8_lossy(sent->body);
    if (sent->status < 200 || sent->status > 299) {
        return std::unexpected(
            internal_error(shown("HTTP " + std::to_string(sent->status) + ": " +
                                 std::string(trim(cut_chars(body, kModelErrorBodyChars))))));
    }
    std::expected<nlohmann::json, std::string> listing = parse_json_input(body);
    if (!listing) {
        return std::unexpected(internal_error("模型列表 JSON 解析失败: " + listing.error()));
    }
    std::vector<std::string> ids = collect_model_ids(*listing);
    // Also reached by valid JSON of an unexpected shape, such as a bare array, for which
    // collect_model_ids returns nothing.
    if (ids.empty()) {
        return std::unexpected(internal_error("接口返回了空的模型列表"));
    }
    for (std::string& id : ids) {
        id = shown(std::move(id));
    }
    // Comes after the masking, which can change a name and with it its place in the order.
    std::ranges::sort(ids);
    return ids;
}

Reply fetch_ai_models_command(const CommandContext& context) {
    AiConfig form = read_ai_config_arg(context.args, context.command, "config");
    // `form` is moved from here on; only `config` may be used below. An error at this step is
    // answered before any request goes out.
    std::expected<AiConfig, AppError> config =
        form_config_with_saved_key(state_of(context), std::move(form));
    if (!config) {
        return ai_error_reply(config.error());
    }
    std::expected<std::vector<std::string>, AppError> ids = fetch_model_list(*config);
    if (!ids) {
        return ai_error_reply(ids.error());
    }
    return Reply::success(*ids);
}

}  // namespace tekamo
