#pragma once
// The web page summary: fetch a page (one resend on a gateway's transient status or a failed
// connection, then a direct try when a system proxy cannot be passed), turn its HTML into plain
// text capped at 12,000 characters, and ask the chat service for a structured summary.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ai/chat.h"
#include "ai/settings.h"
#include "ipc/dispatcher.h"
#include "store/app_error.h"

namespace tekamo {

inline constexpr std::chrono::milliseconds kPageResendDelay{400};
// A page's body is read up to here and cut as if it ended there; the text cap below is reached
// long before by any page that has text at all.
inline constexpr std::size_t kMaxPageBodyBytes = 4u << 20;
inline constexpr std::size_t kPageTextCapChars = 12000;
inline constexpr float kSummaryTemperature = 0.3f;
extern const std::string_view kSummarySystemPrompt;
// A page that gave no answer: this, then why (the host, the proxy when one was tried) and the
// client's own text of the failure.
inline constexpr std::string_view kPageUnreachablePrefix = "无法打开这个网页：";

// The page fetch reaches the network through the chat client's seam, with the page clients:
// `client` through the system proxy (20 s in total), `direct_client` without one; `gateways` is
// not used.
const ChatTransport& default_page_transport();

// The body decoded as UTF-8 (malformed sequences as U+FFFD, no charset from the headers), or
// INTERNAL_ERROR; see web_summary.cpp for the resend and fallback rules.
std::expected<std::string, AppError> fetch_web_page(
    std::string_view url, const ChatTransport& transport = default_page_transport());

// The folded page text within the cap: trimmed when it fits, else its first 12,000 characters
// followed by a note of the cut.
std::string cap_page_text(std::string_view text);

// The user message: the title line when a title was found (even an empty one), then the text.
std::string summary_user_message(const std::optional<std::string>& title,
                                 std::string_view capped_text);

// Fetch, convert, and one chat call through the key rotation. The answer is not trimmed; on the
// hosted channel it is scrubbed against the page text.
std::expected<std::string, AppError> summarize_web_page(
    const AiConfig& config, std::string_view url,
    const ChatTransport& page_transport = default_page_transport(),
    const ChatTransport& chat_transport = default_chat_transport());

// `ai_summarize_url` {url}: the URL is checked after the state gate and before the lock.
Reply ai_summarize_url_command(const CommandContext& context);

}  // namespace tekamo
