/*
 * Sends one chat request to one or more candidate URLs in turn and reduces what comes back to an
 * answer text or a failure with a status. chat_completion walks the candidates; for each,
 * call_candidate has send_form deliver the full request, then a reduced one if the service refuses
 * `reasoning_effort`, and read_response turns the response into the result. The status steers the
 * flow: send_form resends on a few values, chat_completion moves on to the next gateway on a wider
 * set. Network, waiting and logging go through ChatTransport, whose default clients sit in two
 * process-wide caches behind mutexes.
 */
#include "ai/chat.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "ai/endpoint.h"
#include "common/mask.h"
#include "common/text.h"
#include "ipc/json_input.h"
#include "net/status.h"

namespace tekamo {

namespace {

using nlohmann::ordered_json;

// Texts in a 400 answer that say the service does not know `reasoning_effort`.
constexpr std::array<std::string_view, 3> kReasoningRefusals = {
    "reasoning_effort", "Unrecognized request argument", "extra_forbidden"};

// The first JSON string among these fields of choices[0].message is the answer of a 2xx response.
constexpr std::array<std::string_view, 3> kAnswerFields = {"content", "reasoning",
                                                           "reasoning_content"};

// Counted in characters, not bytes: 200 characters of three bytes each keep 600 bytes of the body.
constexpr std::size_t kErrorBodyChars = 200;

// Where the dotted host prefix before "sensenova" may begin: at the start of the search, right
// after a dot there, or not inside a run of word characters and dots. A match that began later
// inside such a run would have begun earlier, so skipping those starts keeps the search linear
// on long runs where trying the prefix at every position would take quadratic time.
constexpr std::string_view kGatewayHostPrefixStart = R"((?:\G|(?<=\G\.)|(?<![\w\-])(?<![\w\-]\.)))";

// chat_completion decides from the status whether another gateway is tried, so a failure without a
// readable response must carry 0 and one read from a response must carry that response's own
// status.
ChatFailure failure(std::uint16_t status, std::string_view message) {
    return ChatFailure{status, internal_error(message)};
}

// Only ASCII letters are folded. Comparing the sizes first spares the two lowered copies when the
// lengths already differ.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// The statuses that move the hosted channel on to its next gateway.
bool is_failover_status(std::uint16_t status) {
    // 0 covers a client that could not be built, a transport error and a body past its bound. A
    // 4xx, 429 included, ends the walk at once; so does a 2xx without a usable answer, because its
    // failure keeps the 2xx status.
    return status == 0 || status == 500 || status == 502 || status == 503 || status == 504 ||
           (status >= 520 && status <= 530);
}

// The statuses worth one more send after a pause (not 504, 520 or 524: the service did answer,
// slowly, and a resend would only wait as long again).
bool is_resend_status(std::uint16_t status) {
    // 500 is left out too: on the hosted channel it goes straight to the next gateway, without a
    // second send to the same one.
    return status == 502 || status == 503 || status == 521 || status == 522 || status == 523;
}

// The answer field of a 2xx body, when one of them is a JSON string.
const std::string* find_answer(const nlohmann::json& body) {
    // The returned pointer leads into `body`, so it may be used only while that value lives
    // unchanged.
    if (!body.is_object()) {
        return nullptr;
    }
    const auto choices = body.find("choices");
    // The emptiness test has to stay ahead of front(), which is undefined on an empty array.
    if (choices == body.end() || !choices->is_array() || choices->empty()) {
        return nullptr;
    }
    const nlohmann::json& first = choices->front();
    if (!first.is_object()) {
        return nullptr;
    }
    const auto message = first.find("message");
    if (message == first.end() || !message->is_object()) {
        return nullptr;
    }
    for (const auto& field : kAnswerFields) {
        const auto value = message->find(field);
        // The type decides, not the content: a null `content` beside `reasoning` "x" yields "x",
        // while an empty string in `content` is itself the answer and the later fields are not
        // looked at.
        if (value != message->end() && value->is_string()) {
            return &value->get_ref<const std::string&>();
        }
    }
    return nullptr;
}

// The service's own message: "/error/message" when it is a JSON string (untrimmed, even empty),
// else the first characters of the body.
std::string service_message(std::string_view body) {
    // A body that does not parse is no error here. An HTML page from a proxy, for example, falls
    // through to the raw text below.
    if (auto parsed = parse_json_input(body); parsed && parsed->is_object()) {
        const auto error = parsed->find("error");
        if (error != parsed->end() && error->is_object()) {
            const auto message = error->find("message");
            if (message != error->end() && message->is_string()) {
                return message->get<std::string>();
            }
        }
    }
    // The body may hold arbitrary bytes, so it is made valid UTF-8 before characters are counted
    // off it.
    const std::string text = to_valid_utf8(body);
    return std::string(cut_chars(text, kErrorBodyChars));
}

// A response as the send procedure delivers it. A body past its bound is a response whose body
// could not be read (libcurl reads the body within the same call as the status).
struct Delivered {
    HttpResponse response;
    std::optional<std::string> body_failure;
    bool via_direct = false;
};

std::expected<Delivered, HttpError> transmit(const ChatTransport& transport, HttpClient& client,
                                             const HttpRequest& request) {
    std::expected<HttpResponse, HttpError> sent = transport.send(client, request);
    if (sent) {
        return Delivered{std::move(*sent), std::nullopt, false};
    }
    // Delivered instead of failed, so that send_form neither resends it nor tries the direct
    // client. call_candidate later reports it with status 0, which still lets a hosted call move
    // on to the next gateway.
    if (is_body_bound_failure(sent.error())) {
        return Delivered{HttpResponse{}, std::move(sent.error().message), false};
    }
    return std::unexpected(std::move(sent.error()));
}

// One form of the request to one candidate: the client C, the direct fallback D (only behind a
// proxy) and the proxy P for the messages.
struct SendRoute {
    HttpClient* client = nullptr;
    HttpClient* direct = nullptr;
    const std::optional<SystemProxy>* proxy = nullptr;
};

std::optional<std::string> proxy_url(const SendRoute& route) {
    // Both a null pointer and an empty optional mean that the route has no proxy; the reduced
    // route after a direct answer uses the null pointer.
    if (route.proxy == nullptr || !route.proxy->has_value()) {
        return std::nullopt;
    }
    return (*route.proxy)->url;
}

std::expected<Delivered, ChatFailure> send_form(const ChatTransport& transport,
                                                const HttpRequest& request,
                                                const SendRoute& route) {
    std::expected<Delivered, HttpError> first = transmit(transport, *route.client, request);
    if (first) {
        // One resend at most. A 503 followed by a 200 returns the 200, and a 503 followed by
        // another 503 returns the second one. When the resend fails in transport, the first
        // response is returned, because a real status tells the caller more than a lost
        // connection.
        if (!first->body_failure && is_resend_status(first->response.status)) {
            transport.pause(kChatResendDelay);
            if (std::expected<Delivered, HttpError> again =
                    transmit(transport, *route.client, request)) {
                return std::move(*again);
            }
        }
        return std::move(*first);
    }
    HttpError error = std::move(first.error());
    // Only a failure to connect earns the second send here. Other transport errors may come after
    // the service has begun its work, so they are reported at once. Whatever response the second
    // send brings is final, even a 502.
    if (is_connect_failure(error)) {
        transport.pause(kChatResendDelay);
        std::expected<Delivered, HttpError> again = transmit(transport, *route.client, request);
        if (again) {
            return std::move(*again);
        }
        // The newer error replaces the first, and the fallback test below judges that one: a
        // connect failure followed by some other error on the resend does not lead to the direct
        // client.
        error = std::move(again.error());
    }
    const std::optional<std::string> proxy = proxy_url(route);
    // Reached only after two failed connects through the proxy, so one form makes three sends at
    // most. The direct send gets no resend of its own.
    if (is_connect_failure(error) && route.direct != nullptr && proxy) {
        transport.log("[Parvilo Net] 经代理 (" + redact_proxy_url(*proxy) + ") 连接 " +
                      url_host(request.url) + " 失败，自动尝试直连兜底");
        std::expected<Delivered, HttpError> direct = transmit(transport, *route.direct, request);
        if (direct) {
            // call_candidate reads this mark to keep a reduced retry on the direct client instead
            // of going through the dead proxy again.
            direct->via_direct = true;
            return std::move(*direct);
        }
        // The detail comes from the direct attempt, the last thing tried, while the text still
        // names the proxy.
        return std::unexpected(
            failure(0, describe_network_error(request.url, proxy, true, direct.error())));
    }
    return std::unexpected(failure(0, describe_network_error(request.url, proxy, false, error)));
}

bool refuses_reasoning_effort(const HttpResponse& response) {
    // Both conditions are needed: other statuses may mention the field in passing, and a 400
    // without one of these texts would be refused again in the reduced form.
    return response.status == 400 &&
           std::ranges::any_of(kReasoningRefusals, [&](std::string_view text) {
               return contains(response.body, text);
           });
}

std::string without_url(std::string text, std::string_view url) {
    text = replace_every(text, url, "");
    return text;
}

// The answer or failure of a response S, T.
ChatResult read_response(const ChatCall& call, const HttpResponse& response) {
    const std::uint16_t status = response.status;
    if (status >= 200 && status <= 299) {
        std::expected<nlohmann::json, std::string> body = parse_json_input(response.body);
        if (!body) {
            return std::unexpected(failure(status, "解析 AI 响应 JSON 失败: " + body.error()));
        }
        // The answer points into the local `body`, which is why a trimmed copy is returned.
        const std::string* answer = find_answer(*body);
        if (answer == nullptr) {
            return std::unexpected(failure(status, kAnswerMissingMessage));
        }
        return std::string(trim(*answer));
    }
    std::string message = service_message(response.body);
    if (call.hosted) {
        // Runs on the service's message alone, before the fixed text and the status are put around
        // it.
        message = vendor_name_pattern().replace_all(message, "AI Service");
    }
    return std::unexpected(
        failure(status, "AI 接口返回错误 (" + describe_http_status(status) + "): " + message));
}

// Both forms of the request to one candidate URL.
ChatResult call_candidate(const ChatCall& call, const ChatTransport& transport) {
    std::expected<AiClient, std::string> client = transport.client();
    if (!client) {
        return std::unexpected(failure(0, client.error()));
    }
    // Declared outside the block below because SendRoute holds raw pointers: this handle and
    // `client` must both outlive the last send_form call.
    std::optional<HttpClientHandle> direct;
    // Without a proxy the normal client is direct already, and a local address gets no fallback.
    // If the direct client cannot be built, the call goes on without one.
    if (client->proxy && !is_local_host(call.url)) {
        direct = transport.direct_client();
    }
    const SendRoute route{client->client.get(), direct ? direct->get() : nullptr, &client->proxy};
    std::expected<Delivered, ChatFailure> sent =
        send_form(transport, build_chat_request(call, true), route);
    if (!sent) {
        return std::unexpected(std::move(sent.error()));
    }
    if (sent->body_failure) {
        return std::unexpected(
            failure(0, "读取 AI 接口响应失败: " + without_url(*sent->body_failure, call.url)));
    }
    if (refuses_reasoning_effort(sent->response)) {
        // Through the client that answered: a direct answer keeps the retry direct.
        const SendRoute reduced_route =
            sent->via_direct ? SendRoute{route.direct, nullptr, nullptr} : route;
        // This goes through send_form again and so has its own resend and pause. A 400 on the
        // reduced form is not examined for a refusal again; read_response reports it.
        sent = send_form(transport, build_chat_request(call, false), reduced_route);
        if (!sent) {
            return std::unexpected(std::move(sent.error()));
        }
        if (sent->body_failure) {
            return std::unexpected(failure(
                0, "读取 AI 接口降级重试响应失败: " + without_url(*sent->body_failure, call.url)));
        }
    }
    return read_response(call, sent->response);
}

std::vector<std::string> candidate_urls(const ChatCall& call, const ChatTransport& transport) {
    std::vector<std::string> candidates{call.url};
    if (!call.hosted) {
        return candidates;
    }
    const std::vector<std::string> gateways = transport.gateways();
    // Only a hosted call aimed at the first gateway gets the others as spares. With gateways A, B,
    // C, a call to A tries all three, while a call to B tries B alone.
    if (gateways.empty() || !iequals(gateways.front(), call.url)) {
        return candidates;
    }
    for (const std::string& gateway : gateways) {
        // The first gateway is dropped here as already listed, and so is a repeat that differs
        // only in ASCII case, so no candidate is tried twice.
        if (std::ranges::none_of(
                candidates, [&](const std::string& listed) { return iequals(listed, gateway); })) {
            candidates.push_back(gateway);
        }
    }
    return candidates;
}

void write_log_line(std::string_view line) {
    // The line and its feed go out in one fwrite, which keeps lines written by parallel calls from
    // running into each other.
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
}

bool parses_as(int family, const std::string& host, void* address) {
    // inet_pton stops at the first NUL, so a host with an embedded one would be judged by its
    // front part alone. It returns 1 only for a full match of the family's text form.
    return host.find('\0') == std::string::npos && inet_pton(family, host.c_str(), address) == 1;
}

struct ClientCache {
    std::shared_mutex mutex;
    std::optional<AiClient> entry;
};

struct DirectClientCell {
    std::mutex mutex;
    HttpClientHandle client;
};

}  // namespace

const ChatTransport& default_chat_transport() {
    static const ChatTransport transport{
        ai_http_client,
        direct_ai_client,
        send_http_request,
        official_gateway_urls,
        [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); },
        write_log_line,
    };
    return transport;
}

