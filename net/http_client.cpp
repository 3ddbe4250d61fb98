/*
 * Sends blocking HTTP requests through libcurl and sorts each failure into a kind the caller can
 * act on. A client holds fixed settings and a small pool of easy handles. A request takes a handle
 * out of the pool, has it configured from scratch, runs it and gives it back, so the lock is held
 * only for the pool and not during the transfer. While it runs, libcurl's callbacks fill one
 * stack-allocated `Transfer`, which afterwards decides whether there is a response or which error
 * is reported. Clients must come from `build_http_client`, which initialises libcurl and checks
 * the proxy first.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

#include "common/text.h"

namespace tekamo {

// Outside the unnamed namespace: `HttpClient` below holds these.
struct CurlHandleCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleCleanup>;

namespace {

// Shared by `classify_failure`, which writes it, and `is_body_bound_failure`, which recognises the
// error by it. The error kind alone cannot tell, since `other` covers more than this case.
constexpr std::string_view kBodyBoundPrefix = "response body larger than ";

// Bounds the handles kept between requests, not the requests running at once: with four idle, a
// fifth handle that comes back is closed together with its connections.
constexpr std::size_t kIdleHandles = 4;
// Response headers of one response; libcurl bounds single lines, this bounds their sum.
constexpr std::size_t kMaxHeaderBytes = 256u << 10;
// A `long` because `curl_easy_setopt` is variadic and reads this option as one; a plain int could
// be read wrongly.
constexpr long kMaxRedirects = 10;

// Frees the whole chain, so a `CurlList` must own the head node and nothing else may own a later
// one.
struct CurlListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;

struct CurlUrlCleanup {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The static local makes the first caller initialise libcurl while other threads wait for it. A
// failure is kept as well: every later call reports the same status and does not try again.
std::expected<void, std::string> init_curl_once() {
    static const CURLcode status = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (status != CURLE_OK) {
        return std::unexpected(curl_easy_strerror(status));
    }
    return {};
}

// Why libcurl could not use this proxy URL, if anything.
std::optional<std::string> proxy_url_problem(const std::string& url) {
    // libcurl reads C strings: a NUL would silently cut the URL that was checked.
    if (url.find('\0') != std::string::npos) {
        return "NUL character in the URL";
    }
    std::unique_ptr<CURLU, CurlUrlCleanup> parsed(curl_url());
    if (!parsed) {
        return "out of memory";
    }
    // With no flags, libcurl does not assume a default scheme, so an address without one is
    // refused here and not quietly taken for http.
    const CURLUcode status = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
    if (status != CURLUE_OK) {
        return curl_url_strerror(status);
    }
    char* scheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
        return "no scheme";
    }
    // Copies the scheme before `curl_free` releases libcurl's string, and lowers it so that "HTTP"
    // and "http" pass alike.
    const std::string lowered = ascii_lower(scheme);
    curl_free(scheme);
    if (lowered != "http" && lowered != "https") {
        return "unsupported proxy scheme \"" + lowered + "\"";
    }
    return std::nullopt;
}

bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Used for the method and for header names. An empty text is refused, and so are blanks, colons
// and line breaks, which would otherwise change how the request line or the header is read.
bool is_token(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!is_token_char(c)) {
            return false;
        }
    }
    return true;
}

// Keeps CR, LF and NUL out of header values: a line break would start another header, and a NUL
// would end the C string given to libcurl. The cast matters where `char` is signed: the UTF-8 byte
// 0xC3 would be -61, below 0x20, and be refused as a control character.
bool has_control_char(std::string_view value) {
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
            return true;
        }
    }
    return false;
}

// What a transfer's callbacks learn while it runs.
struct Transfer {
    HttpResponse response;
    std::size_t max_body_bytes = 0;
    bool cut_oversized_body = false;
    // Bytes of the current response's header block, status line included; `on_header` starts it
    // again for each response.
    std::size_t header_bytes = 0;
    bool body_too_large = false;
    bool headers_too_large = false;
    // Whether the current hop's connection is made: a new socket clears it, libcurl's call
    // just before a request is sent sets it.
    bool hop_connected = false;
    // Counts requests over all hops of the transfer, so `classify_failure` can compare it with the
    // number of redirects.
    long requests_started = 0;
    // Points into the caller's `HttpRequest`, which therefore has to outlive the transfer. Null
    // unless the body is read from a source.
    const HttpBodySource* body_source = nullptr;
    std::uint64_t body_offset = 0;
};

// Gives libcurl the next piece of the body and moves the offset on. With a size of 100 and an
// offset of 90, at most 10 bytes are asked for even if the buffer is larger. Returning 0 tells
// libcurl the body has ended, so that happens only when nothing is left.
std::size_t on_read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const HttpBodySource& source = *transfer->body_source;
    // The `min` keeps the unsigned subtraction from wrapping round when a seek has put the offset
    // past the end.
    const std::uint64_t left = source.size - std::min(source.size, transfer->body_offset);
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
    if (room == 0) {
        return 0;
    }
    const std::optional<std::size_t> written =
        source.read(transfer->body_offset, std::span<char>(buffer, room));
    // A source that stops short of its announced size would leave the server waiting.
    if (!written || *written == 0 || *written > room) {
        return CURL_READFUNC_ABORT;
    }
    transfer->body_offset += *written;
    return *written;
}

// A redirect or a retried connection sends the body again from the start.
int on_seek_body(void* user, curl_off_t offset, int origin) {
    auto* transfer = static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    transfer->body_offset = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// Returning fewer bytes than were handed over makes libcurl stop with `CURLE_WRITE_ERROR`. With a
// bound of 100 and 90 bytes held, a piece of 10 still fits; a piece of 20 ends the transfer, and
// in cut mode its first 10 bytes are kept, so the body ends exactly at the bound.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    // Cannot wrap below zero, because no branch lets the body grow past `max_body_bytes`.
    const std::size_t room = transfer->max_body_bytes - transfer->response.body.size();
    if (bytes > room) {
        if (transfer->cut_oversized_body) {
            transfer->response.body.append(data, room);
            transfer->response.body_cut = true;
        }
        transfer->body_too_large = true;
        return 0;
    }
    transfer->response.body.append(data, bytes);
    return bytes;
}

// Called by libcurl once per header line, status lines and the closing blank line included.
// Returning 0 aborts the transfer; the flag set before that lets `classify_failure` name the
// cause, which the bare write error would not.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
        // A new response (after a redirect, a 1xx or a proxy's answer): keep only the last.
        transfer->response.headers.clear();
        transfer->header_bytes = 0;
    }
    transfer->header_bytes += bytes;
    if (transfer->header_bytes > kMaxHeaderBytes) {
        transfer->headers_too_large = true;
        return 0;
    }
    // Splits at the first colon only, so a value may contain more of them. Status lines are left
    // out by name because their reason text may hold a colon too; the closing blank line has none
    // and drops out by itself.
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && !line.starts_with("HTTP/")) {
        transfer->response.headers.push_back(
            {std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
    }
    return bytes;
}

// libcurl calls this for a new socket before connecting it. A reused connection opens no socket
// and so never comes through here, which is why `on_request_start` has to set the flag for both
// cases.
int on_socket(void* user, curl_socket_t /*socket*/, curlsocktype /*purpose*/) {
    static_cast<Transfer*>(user)->hop_connected = false;
    return CURL_SOCKOPT_OK;
}

