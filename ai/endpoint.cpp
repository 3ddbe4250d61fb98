/*
 * Turns the settings into the URL, model and key text of one AI call. For the own channel
 * resolve_ai_endpoint needs only the config; for any other it takes the first URL of
 * official_gateway_urls and drops the rest. gateway_urls_from builds that list from two
 * environment variables or else the build's values, passing each source through
 * parse_gateway_list. Both channels get their URL from chat_completions_url, so a base URL and a
 * full request URL lead to the same result.
 */
#include "ai/endpoint.h"

#include <array>
#include <cstdlib>

#include "common/text.h"

// Build settings (CMake cache variables); this project runs no hosted gateway of its own.
#ifndef TEKAMO_HOSTED_GATEWAY_1
#define TEKAMO_HOSTED_GATEWAY_1 ""
#endif
#ifndef TEKAMO_HOSTED_GATEWAY_2
#define TEKAMO_HOSTED_GATEWAY_2 ""
#endif
#ifndef TEKAMO_HOSTED_GATEWAY_3
#define TEKAMO_HOSTED_GATEWAY_3 ""
#endif
#ifndef TEKAMO_HOSTED_GATEWAY_HOST_SUFFIX
#define TEKAMO_HOSTED_GATEWAY_HOST_SUFFIX ""
#endif

namespace tekamo {

namespace {

constexpr std::string_view kRequestPath = "/chat/completions";

constexpr std::array<std::string_view, 3> kBuiltinGateways = {
    TEKAMO_HOSTED_GATEWAY_1, TEKAMO_HOSTED_GATEWAY_2, TEKAMO_HOSTED_GATEWAY_3};

// The view points into the process environment, so it holds only until that variable is changed. A
// variable set to nothing comes back as a present, empty text, not as none.
std::optional<std::string_view> environment_text(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string_view(value);
}

bool listed(const std::vector<std::string>& list, std::string_view url) {
    const std::string lowered = ascii_lower(url);
    for (const std::string& entry : list) {
        if (ascii_lower(entry) == lowered) {
            return true;
        }
    }
    return false;
}

// Adds a source that is present and UTF-8; true when the list then holds something.
bool add_source(std::optional<std::string_view> source, std::vector<std::string>& list) {
    if (source && is_valid_utf8(*source)) {
        parse_gateway_list(*source, list);
    }
    // Tests the whole list, not what this call added; that works because gateway_urls_from goes on
    // to the next source only while the list is empty.
    return !list.empty();
}

}  // namespace

std::expected<AiEndpoint, AppError> resolve_ai_endpoint(const AiConfig& config) {
    if (config.channel == kAiChannelByok) {
        return AiEndpoint{chat_completions_url(config.byok_base_url),
                          normalize_model(config.byok_model),
                          std::string(trim(config.byok_api_key)), false};
    }
    std::vector<std::string> gateways = official_gateway_urls();
    if (gateways.empty()) {
        return std::unexpected(invalid_argument(kNoHostedGatewayMessage));
    }
    return AiEndpoint{std::move(gateways.front()), std::string(kHostedModel), "", true};
}

std::string chat_completions_url(std::string_view base_url) {
    std::string_view url = trim(base_url);
    while (!url.empty() && url.back() == '/') {
        url.remove_suffix(1);
    }
    if (url.ends_with(kRequestPath)) {
        return std::string(url);
    }
    return std::string(url) + std::string(kRequestPath);
}

void parse_gateway_list(std::string_view text, std::vector<std::string>& list) {
    // For "a,b" (size 3) start runs 0, 2, 4 and the loop ends. After a closing separator, as in
    // "a,", one more round starts at the text's size, where substr is still valid and gives a
    // blank piece.
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find_first_of("\n\r,;", start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view piece = trim(text.substr(start, end - start));
        start = end + 1;
        // Has to come before chat_completions_url, which would make the bare path
        // "/chat/completions" out of a blank piece.
        if (piece.empty()) {
            continue;
        }
        std::string url = chat_completions_url(piece);
        if (!listed(list, url)) {
            list.push_back(std::move(url));
        }
    }
}

std::span<const std::string_view> builtin_gateway_base_urls() {
    return kBuiltinGateways;
}

std::vector<std::string> gateway_urls_from(std::optional<std::string_view> gateway_variable,
                                           std::optional<std::string_view> hosted_ai_variable,
                                           std::span<const std::string_view> builtin) {
    std::vector<std::string> list;
    // The first source that fills the list ends the search, so sources are not merged.
    if (add_source(gateway_variable, list) || add_source(hosted_ai_variable, list)) {
        return list;
    }
    // Each built-in value is read as a list too: it may hold several URLs, and an empty one adds
    // nothing.
    for (const std::string_view base_url : builtin) {
        parse_gateway_list(base_url, list);
    }
    return list;
}

std::vector<std::string> official_gateway_urls() {
    return gateway_urls_from(environment_text(kGatewayListVariable),
                             environment_text(kHostedAiVariable), builtin_gateway_base_urls());
}

std::string_view hosted_gateway_host_suffix() {
    return TEKAMO_HOSTED_GATEWAY_HOST_SUFFIX;
}

bool is_hosted_gateway_host(std::string_view host) {
    const std::string_view suffix = hosted_gateway_host_suffix();
    // Every text ends with the empty text, so without the first test an unset suffix would match
    // all hosts.
    return !suffix.empty() && ascii_lower(host).ends_with(ascii_lower(suffix));
}

}  // namespace tekamo
