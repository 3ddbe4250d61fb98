/*
 * Links a Google account through the browser, using OAuth with PKCE and a loopback redirect. The
 * starting call opens a listener, builds the authorization address, launches the browser and
 * returns the port at once. A detached thread then owns everything about the attempt: it accepts
 * one connection, parses the callback, checks its state, trades the code for tokens and prepares
 * the drive folder. Its outcome reaches the pages only as an event. The text helpers for encoding,
 * decoding and the reply page hold no state.
 */
#include "backup/drive_sign_in.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "backup/drive_endpoints.h"
#include "backup/drive_store.h"
#include "backup/drive_upload.h"
#include "common/base64.h"
#include "common/file_io.h"
#include "common/hash.h"
#include "common/random.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "ipc/events.h"
#include "net/form.h"
#include "net/http_client.h"
#include "platform/platform.h"

namespace tekamo {

namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxRequestBytes = 8192;
constexpr std::string_view kNoClient =
    "还没有内置的 Google 授权客户端：请填写自己的 OAuth 客户端 ID 和密钥，或设置环境变量 "
    "PARVILO_GOOGLE_CLIENT_ID 和 PARVILO_GOOGLE_CLIENT_SECRET";

// One sign-in attempt, moved into its thread so that concurrent attempts share nothing here. The
// verifier and redirect address are kept because the token request must present the same ones the
// authorization began with.
struct PendingSignIn {
    std::string state;
    std::string client_id;
    std::string client_secret;
    std::string code_verifier;
    std::string redirect_uri;
    UniqueFd listener;
    // Limits for the wait for the redirect and for reading from its connection.
    SignInTimings timings;
    // The desktop the sign-in began on: it stores the link and hears the outcome.
    Platform* platform = nullptr;
};

// The size counts random bytes, not characters: 16 bytes give 22 characters, 48 give 64.
std::string random_base64url(std::size_t size) {
    std::string bytes(size, '\0');
    fill_random(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
    return base64url_encode(bytes);
}

// Returns -1 for anything but a hex digit, which the decoder uses to leave a broken escape as it
// is.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads until the request line's line feed, `kMaxRequestBytes`, the end or the time-out.
std::string receive_request_line(int connection, std::chrono::milliseconds patience) {
    // The limit is split into seconds and microseconds: 2500 ms becomes 2 s and 500000 µs. It
    // applies to each recv, not to the whole request.
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(patience.count() / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((patience.count() % 1000) * 1000);
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string received;
    char buffer[kMaxRequestBytes];
    while (received.size() < kMaxRequestBytes && received.find('\n') == std::string::npos) {
        // Asking only for the room left keeps the total within the limit even when the line
        // arrives in many parts.
        const ssize_t got = ::recv(connection, buffer, kMaxRequestBytes - received.size(), 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the browser closed its side, a negative result a time-out or an error. What
        // has arrived so far is still returned and parsed.
        if (got <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(got));
    }
    return received;
}

void send_all(int connection, std::string_view data) {
    while (!data.empty()) {
        // With MSG_NOSIGNAL a browser that has already gone makes send fail; without it SIGPIPE
        // could end the whole process.
        const ssize_t sent = ::send(connection, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return;
        }
        // send may take only part of the data, so the rest goes round again.
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// The one connection of the redirect, or the failure text.
std::expected<UniqueFd, std::string> accept_redirect(const PendingSignIn& pending) {
    // The listener must not block: a connection that vanishes between poll and accept4 would
    // otherwise hold the thread past the deadline.
    const int flags = ::fcntl(pending.listener.get(), F_GETFL);
    if (flags < 0 || ::fcntl(pending.listener.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        return std::unexpected("监听回调失败：" + system_text(errno));
    }
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited > pending.timings.patience) {
            return std::unexpected(std::string("等待授权超时。请重新点「开始授权」"));
        }
        // On Linux the accepted socket does not inherit O_NONBLOCK, so the later recv blocks and
        // its time-out takes effect.
        const int accepted = ::accept4(pending.listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) {
            return UniqueFd(accepted);
        }
        // These four mean that there is nothing to accept yet, a signal came, or the caller gave
        // up early; the wait goes on. Other errors end the sign-in.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
            return std::unexpected("接收回调失败：" + system_text(errno));
        }
        // Wakes at a connection, or in time for the deadline's test.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            pending.timings.patience - waited);
        // Sleeps 150 ms at most. With 40 ms left it sleeps up to 41, the extra one making up for
        // the rounding down, so the next pass finds the deadline gone by.
        pollfd ready{pending.listener.get(), POLLIN, 0};
        ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 150)));
    }
}

// Posts the code with the verifier and builds a link from the answer. Nothing is stored here, and
// the folder is left to the caller.
std::expected<DriveStore, std::string> exchange_code(const PendingSignIn& pending,
                                                     const std::string& code) {
    const FormField fields[] = {{"client_id", pending.client_id},
                                {"client_secret", pending.client_secret},
                                {"code", code},
                                {"code_verifier", pending.code_verifier},
                                {"grant_type", "authorization_code"},
                                {"redirect_uri", pending.redirect_uri}};
    auto response = post_token_form(fields);
    if (!response) {
        return std::unexpected(std::move(response.error()));
    }
    if (response->status < 200 || response->status > 299) {
        return std::unexpected("换取令牌失败（" + drive_status_text(response->status) + "）：" +
                               google_error_text(response->body));
    }
    json parsed;
    try {
        parsed = json::parse(response->body);
    } catch (const json::exception& error) {
        return std::unexpected(std::string("解析令牌响应失败：") + error.what());
    }
    // A member that is missing or not a string reads as empty, as does any member of an answer
    // that is not an object.
    const auto text_member = [&parsed](const char* key) {
        auto found = parsed.is_object() ? parsed.find(key) : parsed.end();
        return parsed.is_object() && found != parsed.end() && found->is_string()
                   ? found->get<std::string>()
                   : std::string();
    };
    DriveStore store;
    store.refresh_token = text_member("refresh_token");
    // Access tokens expire, and only a refresh token can obtain new ones without the browser, so
    // an answer lacking it cannot make a lasting link.
    if (store.refresh_token.empty()) {
        return std::unexpected(
            std::string("Google 没有返回 refresh_token。请到 Google "
                        "账号的「第三方应用」里移除本应用授权后重试"));
    }
    store.access_token = text_member("access_token");
    // Used when the answer gives no usable integer. An unsigned value above INT64_MAX is passed
    // over too, as it would not fit the signed type.
    std::int64_t lifetime = 3600;
    if (parsed.is_object()) {
        auto expires_in = parsed.find("expires_in");
        if (expires_in != parsed.end() && expires_in->is_number_integer() &&
            (!expires_in->is_number_unsigned() ||
             expires_in->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))) {
            lifetime = expires_in->get<std::int64_t>();
        }
    }
    // A refresh token works only with the client it was issued to, so both are kept together.
    store.client_id = pending.client_id;
    store.client_secret = pending.client_secret;
    store.expires_at = token_expiry(unix_seconds_now(), lifetime);
    store.new_link = true;
    return store;
}

