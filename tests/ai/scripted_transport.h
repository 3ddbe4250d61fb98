#pragma once
// A chat transport without a network: each send is answered by a script, and the sends, pauses
// and log lines are recorded, so the resend, fall-back and fail-over rules are checked as tables.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai/chat.h"
#include "common/text.h"

namespace tekamo::testing {

using SendOutcome = std::expected<HttpResponse, HttpError>;

inline std::string answer_body(std::string_view content) {
    nlohmann::json body = {{"choices", {{{"message", {{"content", content}}}}}}};
    return body.dump();
}

inline std::string error_body(std::string_view message) {
    return nlohmann::json{{"error", {{"message", message}}}}.dump();
}

inline SendOutcome reply(std::uint16_t status, std::string body) {
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

inline SendOutcome answer(std::string_view content) {
    return reply(200, answer_body(content));
}

inline SendOutcome fail(HttpErrorKind kind, std::string message = "scripted failure") {
    return std::unexpected(HttpError{kind, std::move(message)});
}

inline SendOutcome refused() {
    return fail(HttpErrorKind::connect, "Connection refused");
}

// One send as the script saw it.
struct SentRequest {
    std::string via;  // "proxy", "direct" or "plain"
    HttpRequest request;

    std::string key() const {
        for (const HttpHeader& header : request.headers) {
            if (header.name == "authorization") {
                return header.value.substr(std::string_view("Bearer ").size());
            }
        }
        return "";
    }
    // "{via} {host} {full|reduced}".
    std::string summary() const {
        const bool full = contains(request.body, "\"reasoning_effort\"");
        return via + " " + url_host(request.url) + (full ? " full" : " reduced");
    }
};

class ScriptedNetwork {
  public:
    // With a proxy, the main client is "proxy" and a direct fallback exists; without, "plain".
    explicit ScriptedNetwork(std::optional<SystemProxy> proxy = std::nullopt)
        : proxy_(std::move(proxy)),
          main_(*build_http_client(proxy_, kAiClient)),
          direct_(*build_http_client(std::nullopt, kAiDirectClient)) {}

    // Answers sends in order; a send past the end fails the test.
    std::deque<SendOutcome> outcomes;
    // When set, answers every send instead of `outcomes`.
    std::function<SendOutcome(const SentRequest&)> responder;
    std::vector<std::string> gateways;
    std::optional<std::string> client_failure;

    std::vector<SentRequest> sent;
    std::vector<std::string> log;
    std::vector<std::chrono::milliseconds> pauses;

    ChatTransport transport() {
        return ChatTransport{
            [this]() -> std::expected<AiClient, std::string> {
                if (client_failure) {
                    return std::unexpected(*client_failure);
                }
                return AiClient{main_, proxy_};
            },
            [this]() -> std::optional<HttpClientHandle> { return direct_; },
            [this](HttpClient& client, const HttpRequest& request) {
                return send(client, request);
            },
            [this] { return gateways; },
            [this](std::chrono::milliseconds delay) { pauses.push_back(delay); },
            [this](std::string_view line) { log.emplace_back(line); },
        };
    }

    std::vector<std::string> summaries() const {
        std::vector<std::string> lines;
        for (const SentRequest& request : sent) {
            lines.push_back(request.summary());
        }
        return lines;
    }

  private:
    SendOutcome send(HttpClient& client, const HttpRequest& request) {
        const std::string via = &client == direct_.get() ? "direct" : proxy_ ? "proxy" : "plain";
        sent.push_back({via, request});
        if (responder) {
            return responder(sent.back());
        }
        if (outcomes.empty()) {
            ADD_FAILURE() << "unscripted send: " << sent.back().summary();
            return fail(HttpErrorKind::other, "unscripted");
        }
        SendOutcome next = std::move(outcomes.front());
        outcomes.pop_front();
        return next;
    }

    std::optional<SystemProxy> proxy_;
    HttpClientHandle main_;
    HttpClientHandle direct_;
};

}  // namespace tekamo::testing
