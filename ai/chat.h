#pragma once
// One call of an OpenAI-compatible chat-completions service: the request, the few resends that
// transient failures earn, the fail-over across the hosted gateways, the direct fallback behind a
// system proxy that cannot be reached, and the answer text or a failure with the HTTP status the
// key rotation decides on. Every request goes through a client of the factory in net/, through
// the proxy detected at that moment or explicitly direct. Calls block their thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/regex.h"
#include "net/http_client.h"
#include "store/app_error.h"

namespace tekamo {

// Chat bodies are answers of a few kilobytes; a service sending more is refused.
inline constexpr std::size_t kMaxChatResponseBytes = 16u << 20;
inline constexpr std::chrono::milliseconds kChatResendDelay{400};

inline constexpr std::string_view kAnswerMissingMessage =
    "AI 响应未包含有效生成文本 (choices[0].message.content 缺失)";

// What chat_completion sends: one key (trimmed before use; blank sends no authorization), the
// caller's messages unchanged, and the temperature as a single-precision number.
struct ChatCall {
    std::string url;  // ends in "/chat/completions"
    std::string key;
    std::string model;
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    float temperature = 0.0f;
    bool hosted = false;
};

// A failed call: the status of the response it came from (0 when none came) and its
// INTERNAL_ERROR.
struct ChatFailure {
    std::uint16_t status = 0;
    AppError error;
};

using ChatResult = std::expected<std::string, ChatFailure>;

// A client with the proxy it was built for (none when direct).
struct AiClient {
    HttpClientHandle client;
    std::optional<SystemProxy> proxy;
};

// Everything a call reaches the world through. The defaults are the real network, the process
// environment, a sleeping wait and standard error; tests replace them.
struct ChatTransport {
    std::function<std::expected<AiClient, std::string>()> client;
    // The direct fallback client; none when it cannot be built.
    std::function<std::optional<HttpClientHandle>()> direct_client;
    std::function<std::expected<HttpResponse, HttpError>(HttpClient&, const HttpRequest&)> send;
    std::function<std::vector<std::string>()> gateways;
    std::function<void(std::chrono::milliseconds)> pause;
    // One log line, without its line feed.
    std::function<void(std::string_view)> log;
};

const ChatTransport& default_chat_transport();

// The answer (trimmed, possibly empty) or the failure; see the resend and fail-over rules in
// chat.cpp.
ChatResult chat_completion(const ChatCall& call,
                           const ChatTransport& transport = default_chat_transport());

// The POST of one form of the request: JSON body {model, messages, temperature,
// reasoning_effort "medium" (first form only)}, bounded response.
HttpRequest build_chat_request(const ChatCall& call, bool with_reasoning_effort);

// The body alone; the temperature is written as the exact double of the float (0.2f is
// 0.20000000298023224), null when not finite.
std::string chat_request_body(const ChatCall& call, bool with_reasoning_effort);

// The cached client for the proxy detected now; rebuilt when the proxy settings changed.
std::expected<AiClient, std::string> ai_http_client();
// The direct client of the fallback, built on first need and kept for the life of the process.
std::optional<HttpClientHandle> direct_ai_client();

// The host part of a URL: no scheme, user information, port, path or query; an IPv6 literal
// keeps its brackets. Possibly empty.
std::string url_host(std::string_view url);
// localhost and its subdomains, 127.0.0.0/8, 0.0.0.0, ::1 and ::.
bool is_local_host(std::string_view url);

// The user-facing text of a transport failure, naming the host, the proxy's display form and
// whether the direct connection was tried, with the client's own text as the detail.
std::string describe_network_error(std::string_view url, const std::optional<std::string>& proxy,
                                   bool direct_tried, const HttpError& failure);
// The same with the hosted-gateway wording chosen by the caller; the form above chooses it by
// the build's gateway host suffix.
std::string describe_network_error(std::string_view url, const std::optional<std::string>& proxy,
                                   bool direct_tried, const HttpError& failure, bool at_gateway);

// The names of the hosted model's vendors, their services and models, in error texts of the
// hosted channel; compiled once, on first use.
const Regex& vendor_name_pattern();

// `text` with every occurrence of each non-blank key (trimmed) replaced by its masked form, in
// one pass taking the longest key at each place, so a key inside another is never half shown.
std::string mask_keys_in(std::string_view text, std::span<const std::string> keys);

}  // namespace tekamo
