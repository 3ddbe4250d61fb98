/*
 * Persists the Drive link record and keeps its access token usable. A load runs file, unprotect,
 * then JSON parse, and falls back to an empty record at any failing step; a save runs the same
 * path backwards. One process-wide mutex covers loads, saves and the delete, and a save rereads
 * the stored record under that lock before writing. Token refresh sits on top: it posts the
 * refresh form, updates the caller's record in memory, then saves it. Buffers that held plain text
 * or form bodies are wiped as soon as they have been used.
 */
#include "backup/drive_store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "backup/drive_endpoints.h"
#include "common/file_io.h"
#include "common/text.h"
#include "net/form.h"
#include "net/http_client.h"
#include "net/status.h"
#include "platform/data_protection.h"
#include "platform/platform.h"
#include "store/data_dir.h"

namespace tekamo {

namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxStoreFileBytes = 1u << 20;
// Lifetime in seconds assumed when a refresh reply has no usable "expires_in".
constexpr std::int64_t kDefaultLifetime = 3600;
// Seconds taken off each expiry, so a token stops being handed out a minute before it really
// lapses.
constexpr std::int64_t kExpiryMargin = 60;

// Loads, saves and deletes of the token file, one at a time.
std::mutex& store_file_mutex = *new std::mutex;

// The text of a member, or none when it is absent; a present value of another type fails.
struct Reader {
    // Borrowed, so the parsed document must outlive the reader.
    const json& object;
    // Sticky: once one member has the wrong type it stays set, so the parser can read all members
    // first and check once.
    bool failed = false;

    std::optional<std::string> text(const char* key) {
        auto found = object.find(key);
        if (found == object.end()) {
            return std::nullopt;
        }
        if (!found->is_string()) {
            failed = true;
            return std::nullopt;
        }
        return found->get<std::string>();
    }
};

// The library stores non-negative literals as unsigned and negative ones as signed, hence two
// branches. Fractions such as 3600.0, strings, null and values above INT64_MAX give none.
std::optional<std::int64_t> json_int64(const json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    return std::nullopt;
}

// The caller must hold store_file_mutex. Saving calls this while already holding the lock; the
// mutex is not recursive, so going through load_drive_store there would deadlock.
DriveStore load_unlocked(Platform* platform) {
    auto sealed = read_regular_file(drive_store_path(), kMaxStoreFileBytes);
    if (!sealed || platform == nullptr || !platform->unprotect_data) {
        return {};
    }
    auto plain = platform->unprotect_data(*sealed);
    if (!plain) {
        return {};
    }
    std::string text(plain->begin(), plain->end());
    OPENSSL_cleanse(plain->data(), plain->size());
    std::optional<DriveStore> store = parse_drive_store(text);
    OPENSSL_cleanse(text.data(), text.size());
    return store ? std::move(*store) : DriveStore{};
}

// drive.json.enc written whole through a flushed temporary sibling.
std::expected<void, std::string> write_sealed(const std::vector<std::uint8_t>& sealed) {
    if (auto replaced = replace_file(drive_store_path(), sealed); !replaced) {
        return std::unexpected("写入凭据失败：" + system_text(replaced.error()));
    }
    return {};
}

}  // namespace

// `new_link` is left out on purpose: it steers one save and has no meaning in a stored record. The
// ordered JSON type keeps the keys as written here instead of sorting them.
std::string serialize_drive_store(const DriveStore& store) {
    nlohmann::ordered_json object{
        {"client_id", store.client_id},         {"client_secret", store.client_secret},
        {"refresh_token", store.refresh_token}, {"access_token", store.access_token},
        {"expires_at", store.expires_at},       {"folder_id", store.folder_id}};
    return object.dump();
}