// Steps up to a stored link; the failure text otherwise.
std::expected<void, std::string> complete_sign_in(PendingSignIn& pending) {
    auto connection = accept_redirect(pending);
    if (!connection) {
        return std::unexpected(std::move(connection.error()));
    }
    const std::string request = receive_request_line(connection->get(), pending.timings.receive);
    const OAuthCallback callback = parse_oauth_callback(request);
    // Sent before the token exchange, so the browser does not wait for the network steps that
    // follow.
    send_all(connection->get(), oauth_reply(callback.code && !callback.error));
    // No later request reaches this sign-in.
    ::close(connection->release());
    ::close(pending.listener.release());

    if (callback.error) {
        return std::unexpected("授权被拒绝：" + *callback.error);
    }
    // The random state ties the callback to this attempt: a request from another page or an older
    // sign-in does not know it, and its code is never exchanged.
    if (!callback.state || *callback.state != pending.state) {
        return std::unexpected(std::string("回调校验失败（state 不匹配），已中止"));
    }
    if (!callback.code) {
        return std::unexpected(std::string("回调里没有拿到授权码"));
    }
    auto store = exchange_code(pending, *callback.code);
    if (!store) {
        return std::unexpected(std::move(store.error()));
    }
    // The authorization is already valid at this point, so a folder failure still saves the link,
    // with its folder id cleared. The user sees an error but need not sign in again merely to get
    // a token.
    if (auto folder = ensure_drive_folder(pending.platform, *store); !folder) {
        store->folder_id.clear();
        (void)save_drive_store(pending.platform, *store);
        return std::unexpected("已授权，但准备文件夹失败：" + folder.error());
    }
    return {};
}

// Body of the detached thread; each run announces exactly one outcome, linked or failed.
void await_oauth_callback(PendingSignIn pending) {
    if (auto linked = complete_sign_in(pending); !linked) {
        emit_event(pending.platform, kDriveFailed, linked.error());
        return;
    }
    emit_event(pending.platform, kDriveLinked, nullptr);
}

}  // namespace

// Works byte by byte on everything outside letters, digits and "-._~": ':' is 0x3A and becomes
// "%3A", and a Chinese character becomes three escapes.
std::string percent_encode(std::string_view text) {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        // Made unsigned first, since a negative char would give a negative index after the shift.
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
        }
    }
    return out;
}

// Drops the padding and swaps the two characters that have a meaning of their own in a query, so
// the result can go into an address without percent encoding.
std::string base64url_encode(std::string_view bytes) {
    std::string text = base64_encode(bytes);
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    for (char& c : text) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return text;
}

