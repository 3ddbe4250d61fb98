#pragma once
// The one place HTTP clients are built, so every request has the same connection settings and
// proxy rules: HTTP/1.1, http and https only (redirects too, at most 10), TLS verified against
// the system's root certificates, TCP keep-alive, idle connections closed after 60 s. A client
// uses exactly the proxy it is given, or none: it never looks at the environment itself.
//
// A client is a shared handle; any thread may send through it, and each request blocks its
// thread. It keeps a few configured transfer handles, so a connection opened by one request is
// reused by a later one, whichever thread sends it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/proxy.h"
#include "tekamo_version.h"

namespace tekamo {

struct HttpClientSettings {
    std::optional<SystemProxy> proxy;  // none: a direct connection
    std::chrono::milliseconds connect_timeout;
    std::chrono::milliseconds total_timeout;  // from connecting until the body has been read
    std::string user_agent;
};

// Time-outs and user agents of the clients in use.
struct HttpClientProfile {
    int connect_timeout_secs;
    int total_timeout_secs;
    std::string_view user_agent;
};
inline constexpr std::string_view kAiUserAgent = "Parvilo-Desktop-AI/1.0";
inline constexpr HttpClientProfile kAiClient{15, 60, kAiUserAgent};
inline constexpr HttpClientProfile kAiDirectClient{12, 60, kAiUserAgent};
inline constexpr HttpClientProfile kPageClient{15, 20, kAiUserAgent};
inline constexpr HttpClientProfile kPageDirectClient{12, 20, kAiUserAgent};
inline constexpr HttpClientProfile kDriveClient{15, 180, "Tekamo/" TEKAMO_VERSION};

struct HttpClient;
using HttpClientHandle = std::shared_ptr<HttpClient>;

// Fails with "代理地址无效（{display form}）：{reason}" when the proxy URL is not usable, or
// "创建 HTTP 客户端失败: {reason}".
std::expected<HttpClientHandle, std::string> build_http_client(const HttpClientSettings& settings);
std::expected<HttpClientHandle, std::string> build_http_client(
    const std::optional<SystemProxy>& proxy, const HttpClientProfile& profile);

struct ClientWithProxy {
    HttpClientHandle client;
    std::optional<SystemProxy> proxy;  // what the client was built with; none when direct
};

// A client through the proxy `detect_system_proxy` finds now, with a connect time-out of 15 s.
std::expected<ClientWithProxy, std::string> http_client_with_system_proxy(
    int total_timeout_secs, std::string_view user_agent);

struct HttpHeader {
    std::string name;
    std::string value;
};

inline constexpr std::size_t kDefaultMaxResponseBytes = 32u << 20;

// What a response body past `max_response_bytes` gives.
enum class OversizedBody {
    fail,  // an error of kind `other`: "response body larger than {n} bytes"
    cut,   // the response, its body cut at the bound as if it ended there
};

// A request body read while it is sent (an upload from a file), so it is never held whole.
struct HttpBodySource {
    std::uint64_t size = 0;
    // Fills `buffer` with the body's bytes from `offset` on; answers how many it wrote, or none
    // when they cannot be read, which ends the transfer as an error of kind `other`.
    std::function<std::optional<std::size_t>(std::uint64_t offset, std::span<char> buffer)> read;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Sent as given, after the client's User-Agent. A value with a control character other
    // than tab is refused before anything is sent.
    std::vector<HttpHeader> headers{};
    // Sent when not empty, and always for POST, PUT and PATCH.
    std::string body{};
    // Sent in place of `body` when set.
    std::optional<HttpBodySource> body_source{};
    // Reading stops once the response body would grow past this.
    std::size_t max_response_bytes = kDefaultMaxResponseBytes;
    OversizedBody oversized_body = OversizedBody::fail;
};

struct HttpResponse {
    std::uint16_t status = 0;
    std::vector<HttpHeader> headers;  // of the final response, after redirects
    std::string body;
    bool body_cut = false;  // cut at the request's bound (OversizedBody::cut)
};

// The first header of that name, compared without regard to ASCII case.
std::optional<std::string_view> find_header(const HttpResponse& response, std::string_view name);

enum class HttpErrorKind {
    // The connection to the server or the proxy was not made: name resolution, TCP, the TLS
    // handshake (certificate checks included) or the proxy's tunnel.
    connect,
    // As `connect`, because the connect time-out ran out.
    connect_timeout,
    // Connected, but the total time-out ran out before the response was read.
    timeout,
    // Not sent as asked: a URL, method or header that cannot be sent, or a redirect that
    // cannot be followed (too many, or to another scheme than http and https).
    request,
    // Anything else once connected: a broken response, a body past its bound, a reset.
    other,
};

struct HttpError {
    HttpErrorKind kind;
    std::string message;  // the client's own English wording; never a header value or body
};

// Connection failures, connect time-outs included.
bool is_connect_failure(const HttpError& error);
// Time-outs, while connecting or later.
bool is_timeout(const HttpError& error);
// The response was cut off at the request's body bound.
bool is_body_bound_failure(const HttpError& error);

std::expected<HttpResponse, HttpError> send_http_request(HttpClient& client,
                                                         const HttpRequest& request);

}  // namespace tekamo