// Runs once the connection is ready, TLS and proxy tunnel included, and before the request is
// sent. Anything but `CURL_PREREQFUNC_OK` would abort the transfer.
int on_request_start(void* user, char* /*ip*/, char* /*local_ip*/, int /*port*/,
                     int /*local_port*/) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->hop_connected = true;
    ++transfer->requests_started;
    return CURL_PREREQFUNC_OK;
}

}  // namespace

// The mutex guards `idle` only. `settings` is read without it by concurrent requests, so it must
// not change once `build_http_client` has handed the client out.
struct HttpClient {
    HttpClientSettings settings;
    std::mutex mutex;
    std::vector<CurlHandle> idle;  // each keeps its own open connections
};

namespace {

// The caller owns the handle alone until it gives it back, which libcurl requires: an easy handle
// must not be used by two threads at once. The handle returned last is taken first. With none idle
// a new one is made outside the lock, and the result is null if libcurl cannot create it.
CurlHandle take_handle(HttpClient& client) {
    {
        const std::lock_guard lock(client.mutex);
        if (!client.idle.empty()) {
            CurlHandle handle = std::move(client.idle.back());
            client.idle.pop_back();
            return handle;
        }
    }
    return CurlHandle(curl_easy_init());
}

// A handle that does not fit in the pool is destroyed with the parameter. The handle must already
// be reset, since the next request may come from another thread with other data.
void return_handle(HttpClient& client, CurlHandle handle) {
    const std::lock_guard lock(client.mutex);
    if (client.idle.size() < kIdleHandles) {
        client.idle.push_back(std::move(handle));
    }
}

// The client's fixed settings, on a handle that is fresh or was reset after its last request.
void apply_client_settings(CURL* curl, const HttpClientSettings& settings) {
    // Without this, libcurl may use signals for time-outs during name resolution, which does not
    // suit a program with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate match the host name; `CURLOPT_SSL_VERIFYPEER` above
    // checks only its chain of trust.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 15L);
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, 60L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.connect_timeout.count()));
    // This limit spans the whole transfer and is not restarted by a redirect. libcurl reads 0 as
    // no limit here, but as its own default for the connect time-out.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, settings.user_agent.c_str());
    if (settings.proxy) {
        curl_easy_setopt(curl, CURLOPT_PROXY, settings.proxy->url.c_str());
        // Setting the list explicitly also keeps libcurl from reading `no_proxy` in the
        // environment.
        curl_easy_setopt(curl, CURLOPT_NOPROXY, settings.proxy->bypass.c_str());
    } else {
        // An empty proxy is libcurl's explicit "direct": it then ignores the environment.
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
    }
}