// The JSON library quietly resolves a repeated key to one value, so a callback watches keys as
// they are parsed. Only depth 1, the top-level object's own keys, counts; repeats inside a nested
// value are ignored. Syntax errors come back as a discarded value instead of an exception.
std::optional<DriveStore> parse_drive_store(std::string_view text) {
    bool duplicate = false;
    std::set<std::string> keys;
    const json::parser_callback_t watch_keys = [&](int depth, json::parse_event_t event,
                                                   json& parsed) {
        if (event == json::parse_event_t::key && depth == 1 &&
            !keys.insert(parsed.get<std::string>()).second) {
            duplicate = true;
        }
        return true;
    };
    const json parsed = json::parse(text, watch_keys, false);
    if (parsed.is_discarded() || !parsed.is_object() || duplicate) {
        return std::nullopt;
    }
    Reader reader{parsed};
    std::optional<std::string> client_id = reader.text("client_id");
    std::optional<std::string> client_secret = reader.text("client_secret");
    std::optional<std::string> refresh_token = reader.text("refresh_token");
    std::optional<std::string> access_token = reader.text("access_token");
    std::optional<std::string> folder_id = reader.text("folder_id");
    std::int64_t expires_at = 0;
    // An absent expiry stays 0, which lies in the past and so forces a refresh on first use. A
    // present one that is no 64-bit integer rejects the record.
    if (auto found = parsed.find("expires_at"); found != parsed.end()) {
        std::optional<std::int64_t> value = json_int64(*found);
        reader.failed = reader.failed || !value;
        expires_at = value.value_or(0);
    }
    // These three must be present but may be empty; an empty refresh token parses into a record
    // that counts as not linked.
    if (reader.failed || !client_id || !client_secret || !refresh_token) {
        return std::nullopt;
    }
    DriveStore store;
    store.client_id = std::move(*client_id);
    store.client_secret = std::move(*client_secret);
    store.refresh_token = std::move(*refresh_token);
    store.access_token = access_token.value_or("");
    store.expires_at = expires_at;
    store.folder_id = folder_id.value_or("");
    return store;
}

std::filesystem::path drive_store_path() {
    return default_data_dir() / kDriveStoreFile;
}

DriveStore load_drive_store(Platform* platform) {
    std::lock_guard lock(store_file_mutex);
    return load_unlocked(platform);
}

std::expected<void, std::string> save_drive_store(Platform* platform, const DriveStore& store) {
    std::string text = serialize_drive_store(store);
    std::lock_guard lock(store_file_mutex);
    // The comparison and the write share one lock, so no unlink can slip between them. Example: a
    // refresh runs with token "A" while the user unlinks; the reload gives an empty token, "A"
    // differs, and the file is not recreated. That is reported as success, so the caller can still
    // use its token in memory.
    if (!store.new_link && load_unlocked(platform).refresh_token != store.refresh_token) {
        // The link this record belongs to was removed or replaced meanwhile.
        OPENSSL_cleanse(text.data(), text.size());
        return {};
    }
    std::expected<std::vector<std::uint8_t>, std::string> sealed =
        platform != nullptr && platform->protect_data
            ? platform->protect_data(
                  std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
            : std::unexpected(std::string(kNoDataProtection));
    // Wiped before the result is looked at, so the failure returns below leave no plain copy in
    // this buffer.
    OPENSSL_cleanse(text.data(), text.size());
    if (!sealed) {
        return std::unexpected(protection_failure_text("凭据", sealed.error()));
    }
    // An empty result counts as a failure, so the existing file is not replaced by one that holds
    // nothing.
    if (sealed->empty()) {
        return std::unexpected(protection_failure_text("凭据", kEmptyProtection));
    }
    return write_sealed(*sealed);
}

void delete_drive_store() {
    // Waits for a running save to finish, so its write cannot land after the removal.
    std::lock_guard lock(store_file_mutex);
    std::error_code ignored;
    std::filesystem::remove(drive_store_path(), ignored);
}

// Tries the most specific text first. {"error":"invalid_grant","error_description":"Expired"}
// gives "Expired", {"error":{"message":"Not found"}} gives "Not found", and a plain string "error"
// is used as it is. A body that is not JSON parses to a discarded value and falls through to the
// raw text.
std::string google_error_text(std::string_view body) {
    const json parsed = json::parse(body, nullptr, false);
    if (parsed.is_object()) {
        if (auto found = parsed.find("error_description");
            found != parsed.end() && found->is_string()) {
            return found->get<std::string>();
        }
        if (auto error = parsed.find("error"); error != parsed.end()) {
            if (error->is_object()) {
                if (auto message = error->find("message");
                    message != error->end() && message->is_string()) {
                    return message->get<std::string>();
                }
            }
            if (error->is_string()) {
                return error->get<std::string>();
            }
        }
    }
    // Made valid UTF-8 before cutting, so the cut counts whole characters.
    const std::string valid = to_valid_utf8(body);
    return std::string(cut_chars(valid, 200));
}

std::string drive_status_text(std::uint16_t status) {
    return describe_http_status(status);
}

std::int64_t unix_seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// With now 1,700,000,000 and lifetime 3600 the result is 1,700,003,540. The addition can overflow
// only when both values have the same sign, so the sign of `lifetime` tells which end to clamp to;
// the last line guards the subtraction in the same way.
std::int64_t token_expiry(std::int64_t now, std::int64_t lifetime) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(now, lifetime, &sum)) {
        sum = lifetime > 0 ? INT64_MAX : INT64_MIN;
    }
    return sum < INT64_MIN + kExpiryMargin ? INT64_MIN : sum - kExpiryMargin;
}

