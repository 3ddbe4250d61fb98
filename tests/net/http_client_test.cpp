#include "net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tekamo {
namespace {

using namespace std::chrono_literals;

// How many times slower than a normal build this one runs: a bound a test means to run into
// must still leave it room to connect first.
#if defined(__SANITIZE_THREAD__)
constexpr int kSlowBuild = 10;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kSlowBuild = 3;
#else
constexpr int kSlowBuild = 1;
#endif

// An httplib server listening on a loopback address for the life of the object; a port of -1
// when the address cannot be bound (no IPv6 loopback, say).
class ServerThread {
  public:
    explicit ServerThread(std::unique_ptr<httplib::Server> server,
                          const std::string& host = "127.0.0.1")
        : server_(std::move(server)) {
        port_ = server_->bind_to_any_port(host);
        if (port_ < 0) {
            return;
        }
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // A stop before the loop runs would be lost and the join below would wait forever.
        while (!server_->is_running()) {
            std::this_thread::yield();
        }
    }
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;
    ~ServerThread() {
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
    }

    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

// A socket on 127.0.0.1 that is bound and optionally listening, never accepting.
class RawSocket {
  public:
    explicit RawSocket(bool listening) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (listening) {
            listen(fd_, 0);
        }
    }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;
    ~RawSocket() { close(fd_); }
    int port() const { return port_; }

  private:
    int fd_;
    int port_ = 0;
};

// A listener whose accept queue is full, so a further SYN goes unanswered: a connect time-out
// without leaving the machine.
class FullBacklog {
  public:
    FullBacklog() : listener_(true) {
        for (int i = 0; i < 4; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(listener_.port()));
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers_.push_back(fd);
        }
    }
    FullBacklog(const FullBacklog&) = delete;
    FullBacklog& operator=(const FullBacklog&) = delete;
    ~FullBacklog() {
        for (int fd : fillers_) {
            close(fd);
        }
    }
    int port() const { return listener_.port(); }

  private:
    RawSocket listener_;
    std::vector<int> fillers_;
};

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
  public:
    ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            if (value != nullptr) {
                setenv(name, value, 1);
            } else {
                unsetenv(name);
            }
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A forward proxy that records what it is asked: it answers plain requests itself and
// refuses every CONNECT tunnel with 403.
struct RecordingProxy {
    std::mutex mutex;
    std::vector<std::string> request_lines;

    std::unique_ptr<httplib::Server> make() {
        auto server = std::make_unique<httplib::Server>();
        server->set_pre_routing_handler(
            [this](const httplib::Request& request, httplib::Response& response) {
                {
                    const std::lock_guard lock(mutex);
                    request_lines.push_back(request.method + " " + request.target);
                }
                response.status = request.method == "CONNECT" ? 403 : 200;
                response.set_content("via proxy", "text/plain");
                return httplib::Server::HandlerResponse::Handled;
            });
        return server;
    }
    std::vector<std::string> lines() {
        const std::lock_guard lock(mutex);
        return request_lines;
    }
};

// The origin server of most tests.
struct Origin {
    std::atomic<int> hits{0};
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    httplib::Request last;

    void release() {
        const std::lock_guard lock(mutex);
        released = true;
        released_cv.notify_all();
    }

    std::unique_ptr<httplib::Server> make() {
        auto server = std::make_unique<httplib::Server>();
        const auto record = [this](const httplib::Request& request) {
            ++hits;
            const std::lock_guard lock(mutex);
            last = request;
        };
        server->Get("/hello", [record](const httplib::Request& request, httplib::Response& res) {
            record(request);
            res.set_header("X-Origin", "yes");
            res.set_content("hello", "text/plain");
        });
        server->Post("/echo", [record](const httplib::Request& request, httplib::Response& res) {
            record(request);
            res.status = 201;
            res.set_content(request.body, "application/octet-stream");
        });
        server->Get("/bytes/(\\d+)", [](const httplib::Request& request, httplib::Response& res) {
            res.set_content(std::string(std::stoul(request.matches[1]), 'x'), "text/plain");
        });
        server->Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("X-First-Hop", "yes");
            res.set_redirect("/hello");
        });
        server->Get("/loop", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/loop");
        });
        server->Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("file:///etc/hostname");
        });
        server->Get("/to", [](const httplib::Request& request, httplib::Response& res) {
            res.set_redirect(request.get_param_value("url"));
        });
        // Answers only once the test has its time-out, so no test waits on a clock.
        server->Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mutex);
            released_cv.wait_for(lock, 10s, [this] { return released; });
            res.set_content("late", "text/plain");
        });
        return server;
    }
};

HttpClientSettings settings_for(std::optional<SystemProxy> proxy,
                                std::chrono::milliseconds connect = 5s,
                                std::chrono::milliseconds total = 10s) {
    return {std::move(proxy), connect, total, "Tekamo-Test/1"};
}

