/*
 * Sends one chat call with a key from a pool and moves to the next key while failures look like a
 * limit of that key. chat_with_key_rotation splits the key text, takes its starting key from the
 * shared counter and lets is_rotatable_failure decide after each failure whether another key is
 * worth trying. The counter is the only state that outlives a call, so a key that just failed is
 * tried again when its turn comes.
 */
#include "ai/key_pool.h"

#include <array>
#include <vector>

#include "ai/settings.h"
#include "common/text.h"

namespace tekamo {

namespace {

// Searched for in lower-cased text, so an entry with a capital letter would never match.
constexpr std::array<std::string_view, 7> kRateLimitWords = {
    "429",     "rate limit",         "too many requests",
    "quota",   "resource exhausted", "insufficient_quota",
    "exceeded"};

std::string key_label(std::size_t index, std::size_t count, std::string_view key) {
    return "[Parvilo AI] Key #" + std::to_string(index + 1) + "/" + std::to_string(count) + " [" +
           mask_key_for_display(key) + "]";
}

}  // namespace

std::atomic<std::uint64_t>& key_rotation_counter() {
    static std::atomic<std::uint64_t> counter{0};
    return counter;
}

bool is_rotatable_failure(std::uint16_t status, std::string_view message) {
    switch (status) {
        case 401:
        case 403:
        case 429:
        case 502:
        case 503:
        case 504:
            return true;
        // Status 0 leaves before the word search, so a failure without an HTTP answer ends the run
        // even if its text says "exceeded". A 400 whose message mentions a quota does reach the
        // search and rotates.
        case 0:
            return false;
        default:
            break;
    }
    const std::string lowered = ascii_lower(message);
    for (const std::string_view word : kRateLimitWords) {
        if (contains(lowered, word)) {
            return true;
        }
    }
    return false;
}

std::expected<std::string, AppError> chat_with_key_rotation(const ChatCall& call,
                                                            const ChatTransport& transport) {
    const std::vector<std::string> keys = split_api_keys(call.key);
    if (keys.size() < 2) {
        ChatCall single = call;
        // Without any key, call.key goes out as it came.
        if (keys.size() == 1) {
            single.key = keys.front();
        }
        ChatResult result = chat_completion(single, transport);
        if (!result) {
            return std::unexpected(std::move(result.error().error));
        }
        // A service may echo the key in an answer too; masked before any caller cuts the text.
        return mask_keys_in(*result, keys);
    }
    const std::size_t count = keys.size();
    // fetch_add hands each concurrent call its own number, so parallel calls start at successive
    // keys. With 3 keys and the counter at 7, start is 1 and the keys are tried in the order 1, 2,
    // 0, each at most once.
    const std::size_t start = static_cast<std::size_t>(key_rotation_counter().fetch_add(1) % count);
    ChatFailure last;
    bool last_rotatable = false;
    for (std::size_t attempt = 0; attempt < count; ++attempt) {
        const std::size_t index = (start + attempt) % count;
        ChatCall keyed = call;
        keyed.key = keys[index];
        ChatResult result = chat_completion(keyed, transport);
        if (result) {
            if (attempt > 0) {
                transport.log(key_label(index, count, keys[index]) + " 故障转移接管调用成功 (第 " +
                              std::to_string(attempt + 1) + " 次尝试)");
            }
            return mask_keys_in(*result, keys);
        }
        last = std::move(result.error());
        // Any key of the pool a service echoes is shown masked, in the log and in the answer.
        last.error.message_key = mask_keys_in(last.error.message_key, keys);
        // Judged on the masked message, so characters hidden inside a key cannot match one of the
        // words.
        last_rotatable = is_rotatable_failure(last.status, last.error.message_key);
        transport.log(key_label(index, count, keys[index]) + " 请求失败 (HTTP " +
                      std::to_string(last.status) + ", 可轮换: " +
                      (last_rotatable ? "true" : "false") + "): " + last.error.message_key);
        if (!last_rotatable) {
            break;
        }
    }
    // Still true here only when every key was tried and each failure was rotatable, since any
    // other failure leaves the loop at once. That failure is returned as it is, without the text
    // about the whole pool.
    if (last_rotatable) {
        return std::unexpected(
            make_app_error(kInternalError, "已轮询全部 " + std::to_string(count) +
                                               " 个 API Key，均触发频率限制 (429) 或配额已满：" +
                                               last.error.message_key));
    }
    return std::unexpected(std::move(last.error));
}

}  // namespace tekamo
