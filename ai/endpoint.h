#pragma once
// Where one AI call goes: the own endpoint of the settings, or the hosted gateways. The gateway
// list comes from the environment, else from the build; a build without gateways (the default)
// has no hosted channel, and such a call is refused before anything is sent.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/settings.h"
#include "store/app_error.h"

namespace tekamo {

inline constexpr std::string_view kGatewayListVariable = "PARVILO_OFFICIAL_GATEWAY_URL";
inline constexpr std::string_view kHostedAiVariable = "PARVILO_OFFICIAL_AI_URL";
// The model the hosted gateways serve; sent as it is.
inline constexpr std::string_view kHostedModel = "deepseek-flash";

// Names the section and the channels as the settings sheet shows them.
inline constexpr std::string_view kNoHostedGatewayMessage =
    "此版本没有内置 AI 网关，「内置服务」通道用不了。请到「设置 → AI 辅助」把服务通道换成「自己的 "
    "Key」，填上自己的接口地址和 Key；或设置环境变量 PARVILO_OFFICIAL_GATEWAY_URL 指向可用的网关。";

struct AiEndpoint {
    std::string url;  // the request URL, ending in "/chat/completions"
    std::string model;
    std::string key_text;  // trimmed; empty on the hosted channel
    bool hosted = false;
};

// The channel "byok" (exactly) goes to the own endpoint; any other channel is the hosted one,
// which fails with INVALID_ARGUMENT kNoHostedGatewayMessage when there is no gateway.
std::expected<AiEndpoint, AppError> resolve_ai_endpoint(const AiConfig& config);

// Trimmed, trailing "/" removed, then "/chat/completions" appended unless already there.
std::string chat_completions_url(std::string_view base_url);

// Adds the request URLs of a list of base URLs (split at line feeds, carriage returns, commas and
// semicolons), skipping blank pieces and URLs already listed (ASCII case ignored).
void parse_gateway_list(std::string_view text, std::vector<std::string>& list);

// The three built-in gateway base URLs of this build, main first; unset ones are empty.
std::span<const std::string_view> builtin_gateway_base_urls();

// The list from given sources: the gateway variable, else the hosted-AI variable, else the
// built-in URLs. A source that is absent, not UTF-8 or yields nothing is skipped.
std::vector<std::string> gateway_urls_from(std::optional<std::string_view> gateway_variable,
                                           std::optional<std::string_view> hosted_ai_variable,
                                           std::span<const std::string_view> builtin);

// The hosted gateway list from the process environment and the build, read anew on every call.
// Empty only when neither names a gateway.
std::vector<std::string> official_gateway_urls();

// The build's host suffix that marks a hosted gateway in connection messages ("" when unset).
std::string_view hosted_gateway_host_suffix();
// True when the ASCII lower-cased host ends with a non-empty host suffix; an unset suffix marks
// no host.
bool is_hosted_gateway_host(std::string_view host);

}  // namespace tekamo