ChatResult chat_completion(const ChatCall& call, const ChatTransport& transport) {
    const std::vector<std::string> candidates = candidate_urls(call, transport);
    // Trimmed just as build_chat_request trims it, so the mask looks for exactly the text that was
    // sent.
    const std::array<std::string, 1> sent_key{std::string(trim(call.key))};
    ChatFailure last;
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        ChatCall attempt = call;
        attempt.url = candidates[index];
        ChatResult result = call_candidate(attempt, transport);
        if (result) {
            if (index > 0) {
                // The number is the position in the candidate list counted from 1, so the first
                // spare is logged as #2.
                transport.log("[Parvilo AI] 主网关异常，已自动切换至备用官方网关 #" +
                              std::to_string(index + 1) + " (" + url_host(attempt.url) +
                              ") 并调用成功");
            }
            return result;
        }
        // Only the last failure survives: a 503 from the first gateway and a 401 from the second
        // return the 401. The list holds at least call.url, so `last` is set before the loop can
        // end without an answer.
        last = std::move(result.error());
        // A service that echoes the key it was sent never gets it shown.
        last.error.message_key = mask_keys_in(last.error.message_key, sent_key);
        if (!is_failover_status(last.status)) {
            break;
        }
    }
    return std::unexpected(std::move(last));
}