// Header lines for libcurl, or the reason the headers cannot be sent.
std::expected<CurlList, std::string> header_list(const std::vector<HttpHeader>& headers) {
    CurlList list;
    bool has_content_type = false;
    // On failure `curl_slist_append` returns null and leaves the old list intact, still owned by
    // `list`. On success it returns the head, usually the same pointer as before, so ownership is
    // released first: a plain `reset` would free the very list that was just extended.
    const auto append = [&list](const std::string& line) {
        curl_slist* extended = curl_slist_append(list.get(), line.c_str());
        if (extended == nullptr) {
            return false;
        }
        static_cast<void>(list.release());
        list.reset(extended);
        return true;
    };
    for (const HttpHeader& header : headers) {
        if (!is_token(header.name)) {
            return std::unexpected("invalid header name");
        }
        if (has_control_char(header.value)) {
            return std::unexpected("header \"" + header.name +
                                   "\" has a control character in its value");
        }
        // Remembers a content type given by the caller in any letter case, so that the line
        // suppressing libcurl's default is not added beside it.
        has_content_type = has_content_type || ascii_lower(header.name) == "content-type";
        // "Name;" is libcurl's way of sending a header with an empty value.
        if (!append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value)) {
            return std::unexpected("out of memory");
        }
    }
    // No "Expect: 100-continue" round trip, and no content type the caller did not ask for.
    if (!append("Expect:") || (!has_content_type && !append("Content-Type:"))) {
        return std::unexpected("out of memory");
    }
    return list;
}

