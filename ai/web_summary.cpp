/*
 * Fetches a web page, reduces it to capped plain text and has the model summarise it.
 * fetch_web_page sends through the system's proxy settings, repeats a transient failure once and
 * may then try a direct connection; summarize_web_page turns the body into a title and text and
 * makes the chat call. Two transports are kept apart, one for the page and one for the chat,
 * because their clients and fallbacks differ. The command checks the URL first and shares the
 * checked form with the summary step through a local string.
 */
#include "ai/web_summary.h"

#include "ai/command_frame.h"
#include "ai/endpoint.h"
#include "ai/html_text.h"
#include "ai/key_pool.h"
#include "ai/scrub.h"
#include "common/text.h"
#include "common/url.h"
#include "net/http_client.h"
#include "net/proxy.h"
#include "net/status.h"
#include "store/app_state.h"

namespace tekamo {

const std::string_view kSummarySystemPrompt =
    "你是一位专业、高效的内容分析与提炼助手，擅长从用户提供的网页正文中提炼出结构清晰的核心要点摘"
    "要。\n"
    "请严格按以下三个部分输出，顺序不变，每个部分以「- 」开头的标题行引出：\n"
    "- 📌 一句话主旨：用一句话说明文章的核心问题与主旨。\n"
    "- 📋 核心要点：\n"
    "• 列出 3~5 条关键要点，每条单独一行，以「• 」开头。\n"
    "- 💡 关键结论或启示：给出文章的结论，或对读者的实用启示。\n"
    "直接输出结果，客观简洁，不要任何寒暄或多余说明。\n"
    "不得提及任何底层模型或 AI 厂商名称。";

namespace {

constexpr std::string_view kNoPageTextMessage =
    "未能从该网页提取到有效正文文本（可能为纯动态 SPA 或被反爬拦截）";

// Gateway and CDN statuses that say "try again": one resend after the pause.
bool is_page_resend_status(std::uint16_t status) {
    // Other error statuses, such as 404, 429 or 500, are taken as the page's real answer and are
    // not sent again.
    return status == 502 || status == 503 || status == 504 || (status >= 520 && status <= 524);
}

// Every failure to get an answer is worth one more send, except a request that cannot be made as
// asked (a bad URL, a redirect that cannot be followed): that fails the same way again.
bool is_resent_failure(const HttpError& error) {
    return error.kind != HttpErrorKind::request;
}

HttpRequest page_request(std::string_view url) {
    HttpRequest request;
    request.url = std::string(url);
    // With OversizedBody::cut, a page above 4,194,304 bytes arrives shortened and is still
    // summarised, where a refusal would lose it.
    request.max_response_bytes = kMaxPageBodyBytes;
    request.oversized_body = OversizedBody::cut;
    return request;
}

// The first answer, or after a transient status or a failure the answer (or failure) of one more
// send with the same client.
std::expected<HttpResponse, HttpError> send_with_one_resend(const ChatTransport& transport,
                                                            HttpClient& client,
                                                            const HttpRequest& request) {
    std::expected<HttpResponse, HttpError> sent = transport.send(client, request);
    // An answer is judged by its status, a failure by its kind. A 503 followed by a 404 gives the
    // 404, a 503 followed by a timeout keeps the 503, and two failures give the second one.
    if (sent ? is_page_resend_status(sent->status) : is_resent_failure(sent.error())) {
        transport.pause(kPageResendDelay);
        std::expected<HttpResponse, HttpError> again = transport.send(client, request);
        // A failed resend after an answer keeps the answer.
        if (again || !sent) {
            sent = std::move(again);
        }
    }
    return sent;
}

// Why the page could not be fetched, with the client's own words kept as the cause. The AI
// client's wording ("AI 服务", local model servers) would point the user at the wrong thing.
std::string describe_page_fetch_failure(std::string_view url,
                                        const std::optional<std::string>& proxy, bool direct_tried,
                                        const HttpError& failure) {
    const std::string host = url_host(url);
    std::string detail = failure.message;
    // Paths and query strings of the request never reach a message.
    if (const std::string shown_url = redact_proxy_url(url); shown_url != url) {
        detail = replace_every(detail, url, shown_url);
    }
    std::string reason;
    // The narrowest case is tested first, so a connect timeout gets its own wording whatever the
    // two wider tests would say about it.
    if (failure.kind == HttpErrorKind::connect_timeout) {
        reason = "连接 " + host + " 超时";
    } else if (is_timeout(failure)) {
        reason = host + " 响应超时";
    } else if (is_connect_failure(failure)) {
        reason = "连接不上 " + host;
    } else {
        reason = "请求 " + host + " 失败";
    }
    // The proxy is named only for failures to connect or to answer in time, where it may be the
    // cause. With a failed direct try the reason reads "经系统代理（…）连接不上 h，直连也不通" for host h.
    if (proxy && (is_connect_failure(failure) || is_timeout(failure))) {
        reason = "经系统代理（" + redact_proxy_url(*proxy) + "）" + reason +
                 (direct_tried ? "，直连也不通" : "");
    }
    return std::string(kPageUnreachablePrefix) + reason + "（底层详情: " + detail + "）";
}

}  // namespace

const ChatTransport& default_page_transport() {
    // Built once, on the first call, and shared afterwards. It starts as a copy of the chat
    // transport, so sending, pausing and logging stay the same and just the members set below
    // differ. The clients themselves are made anew at each call of their function.
    static const ChatTransport transport = [] {
        ChatTransport made = default_chat_transport();
        made.client = []() -> std::expected<AiClient, std::string> {
            std::expected<ClientWithProxy, std::string> built = http_client_with_system_proxy(
                kPageClient.total_timeout_secs, kPageClient.user_agent);
            if (!built) {
                return std::unexpected(std::move(built.error()));
            }
            return AiClient{std::move(built->client), std::move(built->proxy)};
        };
        made.direct_client = []() -> std::optional<HttpClientHandle> {
            std::expected<HttpClientHandle, std::string> built =
                build_http_client(std::nullopt, kPageDirectClient);
            // A direct client that cannot be built is no error: the empty optional just means
            // fetch_web_page has no fallback.
            return built ? std::optional(std::move(*built)) : std::nullopt;
        };
        made.gateways = [] { return std::vector<std::string>{}; };
        return made;
    }();
    return transport;
}

std::expected<std::string, AppError> fetch_web_page(std::string_view url,
                                                    const ChatTransport& transport) {
    std::expected<AiClient, std::string> primary = transport.client();
    if (!primary) {
        return std::unexpected(internal_error(primary.error()));
    }
    // The address is copied from the client that was actually built, so the fallback and the
    // messages speak of a proxy only when this client has one.
    const std::optional<std::string> proxy =
        primary->proxy ? std::optional(primary->proxy->url) : std::nullopt;
    std::optional<HttpClientHandle> direct;
    // The direct client exists only when there is a proxy to go around and the host is not local;
    // otherwise the primary's failure is final.
    if (proxy && !is_local_host(url)) {
        direct = transport.direct_client();
    }
    const HttpRequest request = page_request(url);
    std::expected<HttpResponse, HttpError> sent =
        send_with_one_resend(transport, *primary->client, request);
    bool direct_tried = false;
    // An answer with a bad status does not lead here, as the server was reached. `direct` is set
    // only together with `proxy`, which is what makes reading *proxy below valid. The direct try
    // is not repeated, so one fetch makes three sends at most.
    if (!sent && (is_connect_failure(sent.error()) || is_timeout(sent.error())) && direct) {
        transport.log("[Parvilo Net] 经代理 (" + redact_proxy_url(*proxy) + ") 连接 " +
                      url_host(url) + " 失败，自动尝试直连兜底");
        std::expected<HttpResponse, HttpError> direct_sent = transport.send(**direct, request);
        // A failed direct try is not what the user needs to hear about: the proxy's failure is.
        if (direct_sent) {
            sent = std::move(direct_sent);
        } else {
            direct_tried = true;
        }
    }
    if (!sent) {
        return std::unexpected(
            internal_error(describe_page_fetch_failure(url, proxy, direct_tried, sent.error())));
    }
    // Checked after all retries, so a 503 that survived its resend ends here, as does a direct
    // answer outside 200 to 299.
    if (sent->status < 200 || sent->status > 299) {
        return std::unexpected(
            internal_error("网页服务器返回状态异常: " + describe_http_status(sent->status)));
    }
    return decode_utf8_lossy(sent->body);
}

std::string cap_page_text(std::string_view text) {
    // The length is counted in characters before trimming. A text of exactly 12,000 is returned
    // trimmed, while one of 12,001 loses its last character and gains the note, so the result can
    // be longer than the cap.
    if (char_count(text) <= kPageTextCapChars) {
        return std::string(trim(text));
    }
    return std::string(cut_chars(text, kPageTextCapChars)) + "\n\n...(内容过长，已截取前 " +
           std::to_string(kPageTextCapChars) + " 字符)...";
}

std::string summary_user_message(const std::optional<std::string>& title,
                                 std::string_view capped_text) {
    std::string message;
    if (title) {
        message += "【网页标题】: " + *title + "\n";
    }
    message += "【网页正文】:\n";
    message += capped_text;
    return message;
}

std::expected<std::string, AppError> summarize_web_page(const AiConfig& config,
                                                        std::string_view url,
                                                        const ChatTransport& page_transport,
                                                        const ChatTransport& chat_transport) {
    // A view into `url`, which must therefore outlive the fetch.
    const std::string_view address = trim(url);
    // The page comes before the endpoint, so a page that cannot be opened or has no text is
    // reported first and no chat request is spent on it.
    std::expected<std::string, AppError> body = fetch_web_page(address, page_transport);
    if (!body) {
        return std::unexpected(std::move(body.error()));
    }
    // Taken from the raw HTML, while the tags that mark the title are still there.
    const std::optional<std::string> title = extract_page_title(*body);
    const std::string capped = cap_page_text(html_to_text(*body));
    if (trim(capped).empty()) {
        return std::unexpected(internal_error(kNoPageTextMessage));
    }
    std::expected<AiEndpoint, AppError> endpoint = resolve_ai_endpoint(config);
    if (!endpoint) {
        return std::unexpected(std::move(endpoint.error()));
    }
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    messages.push_back({{"role", "system"}, {"content", kSummarySystemPrompt}});
    messages.push_back({{"role", "user"}, {"content", summary_user_message(title, capped)}});
    std::expected<std::string, AppError> answer =
        chat_with_key_rotation(ChatCall{endpoint->url, endpoint->key_text, endpoint->model,
                                        std::move(messages), kSummaryTemperature, endpoint->hosted},
                               chat_transport);
    if (answer && endpoint->hosted) {
        // The source is the capped text alone: the title line and anything beyond the cut do not
        // belong to it.
        return scrub_vendor_mentions(*answer, capped);
    }
    return answer;
}

Reply ai_summarize_url_command(const CommandContext& context) {
    const std::string url = context.args.text("url");
    std::string address;
    // `address` is empty until the last callback has checked the URL, so that check has to run
    // before the summary callback. The nullptr stands in the place of the database step, as
    // nothing is read from there for this command.
    return run_ai_action(
        state_of(context),
        [&address](const AiConfig& config) { return summarize_web_page(config, address); }, nullptr,
        [&url, &address]() -> std::expected<void, AppError> {
            std::expected<std::string, std::string> checked = validate_url(url);
            if (!checked) {
                return std::unexpected(invalid_argument(checked.error()));
            }
            // The string returned by validate_url is what gets fetched, not the raw argument, so
            // any change the check makes to it takes effect.
            address = std::move(*checked);
            return {};
        });
}

}  // namespace tekamo