std::string chat_request_body(const ChatCall& call, bool with_reasoning_effort) {
    // ordered_json writes the fields in the order they are added here. dump() throws on a string
    // that is not valid UTF-8, so model and messages must be valid before they get here.
    ordered_json body = ordered_json::object();
    body["model"] = call.model;
    body["messages"] = call.messages;
    body["temperature"] = std::isfinite(call.temperature)
                              ? ordered_json(static_cast<double>(call.temperature))
                              : ordered_json(nullptr);
    if (with_reasoning_effort) {
        body["reasoning_effort"] = "medium";
    }
    return body.dump();
}

HttpRequest build_chat_request(const ChatCall& call, bool with_reasoning_effort) {
    HttpRequest request;
    request.method = "POST";
    request.url = call.url;
    request.headers.push_back({"Content-Type", "application/json"});
    if (const std::string_view key = trim(call.key); !key.empty()) {
        request.headers.push_back({"authorization", "Bearer " + std::string(key)});
    }
    request.body = chat_request_body(call, with_reasoning_effort);
    // The bound is 16 << 20 = 16777216 bytes; a longer body comes back from the send as the
    // failure that transmit recognises.
    request.max_response_bytes = kMaxChatResponseBytes;
    return request;
}

std::expected<AiClient, std::string> ai_http_client() {
    // Never destroyed: a call on a worker may still run while the process exits.
    static auto* cache = new ClientCache;
    std::optional<SystemProxy> proxy = detect_system_proxy();
    {
        const std::shared_lock lock(cache->mutex);
        // The proxy is detected anew on each call and compared with the one the cached client was
        // built for, so changed settings take effect on the next call.
        if (cache->entry && cache->entry->proxy == proxy) {
            return *cache->entry;
        }
    }
    // Built with no lock held, so other calls are not blocked meanwhile. Calls that race may each
    // build a client; the last one stored stays, and each uses its own. A failed build is not
    // stored, so the next call tries again.
    std::expected<HttpClientHandle, std::string> built = build_http_client(proxy, kAiClient);
    if (!built) {
        return std::unexpected(std::move(built.error()));
    }
    AiClient made{std::move(*built), std::move(proxy)};
    const std::unique_lock lock(cache->mutex);
    cache->entry = made;
    return made;
}

