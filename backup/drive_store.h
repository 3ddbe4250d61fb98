#pragma once
// The Google Drive link: one small record (the OAuth client used, the tokens, the backup
// folder's id) in "drive.json.enc" of the application folder, sealed by the platform's data
// protection for the current user, never plain. Every drive operation loads its own copy and
// saves it whole; loads, saves and the unlink's delete are serialised, and a save that updates
// a link writes only while that same link is stored, so an unlink is never undone by a refresh
// that was running at the same time.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/form.h"
#include "net/http_client.h"
#include "platform/platform.h"

namespace tekamo {

inline constexpr std::string_view kDriveStoreFile = "drive.json.enc";
inline constexpr std::string_view kDriveNotLinked = "还没绑定 Google Drive";

struct DriveStore {
    std::string client_id;
    std::string client_secret;
    std::string refresh_token;  // linked exactly when not empty
    std::string access_token;
    std::int64_t expires_at = 0;  // Unix seconds from which access_token counts as expired
    std::string folder_id;
    // Not stored: a record made by a sign-in, whose save replaces whatever link is stored.
    bool new_link = false;

    bool linked() const { return !refresh_token.empty(); }
};

// The compact JSON form, keys in declared order.
std::string serialize_drive_store(const DriveStore& store);
// Keys in any order, unknown keys ignored; a missing required key, a key given twice or a value
// of the wrong type makes the whole text unusable.
std::optional<DriveStore> parse_drive_store(std::string_view text);

std::filesystem::path drive_store_path();

// The record as stored, opened through `platform`'s data protection; the empty record (not
// linked) whatever goes wrong. A damaged file is left as it is.
DriveStore load_drive_store(Platform* platform);
// protection_failure_text("凭据", cause) when the data protection refuses, "写入凭据失败：{}" when
// the temporary file cannot be written or renamed. A record that is not a new link is written only
// while the stored link has the same refresh token; otherwise nothing is written.
// Protected through `platform`.
std::expected<void, std::string> save_drive_store(Platform* platform, const DriveStore& store);
// Removes the stored link; the outcome is not reported.
void delete_drive_store();

// The message of a Google error reply, else the body's first 200 characters.
std::string google_error_text(std::string_view body);

// Sends a request whose body carries secrets (a client secret, a code, a token), then wipes the
// body, whatever the outcome.
std::expected<HttpResponse, HttpError> send_wiping_body(HttpClient& client, HttpRequest& request);

// POSTs a form to Google's token endpoint (a sign-in's code exchange or a refresh) through the
// system proxy; its body is wiped once sent. A failed connection answers
// "连接 Google 失败（检查代理）：{}".
std::expected<HttpResponse, std::string> post_token_form(std::span<const FormField> fields);

// The cached access token, or a refreshed one (the record is updated and saved through
// `platform`).
std::expected<std::string, std::string> drive_access_token(Platform* platform, DriveStore& store);

// "{code} {reason}".
std::string drive_status_text(std::uint16_t status);

// Current time in whole Unix seconds.
std::int64_t unix_seconds_now();
// now + lifetime - 60, held within the 64-bit range for absurd lifetimes.
std::int64_t token_expiry(std::int64_t now, std::int64_t lifetime);

}  // namespace tekamo