// Chooses how libcurl sends the body. A body source comes first, then `body`, then the methods
// without one. The pointers stored here reach into `request` and `transfer`, and both must live
// until the handle is reset.
void apply_method(CURL* curl, const HttpRequest& request, Transfer& transfer) {
    const std::string& method = request.method;
    const bool sends_body =
        !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (request.body_source) {
        transfer.body_source = &*request.body_source;
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body_source->size));
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read_body);
        curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, on_seek_body);
        curl_easy_setopt(curl, CURLOPT_SEEKDATA, &transfer);
    } else if (sends_body) {
        // The explicit size lets the body contain NUL bytes, where libcurl would otherwise measure
        // it with `strlen`. The body is not copied by `CURLOPT_POSTFIELDS`.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    } else if (method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    // A POST stays libcurl's own, so a 301/302/303 turns it into a GET as browsers do.
    if (method != "POST" && method != "GET" && method != "HEAD") {
        // Replaces only the method's name. A PUT thus travels through the POST set-up above but is
        // sent as "PUT", and a DELETE without a body goes through the GET set-up.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
}

// Tests run from the most specific cause to the most general. The flags set by the callbacks come
// before the connection test, because libcurl itself reports both bounds merely as a failed write.
HttpError classify_failure(CURL* curl, CURLcode status, const Transfer& transfer,
                           const char* detail) {
    // The error buffer has the fuller text, but libcurl does not fill it for every failure; the
    // generic text for the code stands in then.
    std::string message = detail[0] != '\0' ? detail : curl_easy_strerror(status);
    switch (status) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_BAD_FUNCTION_ARGUMENT:
            return {HttpErrorKind::request, std::move(message)};
        default:
            break;
    }
    if (transfer.body_too_large) {
        return {HttpErrorKind::other,
                std::string(kBodyBoundPrefix) + std::to_string(transfer.max_body_bytes) + " bytes"};
    }
    if (transfer.headers_too_large) {
        return {HttpErrorKind::other,
                "response headers larger than " + std::to_string(kMaxHeaderBytes) + " bytes"};
    }
    // After a redirect the next hop has a request of its own to start: the hop is connected
    // only when more requests were started than redirects followed.
    long redirects = 0;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
    // Both halves are needed. If a redirect leads to a host whose name does not resolve, no new
    // socket clears `hop_connected`, which is still true from the first hop. But one request was
    // started and one redirect followed, and 1 > 1 is false, so the failure counts as `connect`.
    const bool connected = transfer.hop_connected && transfer.requests_started > redirects;
    if (status == CURLE_OPERATION_TIMEDOUT) {
        return {connected ? HttpErrorKind::timeout : HttpErrorKind::connect_timeout,
                std::move(message)};
    }
    return {connected ? HttpErrorKind::other : HttpErrorKind::connect, std::move(message)};
}

// Runs one request on a handle that the caller owns. The checks at the top return before any
// option is set, so the handle can go back to the pool unchanged; past them, every path goes
// through the reset at the end.
std::expected<HttpResponse, HttpError> perform(CURL* curl, const HttpClientSettings& settings,
                                               const HttpRequest& request) {
    if (!is_token(request.method)) {
        return std::unexpected(HttpError{HttpErrorKind::request, "invalid request method"});
    }
    if (request.url.find('\0') != std::string::npos) {
        return std::unexpected(HttpError{HttpErrorKind::request, "NUL character in the URL"});
    }
    std::expected<CurlList, std::string> headers = header_list(request.headers);
    if (!headers) {
        return std::unexpected(HttpError{HttpErrorKind::request, std::move(headers.error())});
    }
    Transfer transfer;
    transfer.max_body_bytes = request.max_response_bytes;
    transfer.cut_oversized_body = request.oversized_body == OversizedBody::cut;
    char detail[CURL_ERROR_SIZE] = {};

    apply_client_settings(curl, settings);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // libcurl keeps only the pointer to this list, so `headers` has to stay alive until the
    // transfer is over.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers->get());
    apply_method(curl, request, transfer);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, on_socket);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_request_start);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);

    const CURLcode status = curl_easy_perform(curl);
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    // A body cut at its bound ended the transfer on purpose: the response stands.
    const bool complete =
        status == CURLE_OK || (status == CURLE_WRITE_ERROR && transfer.response.body_cut);
    std::expected<HttpResponse, HttpError> result =
        complete ? std::expected<HttpResponse, HttpError>(std::move(transfer.response))
                 : std::unexpected(classify_failure(curl, status, transfer, detail));
    // The callbacks do not record the status, so it is filled in here from libcurl's code for the
    // last response. A 404 or 500 is a result like any other and not an `HttpError`.
    if (result) {
        result->status = static_cast<std::uint16_t>(code);
    }
    // The handle goes back to the pool: no pointer into this frame may stay in it. A reset
    // keeps the handle's open connections.
    curl_easy_reset(curl);
    return result;
}

}  // namespace