std::optional<HttpClientHandle> direct_ai_client() {
    static auto* cell = new DirectClientCell;
    {
        const std::lock_guard lock(cell->mutex);
        if (cell->client) {
            return cell->client;
        }
    }
    std::expected<HttpClientHandle, std::string> built =
        build_http_client(std::nullopt, kAiDirectClient);
    // Nothing is remembered about a failed build, so a later call tries again.
    if (!built) {
        return std::nullopt;
    }
    // Calls racing here may each build one; the first one stored stays.
    const std::lock_guard lock(cell->mutex);
    if (!cell->client) {
        cell->client = std::move(*built);
    }
    return cell->client;
}

std::string url_host(std::string_view url) {
    std::string_view rest = url;
    if (const std::size_t scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
        rest.remove_prefix(scheme_end + 3);
    }
    // The authority is cut off first, so an '@' or ':' in the path or query cannot be taken for
    // part of the host. Example: "user:pw@host:8443/v1" becomes "user:pw@host:8443", then
    // "host:8443", then "host".
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        rest.remove_prefix(at + 1);
    }
    // An IPv6 literal contains colons itself, so it must return before the port is cut at the
    // first ':'.
    if (rest.starts_with('[')) {
        return std::string(rest.substr(0, rest.find(']'))) + "]";
    }
    return std::string(rest.substr(0, rest.find(':')));
}