// Takes the request by mutable reference because the body is overwritten in place; it cannot be
// sent a second time afterwards.
std::expected<HttpResponse, HttpError> send_wiping_body(HttpClient& client, HttpRequest& request) {
    auto response = send_http_request(client, request);
    OPENSSL_cleanse(request.body.data(), request.body.size());
    return response;
}

// Only transport problems become errors here. A reply with any HTTP status is returned as it is,
// so callers must check the status themselves.
std::expected<HttpResponse, std::string> post_token_form(std::span<const FormField> fields) {
    auto client =
        http_client_with_system_proxy(kDriveClient.total_timeout_secs, kDriveClient.user_agent);
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    HttpRequest request{.method = "POST",
                        .url = google_endpoints().token,
                        .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                        .body = form_urlencode(fields)};
    auto response = send_wiping_body(*client->client, request);
    if (!response) {
        return std::unexpected("连接 Google 失败（检查代理）：" + response.error().message);
    }
    return std::move(*response);
}

// Uses the cached token while the clock is before `expires_at`, otherwise trades the refresh token
// for a new one. `store` is changed only after the reply has proved usable, so a failed request
// leaves the caller's record untouched.
std::expected<std::string, std::string> drive_access_token(Platform* platform, DriveStore& store) {
    if (!store.access_token.empty() && unix_seconds_now() < store.expires_at) {
        return store.access_token;
    }
    if (store.refresh_token.empty()) {
        return std::unexpected(std::string(kDriveNotLinked));
    }
    const FormField fields[] = {{"client_id", store.client_id},
                                {"client_secret", store.client_secret},
                                {"refresh_token", store.refresh_token},
                                {"grant_type", "refresh_token"}};
    auto response = post_token_form(fields);
    if (!response) {
        return std::unexpected(std::move(response.error()));
    }
    if (response->status < 200 || response->status > 299) {
        return std::unexpected("刷新令牌失败（" + drive_status_text(response->status) + "）：" +
                               google_error_text(response->body));
    }
    json parsed;
    try {
        parsed = json::parse(response->body);
    } catch (const json::exception& error) {
        return std::unexpected(std::string("解析令牌响应失败：") + error.what());
    }
    auto token = parsed.is_object() ? parsed.find("access_token") : parsed.end();
    if (!parsed.is_object() || token == parsed.end() || !token->is_string() ||
        token->get<std::string>().empty()) {
        return std::unexpected(std::string("刷新令牌失败：没有拿到 access_token"));
    }
    std::int64_t lifetime = kDefaultLifetime;
    if (auto expires_in = parsed.find("expires_in"); expires_in != parsed.end()) {
        lifetime = json_int64(*expires_in).value_or(kDefaultLifetime);
    }
    store.access_token = token->get<std::string>();
    // Counted from the time the reply has arrived. A lifetime under 60 seconds gives an expiry
    // already past, so the next call refreshes again.
    store.expires_at = token_expiry(unix_seconds_now(), lifetime);
    // The refresh token is unchanged, so the save goes through as long as this link is still the
    // stored one. If the save fails, the call fails too, although `store` already holds the new
    // token.
    if (auto saved = save_drive_store(platform, store); !saved) {
        return std::unexpected(std::move(saved.error()));
    }
    return store.access_token;
}

}  // namespace tekamo