// libcurl must be initialised before the proxy check, which already uses its URL parser. Messages
// show the proxy in its display form from `redact_proxy_url`, not the URL as configured.
std::expected<HttpClientHandle, std::string> build_http_client(const HttpClientSettings& settings) {
    if (std::expected<void, std::string> ready = init_curl_once(); !ready) {
        return std::unexpected("创建 HTTP 客户端失败: " + ready.error());
    }
    if (settings.proxy) {
        const std::string display = redact_proxy_url(settings.proxy->url);
        if (std::optional<std::string> problem = proxy_url_problem(settings.proxy->url)) {
            return std::unexpected("代理地址无效（" + display + "）：" + *problem);
        }
    }
    auto client = std::make_shared<HttpClient>();
    client->settings = settings;
    // Making the first handle now reports a libcurl that cannot create one at build time instead
    // of at the first request; the handle then waits in the pool.
    CurlHandle first(curl_easy_init());
    if (!first) {
        return std::unexpected(std::string("创建 HTTP 客户端失败: curl_easy_init failed"));
    }
    client->idle.push_back(std::move(first));
    return client;
}

// Turns the profile's whole seconds into the milliseconds of the settings, 15 into 15000, and
// copies the user agent, so the profile's view need not outlive the call.
std::expected<HttpClientHandle, std::string> build_http_client(
    const std::optional<SystemProxy>& proxy, const HttpClientProfile& profile) {
    return build_http_client(HttpClientSettings{
        proxy, std::chrono::seconds(profile.connect_timeout_secs),
        std::chrono::seconds(profile.total_timeout_secs), std::string(profile.user_agent)});
}

std::expected<ClientWithProxy, std::string> http_client_with_system_proxy(
    int total_timeout_secs, std::string_view user_agent) {
    // Looked up once for this client. A later change of the system's proxy takes effect only in a
    // client built afterwards.
    std::optional<SystemProxy> proxy = detect_system_proxy();
    std::expected<HttpClientHandle, std::string> client =
        build_http_client(proxy, HttpClientProfile{15, total_timeout_secs, user_agent});
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    // The proxy may be moved out only now, after `build_http_client` has stored its own copy in
    // the settings.
    return ClientWithProxy{std::move(*client), std::move(proxy)};
}

// The view points into `response`, so it must not be used after the response is gone or its
// headers have changed. A header present with an empty value gives an empty view, a missing one
// gives none.
std::optional<std::string_view> find_header(const HttpResponse& response, std::string_view name) {
    const std::string wanted = ascii_lower(name);
    for (const HttpHeader& header : response.headers) {
        if (ascii_lower(header.name) == wanted) {
            return header.value;
        }
    }
    return std::nullopt;
}

// A connect time-out satisfies both this and `is_timeout`, so a caller that treats the two
// differently has to choose which to ask first.
bool is_connect_failure(const HttpError& error) {
    return error.kind == HttpErrorKind::connect || error.kind == HttpErrorKind::connect_timeout;
}

bool is_timeout(const HttpError& error) {
    return error.kind == HttpErrorKind::connect_timeout || error.kind == HttpErrorKind::timeout;
}

// Relies on the message starting with `kBodyBoundPrefix`; a caller that puts its own text in front
// of the message makes this answer false.
bool is_body_bound_failure(const HttpError& error) {
    return error.kind == HttpErrorKind::other && error.message.starts_with(kBodyBoundPrefix);
}

// Blocks until the transfer ends. Requests on the same client run side by side, each with its own
// handle.
std::expected<HttpResponse, HttpError> send_http_request(HttpClient& client,
                                                         const HttpRequest& request) {
    CurlHandle handle = take_handle(client);
    if (!handle) {
        return std::unexpected(HttpError{HttpErrorKind::other, "curl_easy_init failed"});
    }
    std::expected<HttpResponse, HttpError> result = perform(handle.get(), client.settings, request);
    // Done after failures as well, since `perform` leaves the handle ready for another request
    // either way.
    return_handle(client, std::move(handle));
    return result;
}

}  // namespace tekamo