bool is_local_host(std::string_view url) {
    std::string host = ascii_lower(url_host(url));
    // inet_pton does not accept the brackets that url_host keeps around an IPv6 literal.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host == "localhost" || host.ends_with(".localhost")) {
        return true;
    }
    in_addr v4{};
    if (parses_as(AF_INET, host, &v4)) {
        // In host byte order the first part of the address is the top byte: 0x7F000001 >> 24 is
        // 127, so the whole 127 block counts as local, but of the 0 block only the all-zero
        // address.
        const std::uint32_t address = ntohl(v4.s_addr);
        return (address >> 24) == 127 || address == 0;
    }
    in6_addr v6{};
    if (parses_as(AF_INET6, host, &v6)) {
        static constexpr std::array<std::uint8_t, 16> kAny{};
        static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                                0, 0, 0, 0, 0, 0, 0, 1};
        return std::ranges::equal(v6.s6_addr, kAny) || std::ranges::equal(v6.s6_addr, kLoopback);
    }
    return false;
}

std::string describe_network_error(std::string_view url, const std::optional<std::string>& proxy,
                                   bool direct_tried, const HttpError& failure) {
    return describe_network_error(url, proxy, direct_tried, failure,
                                  is_hosted_gateway_host(url_host(url)));
}

std::string describe_network_error(std::string_view url, const std::optional<std::string>& proxy,
                                   bool direct_tried, const HttpError& failure, bool at_gateway) {
    const std::string host = url_host(url);
    const std::optional<std::string> shown_proxy =
        proxy ? std::optional(redact_proxy_url(*proxy)) : std::nullopt;
    std::string detail = failure.message;
    // Paths and query strings of the request never reach a message.
    if (const std::string shown_url = redact_proxy_url(url); shown_url != url) {
        detail = replace_every(detail, url, shown_url);
    }
    // Tested before the connect failures, so a connect_timeout gets this wording even if
    // is_connect_failure holds for it as well.
    if (is_timeout(failure)) {
        std::string text =
            failure.kind == HttpErrorKind::connect_timeout
                ? "连接 AI 服务（" + host +
                      "）或 TLS 握手超时（已自动重试）。请检查当前网络或稍后再试"
                : "AI 服务（" + host + "）响应超时（超过等待上限）。请稍后重试或缩短输入内容";
        // A proxy takes precedence over the gateway hint: advising a proxy to someone already
        // using one would mislead.
        if (shown_proxy) {
            text += "；若使用代理（" + *shown_proxy + "），请切换更稳定的节点";
        } else if (at_gateway) {
            text +=
                "；部分地区直连默认网关可能受限，建议开启网络代理或在「设置 → AI 辅助」切换自定义 "
                "API (BYOK)";
        }
        return text + "（底层详情: " + detail + "）";
    }
    if (is_connect_failure(failure)) {
        if (shown_proxy) {
            return "无法通过系统代理（" + *shown_proxy + "）连接 AI 服务（" + host + "）" +
                   (direct_tried ? "，且已尝试绕过代理直连仍无法访问" : "") +
                   "。请确认代理软件运行正常，或关闭无效的系统代理设置（底层详情: " + detail + "）";
        }
        // Ahead of the gateway test, so a local address gets the advice about a local model
        // service even when at_gateway is true.
        if (is_local_host(url)) {
            return "无法连接本地 AI 服务（" + host +
                   "），请确认本地模型服务（如 Ollama）已启动并监听对应端口（底层详情: " + detail +
                   "）";
        }
        if (at_gateway) {
            return "无法连接官方 AI 网关（" + host +
                   "），可能是本地网络离线、DNS "
                   "受限或防火墙拦截。部分地区直连默认网关可能受限，请开启代理或在「设置 → AI "
                   "辅助」改用自定义 API Key (BYOK)（底层详情: " +
                   detail + "）";
        }
        return "无法连接 AI 服务（" + host +
               "），请检查网络连接、接口地址拼写或防火墙/代理设置（底层详情: " + detail + "）";
    }
    return "AI 接口请求失败（" + host + "）：网络传输异常，请稍后重试（底层详情: " + detail + "）";
}