// Hashes the verifier's characters, not the random bytes behind them, as the server does with the
// verifier it receives later. The 32-byte digest gives 43 characters.
std::string pkce_challenge(std::string_view verifier) {
    const Digest32 digest = sha256(verifier);
    return base64url_encode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Bytes are collected first and checked as UTF-8 at the end, because one character may span
// several escapes: "%E5%A1%94" is the single character 塔. An incomplete escape such as "%4" stays
// as written.
std::string decode_query_value(std::string_view value) {
    std::string bytes;
    for (std::size_t at = 0; at < value.size(); ++at) {
        const char c = value[at];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && at + 2 < value.size() && hex_value(value[at + 1]) >= 0 &&
                   hex_value(value[at + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(value[at + 1]) * 16 + hex_value(value[at + 2]));
            at += 2;
        } else {
            bytes += c;
        }
    }
    return to_valid_utf8(bytes);
}

// From "GET /?code=a%2Fb&state=s HTTP/1.1" the target is "/?code=a%2Fb&state=s", giving code "a/b"
// and state "s". Malformed input yields missing members instead of an error, and the caller
// decides what that means.
OAuthCallback parse_oauth_callback(std::string_view request) {
    const std::string text = to_valid_utf8(request);
    std::string_view line = text;
    if (const auto feed = line.find('\n'); feed != std::string_view::npos) {
        line = line.substr(0, feed);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
    }
    // The second piece when split at every single blank.
    std::string_view target;
    if (const auto first = line.find(' '); first != std::string_view::npos) {
        target = line.substr(first + 1);
        target = target.substr(0, target.find(' '));
    }
    std::string_view query;
    if (const auto mark = target.find('?'); mark != std::string_view::npos) {
        query = target.substr(mark + 1);
        query = query.substr(0, query.find('?'));
    }
    OAuthCallback callback;
    // Splitting comes before decoding, so an escaped '&' or '=' stays part of its value. A name
    // without '=' counts as present with an empty value, and a repeated name keeps its last one.
    for (;;) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        const auto equals = piece.find('=');
        const std::string_view key = piece.substr(0, equals);
        std::string value = equals == std::string_view::npos
                                ? std::string()
                                : decode_query_value(piece.substr(equals + 1));
        if (key == "code") {
            callback.code = std::move(value);
        } else if (key == "state") {
            callback.state = std::move(value);
        } else if (key == "error") {
            callback.error = std::move(value);
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    return callback;
}

std::string oauth_reply(bool success) {
    const std::string page =
        std::string(
            "<!doctype html><meta charset=\"utf-8\"><title>塔卡墨</title>"
            "<body style=\"font:16px/1.6 system-ui;padding:48px;text-align:center\">") +
        (success ? "<h2>授权完成</h2><p>可以关闭这个页面，回到塔卡墨。</p>"
                 : "<h2>授权没有完成</h2><p>请回到塔卡墨重试。</p>") +
        "</body>";
    // The length is in bytes, which size() gives; the Chinese text has fewer characters than that.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
}

std::expected<std::uint16_t, std::string> begin_drive_sign_in(Platform* platform,
                                                              std::string_view client_id,
                                                              std::string_view client_secret,
                                                              SignInTimings timings) {
    const OAuthClient built_in = built_in_oauth_client();
    // A blank id or secret falls back to the built-in one, each independently of the other.
    std::string id = trim(client_id).empty() ? built_in.id : std::string(trim(client_id));
    std::string secret =
        trim(client_secret).empty() ? built_in.secret : std::string(trim(client_secret));
    if (id.empty() || secret.empty()) {
        return std::unexpected(std::string(kNoClient));
    }

    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Only programs on this computer can reach the listener.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one; getsockname below tells which it was.
    address.sin_port = 0;
    if (listener.get() < 0 ||
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener.get(), 128) != 0) {
        return std::unexpected("无法启动本地回调端口：" + system_text(errno));
    }
    socklen_t length = sizeof(address);
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::unexpected("读取本地端口失败：" + system_text(errno));
    }
    const std::uint16_t port = ntohs(address.sin_port);
    std::string redirect_uri = "http://127.0.0.1:" + std::to_string(port);
    std::string verifier = random_base64url(48);
    const std::string challenge = pkce_challenge(verifier);
    std::string state = random_base64url(16);

    // The offline access and the consent prompt ask Google for a refresh token even when the
    // account has granted access before. The challenge and the state are already base64url and
    // need no encoding.
    const std::string url = google_endpoints().authorization + "?client_id=" + percent_encode(id) +
                            "&redirect_uri=" + percent_encode(redirect_uri) +
                            "&response_type=code&scope=" + percent_encode(kDriveScope) +
                            "&code_challenge=" + challenge +
                            "&code_challenge_method=S256&access_type=offline&prompt=consent" +
                            "&state=" + state;
    if (platform == nullptr || !platform->open_with_system) {
        return std::unexpected(std::string("打开浏览器失败：no desktop opener"));
    }
    // The socket is listening by now, so a redirect that comes back before the thread runs waits
    // in the backlog.
    if (auto opened = platform->open_with_system(url); !opened) {
        return std::unexpected("打开浏览器失败：" + opened.error());
    }
    std::thread(
        await_oauth_callback,
        PendingSignIn{std::move(state), std::move(id), std::move(secret), std::move(verifier),
                      std::move(redirect_uri), std::move(listener), timings, platform})
        .detach();
    return port;
}

}  // namespace tekamo