HttpClientHandle client_for(std::optional<SystemProxy> proxy,
                            std::chrono::milliseconds connect = 5s,
                            std::chrono::milliseconds total = 10s) {
    std::expected<HttpClientHandle, std::string> client =
        build_http_client(settings_for(std::move(proxy), connect, total));
    EXPECT_TRUE(client.has_value()) << client.error();
    return *client;
}

std::expected<HttpResponse, HttpError> get(HttpClient& client, const std::string& url,
                                           std::size_t max_bytes = kDefaultMaxResponseBytes) {
    HttpRequest request;
    request.url = url;
    request.max_response_bytes = max_bytes;
    return send_http_request(client, request);
}

class HttpClientTest : public ::testing::Test {
  protected:
    // A stalled handler must not hold up the server's shutdown, whatever the test did.
    void TearDown() override { origin_.release(); }

    Origin origin_;
    ServerThread origin_server_{origin_.make()};
    RecordingProxy proxy_;
    ServerThread proxy_server_{proxy_.make()};

    SystemProxy recording_proxy() const {
        return {"http://127.0.0.1:" + std::to_string(proxy_server_.port()),
                build_proxy_bypass(std::nullopt, std::nullopt)};
    }
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAsGiven) {
    HttpClientHandle client = client_for(std::nullopt);
    HttpRequest request;
    request.method = "POST";
    request.url = origin_server_.url("/echo");
    request.headers = {{"Content-Type", "application/json"}, {"X-Tab", "a\tb"}};
    request.body = std::string(2 << 20, 'b');  // large enough that an Expect header would be sent
    const std::expected<HttpResponse, HttpError> response = send_http_request(*client, request);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, request.body);
    EXPECT_EQ(find_header(*response, "content-TYPE"), "application/octet-stream");

    const std::lock_guard lock(origin_.mutex);
    EXPECT_EQ(origin_.last.version, "HTTP/1.1");
    EXPECT_EQ(origin_.last.get_header_value("User-Agent"), "Tekamo-Test/1");
    EXPECT_EQ(origin_.last.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(origin_.last.get_header_value("X-Tab"), "a\tb");
    EXPECT_FALSE(origin_.last.has_header("Expect"));
}

TEST_F(HttpClientTest, NoContentTypeUnlessAsked) {
    HttpClientHandle client = client_for(std::nullopt);
    HttpRequest request{.method = "POST", .url = origin_server_.url("/echo"), .body = "a=b"};
    ASSERT_TRUE(send_http_request(*client, request).has_value());
    const std::lock_guard lock(origin_.mutex);
    EXPECT_FALSE(origin_.last.has_header("Content-Type"));
}

TEST_F(HttpClientTest, FollowsRedirectsAndKeepsTheLastResponsesHeaders) {
    HttpClientHandle client = client_for(std::nullopt);
    const auto response = get(*client, origin_server_.url("/redirect"));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "hello");
    EXPECT_EQ(find_header(*response, "X-Origin"), "yes");
    EXPECT_EQ(find_header(*response, "X-First-Hop"), std::nullopt);
}

TEST_F(HttpClientTest, ReusesOneConnectionAcrossThreads) {
    HttpClientHandle client = client_for(std::nullopt);
    std::vector<int> client_ports;
    for (int i = 0; i < 2; ++i) {
        std::thread([&] {
            ASSERT_TRUE(get(*client, origin_server_.url("/hello")).has_value());
            const std::lock_guard lock(origin_.mutex);
            client_ports.push_back(origin_.last.remote_port);
        }).join();
    }
    ASSERT_EQ(client_ports.size(), 2u);
    EXPECT_EQ(client_ports[0], client_ports[1]);
}

TEST_F(HttpClientTest, BoundsTheResponseBody) {
    HttpClientHandle client = client_for(std::nullopt);
    const auto at_bound = get(*client, origin_server_.url("/bytes/1000"), 1000);
    ASSERT_TRUE(at_bound.has_value()) << at_bound.error().message;
    EXPECT_EQ(at_bound->body.size(), 1000u);

    const auto past_bound = get(*client, origin_server_.url("/bytes/1001"), 1000);
    ASSERT_FALSE(past_bound.has_value());
    EXPECT_EQ(past_bound.error().kind, HttpErrorKind::other);
    EXPECT_EQ(past_bound.error().message, "response body larger than 1000 bytes");
}