const Regex& vendor_name_pattern() {
    // The alternatives take in what follows a name, and the first also the subdomains before it,
    // so a full host or model name becomes one replacement with no telling remains. The possessive
    // `++` keeps a label from being retried at shorter lengths.
    static const Regex* pattern =
        new Regex(R"((?i)((?:)" + std::string(kGatewayHostPrefixStart) +
                  R"((?:[\w\-]++\.)+)?sensenova(?:\.cn|[\w.\-]*)|sensetime|sensechat[\w.\-]*|)"
                  R"(nova-ptc[\w.\-]*|商汤科技|商汤|日日新|deepseek[\w.\-]*))");
    return *pattern;
}

std::string mask_keys_in(std::string_view text, std::span<const std::string> keys) {
    std::vector<std::string_view> trimmed;
    for (const std::string& key : keys) {
        // Dropping blank keys is essential: an empty one would match at each position and advance
        // by 0, so the loop below would never end.
        if (const std::string_view k = trim(key); !k.empty()) {
            trimmed.push_back(k);
        }
    }
    // Longest first, so find_if meets the longer of two keys that start alike. With "abc" and
    // "abcdef", the text "xabcdef" copies "x", masks all six characters and ends.
    std::ranges::sort(trimmed,
                      [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    // One pass, so a short key is never looked for inside the mask of a longer one.
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const auto key = std::ranges::find_if(
            trimmed, [&](std::string_view k) { return text.substr(at).starts_with(k); });
        if (key == trimmed.end()) {
            out.push_back(text[at++]);
            continue;
        }
        out += mask_api_key(*key);
        at += key->size();
    }
    return out;
}

}  // namespace tekamo
