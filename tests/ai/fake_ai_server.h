#pragma once
// An OpenAI-compatible chat-completions service in the test process (and a web server for page
// fetches and model listings, which are GETs): replies scripted by path and bearer key, every
// request recorded as it arrived, replies that wait until the test lets them go, and the two ways
// of not answering (a closed port, a socket that never answers).
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/ai/scripted_transport.h"

namespace tekamo::testing {

struct FakeReply {
    int status = 200;
    std::string body;
    // Sent only once the test calls release().
    bool held = false;
    std::string content_type = "application/json";
};

inline FakeReply fake_answer(std::string_view content) {
    return {200, answer_body(content)};
}

struct ArrivedRequest {
    std::string path;
    std::optional<std::string> authorization;
    std::string content_type;
    std::string user_agent;
    std::string body;
    std::string method;
};

class FakeAiServer {
  public:
    static constexpr const char* kAnyKey = "*";

    explicit FakeAiServer(const std::string& host = "127.0.0.1")
        : server_(std::make_unique<httplib::Server>()) {
        const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            answer(request, response);
        };
        server_->Post(".*", handler);
        server_->Get(".*", handler);
        // One request per connection: a pooled connection would keep the server's worker (and
        // its shutdown) waiting for the keep-alive time-out.
        server_->set_keep_alive_max_count(1);
        port_ = server_->bind_to_any_port(host);
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // A stop before the loop runs would be lost and the join would wait forever.
        while (!server_->is_running()) {
            std::this_thread::yield();
        }
    }
    FakeAiServer(const FakeAiServer&) = delete;
    FakeAiServer& operator=(const FakeAiServer&) = delete;
    ~FakeAiServer() {
        release();
        server_->stop();
        thread_.join();
    }

    int port() const { return port_; }
    // A base URL on this server, as the settings hold one.
    std::string base_url(std::string_view prefix = "/v1", std::string_view host = "127.0.0.1") {
        return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(prefix);
    }

    // Replies to requests for `path` whose bearer key is `key` (kAnyKey: any key or none), in
    // order; the last one repeats. Unscripted requests get 404 "no script".
    void script(const std::string& path, std::string key, std::vector<FakeReply> replies) {
        const std::lock_guard lock(mutex_);
        scripts_[{path, std::move(key)}] = {std::move(replies), 0};
    }

    std::vector<ArrivedRequest> requests() const {
        const std::lock_guard lock(mutex_);
        return arrived_;
    }

    // Waits (at most ten seconds) until `count` requests have arrived.
    bool wait_for_requests(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return arrived_.size() >= count; });
    }

    void release() {
        const std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    struct Script {
        std::vector<FakeReply> replies;
        std::size_t next = 0;
    };

    void answer(const httplib::Request& request, httplib::Response& response) {
        std::unique_lock lock(mutex_);
        ArrivedRequest arrived{request.path,
                               std::nullopt,
                               request.get_header_value("Content-Type"),
                               request.get_header_value("User-Agent"),
                               request.body,
                               request.method};
        if (request.has_header("authorization")) {
            arrived.authorization = request.get_header_value("authorization");
        }
        const std::string key =
            arrived.authorization && arrived.authorization->starts_with("Bearer ")
                ? arrived.authorization->substr(7)
                : "";
        arrived_.push_back(std::move(arrived));
        changed_.notify_all();
        auto found = scripts_.find({request.path, key});
        if (found == scripts_.end()) {
            found = scripts_.find({request.path, std::string(kAnyKey)});
        }
        if (found == scripts_.end() || found->second.replies.empty()) {
            response.status = 404;
            response.set_content(error_body("no script"), "application/json");
            return;
        }
        Script& script = found->second;
        const FakeReply reply = script.replies[std::min(script.next, script.replies.size() - 1)];
        ++script.next;
        if (reply.held) {
            changed_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
        }
        response.status = reply.status;
        response.set_content(reply.body, reply.content_type);
    }

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    std::map<std::pair<std::string, std::string>, Script> scripts_;
    std::vector<ArrivedRequest> arrived_;
};

// A loopback port bound but not listening (connections are refused), or listening without ever
// accepting (connections are made, requests never answered).
class SilentPort {
  public:
    explicit SilentPort(bool listening) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (listening) {
            listen(fd_, 4);
        }
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    ~SilentPort() { close(fd_); }

    int port() const { return port_; }
    std::string url(std::string_view path = "/v1/chat/completions") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

  private:
    int fd_;
    int port_ = 0;
};

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
  public:
    ScopedEnvironment(
        std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            if (value) {
                setenv(name, value->c_str(), 1);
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

}  // namespace tekamo::testing