TEST_F(HttpClientTest, RefusesUnsendableRequestsBeforeSending) {
    struct Case {
        HttpRequest request;
        const char* message;
    };
    const std::string url = origin_server_.url("/hello");
    const Case cases[] = {
        {{.url = url, .headers = {{"Authorization", "Bearer key\r\nX-Injected: 1"}}},
         "header \"Authorization\" has a control character in its value"},
        {{.url = url, .headers = {{"X-Key", std::string("a\0b", 3)}}},
         "header \"X-Key\" has a control character in its value"},
        {{.url = url, .headers = {{"X-Key", "del\x7f"}}},
         "header \"X-Key\" has a control character in its value"},
        {{.url = url, .headers = {{"Bad Name", "v"}}}, "invalid header name"},
        {{.method = "GE T", .url = url}, "invalid request method"},
    };
    HttpClientHandle client = client_for(std::nullopt);
    for (const Case& c : cases) {
        const auto response = send_http_request(*client, c.request);
        ASSERT_FALSE(response.has_value()) << c.message;
        EXPECT_EQ(response.error().kind, HttpErrorKind::request);
        EXPECT_EQ(response.error().message, c.message);
    }
    EXPECT_EQ(origin_.hits, 0);
}

TEST_F(HttpClientTest, RedirectsItCannotFollowAreRequestFailures) {
    HttpClientHandle client = client_for(std::nullopt);
    for (const char* path : {"/loop", "/to-file"}) {
        const auto response = get(*client, origin_server_.url(path));
        ASSERT_FALSE(response.has_value()) << path;
        EXPECT_EQ(response.error().kind, HttpErrorKind::request) << response.error().message;
    }
    EXPECT_EQ(get(*client, "ftp://127.0.0.1/").error().kind, HttpErrorKind::request);
}

TEST(HttpClientHostileInput, MalformedUrlsFailCleanly) {
    const RawSocket not_listening(false);
    const std::string urls[] = {
        "",
        "http://",
        "http://[::1",
        "http://a b/",
        "http://127.0.0.1:99999/",
        std::string("http://127.0.0.1/\0tail", 22),
        "http://\xff\xfe/",
        "http://127.0.0.1:" + std::to_string(not_listening.port()) + "/" +
            std::string(1 << 20, 'a'),
    };
    // Bounds no case comes near: each fails at once, and a time-out would be a wrong answer.
    HttpClientHandle client = client_for(std::nullopt);
    for (const std::string& url : urls) {
        const auto response = get(*client, url);
        ASSERT_FALSE(response.has_value()) << url.substr(0, 40);
        EXPECT_TRUE(response.error().kind == HttpErrorKind::request ||
                    response.error().kind == HttpErrorKind::connect)
            << url.substr(0, 40) << ": " << response.error().message;
    }
}

TEST_F(HttpClientTest, DirectClientIgnoresProxyVariables) {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_server_.port());
    const ScopedEnvironment environment{{"http_proxy", proxy.c_str()},
                                        {"HTTPS_PROXY", proxy.c_str()},
                                        {"ALL_PROXY", proxy.c_str()},
                                        {"NO_PROXY", nullptr},
                                        {"no_proxy", nullptr}};
    HttpClientHandle client = client_for(std::nullopt);
    const auto response = get(*client, origin_server_.url("/hello"));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, "hello");
    EXPECT_TRUE(proxy_.lines().empty());
}

TEST_F(HttpClientTest, NoProxyStarWithHttpsProxySetConnectsDirectly) {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_server_.port());
    const ScopedEnvironment environment{
        {"NO_PROXY", "*"}, {"HTTPS_PROXY", proxy.c_str()}, {"http_proxy", proxy.c_str()}};
    std::expected<ClientWithProxy, std::string> built =
        http_client_with_system_proxy(10, kAiUserAgent);
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(built->proxy, std::nullopt);
    const auto response = get(*built->client, origin_server_.url("/hello"));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, "hello");
    EXPECT_TRUE(proxy_.lines().empty());
    const std::lock_guard lock(origin_.mutex);
    EXPECT_EQ(origin_.last.get_header_value("User-Agent"), "Parvilo-Desktop-AI/1.0");
}

TEST_F(HttpClientTest, LoopbackBypassesTheProxy) {
    Origin ipv6_origin;
    const ServerThread ipv6_server(ipv6_origin.make(), "::1");
    // Declared after the servers: its open connections close before they stop.
    HttpClientHandle client = client_for(recording_proxy());
    const std::string port = std::to_string(origin_server_.port());
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        const auto response = get(*client, "http://" + host + ":" + port + "/hello");
        ASSERT_TRUE(response.has_value()) << host << ": " << response.error().message;
        EXPECT_EQ(response->body, "hello");
    }
    EXPECT_EQ(origin_.hits, 2);
    if (ipv6_server.port() > 0) {
        const auto response =
            get(*client, "http://[::1]:" + std::to_string(ipv6_server.port()) + "/hello");
        ASSERT_TRUE(response.has_value()) << "[::1]: " << response.error().message;
        EXPECT_EQ(ipv6_origin.hits, 1);
    }
    EXPECT_TRUE(proxy_.lines().empty());
}

