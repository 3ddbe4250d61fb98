#pragma once
// Linking a Google Drive: an OAuth 2.0 authorization-code sign-in with PKCE (S256) and a
// loopback redirect to 127.0.0.1. `begin_drive_sign_in` binds the listener, opens the consent
// page in the user's browser and starts a thread that waits for the one redirect, answers it
// with a small page, checks it, exchanges the code, stores the tokens and prepares the backup
// folder, then emits "drive-linked" or "drive-failed".
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tekamo {

// Every byte outside A-Z a-z 0-9 - . _ ~ as "%XX" (upper-case digits).
std::string percent_encode(std::string_view text);
// Unpadded URL-safe Base64.
std::string base64url_encode(std::string_view bytes);
// Unpadded URL-safe Base64 of SHA-256 of the verifier's text.
std::string pkce_challenge(std::string_view verifier);

// What the redirect's request line carries.
struct OAuthCallback {
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> error;
};
// Reads the request line of a received request (up to its first line feed).
OAuthCallback parse_oauth_callback(std::string_view request);
// "+" as a blank, "%XX" as its byte, any other "%" kept; invalid UTF-8 replaced.
std::string decode_query_value(std::string_view value);

// The two loopback reply pages, whole HTTP responses.
std::string oauth_reply(bool success);

struct SignInTimings {
    std::chrono::milliseconds patience{300'000};  // for the browser's redirect
    std::chrono::milliseconds receive{10'000};    // for the redirect's request line
};

// Arguments as the page sends them (blank: the built-in client). Answers the listening port, or
// the failure text; the outcome of the sign-in itself comes as an event. `platform` opens the
// consent page.
std::expected<std::uint16_t, std::string> begin_drive_sign_in(Platform* platform,
                                                              std::string_view client_id,
                                                              std::string_view client_secret,
                                                              SignInTimings timings = {});

}  // namespace tekamo
