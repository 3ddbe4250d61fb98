#pragma once
// Spreads the calls of the own-endpoint channel over the keys of its key pool: a process-wide
// counter picks the first key of each call, and a key that hits a rate limit or its quota hands
// the call to the next one. Nothing remembers a failed key; the counter alone moves on.
#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ai/chat.h"
#include "store/app_error.h"

namespace tekamo {

// Advanced once by every call with two or more keys; starts at 0 and wraps around.
std::atomic<std::uint64_t>& key_rotation_counter();

// `call.key` holds the key text. With no key or one key: one chat_completion, no log line.
// With a pool: key (counter mod n) first, then the next ones while the failures are
// rotatable; each failure and a success after a failure write one "[Parvilo AI]" line. Every key
// of the text is masked in the answer and in the failure.
std::expected<std::string, AppError> chat_with_key_rotation(
    const ChatCall& call, const ChatTransport& transport = default_chat_transport());

// 401, 403, 429, 502, 503, 504; or, with a response, a message that speaks of a rate limit,
// a quota or something exceeded.
bool is_rotatable_failure(std::uint16_t status, std::string_view message);

}  // namespace tekamo