TEST_F(HttpClientTest, PlainHttpProxyReceivesTheAbsoluteTarget) {
    HttpClientHandle client = client_for(recording_proxy());
    const auto response = get(*client, "http://target.invalid:8081/path?q=1");
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, "via proxy");
    EXPECT_EQ(proxy_.lines(), std::vector<std::string>{"GET http://target.invalid:8081/path?q=1"});
}

TEST_F(HttpClientTest, ProxyRefusingTheTunnelIsAConnectFailure) {
    HttpClientHandle client = client_for(recording_proxy());
    const auto response = get(*client, "https://target.invalid/");
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpErrorKind::connect) << response.error().message;
    EXPECT_EQ(proxy_.lines(), std::vector<std::string>{"CONNECT target.invalid:443"});
}

TEST(HttpClientBuild, UnusableProxyUrlsAreRefusedWithTheirDisplayForm) {
    struct Case {
        const char* url;
        const char* prefix;
    };
    const Case cases[] = {
        {"http://user:secret@bad host:8080", "代理地址无效（http://***@bad host:8080）："},
        {"http://127.0.0.1:8080;10.0.0.1:3128",
         "代理地址无效（http://127.0.0.1:8080;10.0.0.1:3128）："},
        {"socks5://user:secret@127.0.0.1:1080", "代理地址无效（socks5://***@127.0.0.1:1080）："},
    };
    for (const Case& c : cases) {
        const auto client = build_http_client(settings_for(SystemProxy{c.url, "localhost"}));
        ASSERT_FALSE(client.has_value()) << c.url;
        EXPECT_TRUE(client.error().starts_with(c.prefix)) << client.error();
        EXPECT_GT(client.error().size(), std::string_view(c.prefix).size()) << client.error();
        EXPECT_EQ(client.error().find("secret"), std::string::npos) << client.error();
    }
    EXPECT_TRUE(build_http_client(settings_for(SystemProxy{"https://u:p@h.example:1", ""})));
}

// Each way a request can fail lands in the class the callers decide on.
TEST_F(HttpClientTest, FailuresLandInTheirClass) {
    const RawSocket not_listening(false);
    const FullBacklog full_backlog;
    const std::string refused = "http://127.0.0.1:" + std::to_string(not_listening.port()) + "/";
    // A label over 63 characters fails name resolution on the machine itself.
    const std::string unresolvable = "http://" + std::string(70, 'a') + ".example/";
    // Failures that come at once get bounds they never reach; each time-out case runs into its
    // own bound only, with room to connect first however slow the build.
    HttpClientHandle prompt = client_for(std::nullopt);
    HttpClientHandle short_connect = client_for(std::nullopt, 300ms);
    HttpClientHandle short_total = client_for(std::nullopt, 5s, 600ms * kSlowBuild);
    struct Case {
        const char* name;
        HttpClient& client;
        std::string url;
        HttpErrorKind kind;
    };
    const Case cases[] = {
        {"refused", *prompt, refused, HttpErrorKind::connect},
        {"redirect to a refused port", *prompt, origin_server_.url("/to?url=" + refused),
         HttpErrorKind::connect},
        {"unresolvable", *prompt, unresolvable, HttpErrorKind::connect},
        {"redirect to an unresolvable host", *prompt, origin_server_.url("/to?url=" + unresolvable),
         HttpErrorKind::connect},
        {"connect time-out", *short_connect,
         "http://127.0.0.1:" + std::to_string(full_backlog.port()) + "/",
         HttpErrorKind::connect_timeout},
        {"response time-out", *short_total, origin_server_.url("/stall"), HttpErrorKind::timeout},
    };
    for (const Case& c : cases) {
        const auto response = get(c.client, c.url);
        ASSERT_FALSE(response.has_value()) << c.name;
        EXPECT_EQ(response.error().kind, c.kind) << c.name << ": " << response.error().message;
    }
}

X509* self_signed_certificate(EVP_PKEY* key) {
    X509* certificate = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
    return certificate;
}

TEST(HttpClientTls, SelfSignedCertificateIsAConnectFailure) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = self_signed_certificate(key);
    auto tls = std::make_unique<httplib::SSLServer>(certificate, key);
    X509_free(certificate);
    EVP_PKEY_free(key);
    std::atomic<int> hits{0};
    tls->Get("/", [&hits](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content("secret page", "text/plain");
    });
    ServerThread server(std::move(tls));

    HttpClientHandle client = client_for(std::nullopt);
    const auto response = get(*client, "https://127.0.0.1:" + std::to_string(server.port()) + "/");
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpErrorKind::connect) << response.error().message;
    EXPECT_EQ(hits, 0);
}

}  // namespace
}  // namespace tekamo
