#pragma once
// Google's addresses for the drive link, in one record that tests replace with a fake server,
// and the built-in OAuth client. No client is committed: it is a build setting
// (TEKAMO_GOOGLE_CLIENT_ID, TEKAMO_GOOGLE_CLIENT_SECRET), empty by default, and the environment
// variables PARVILO_GOOGLE_CLIENT_ID and PARVILO_GOOGLE_CLIENT_SECRET take its place at run time.
#include <chrono>
#include <string>
#include <string_view>

namespace tekamo {

struct GoogleEndpoints {
    std::string authorization = "https://accounts.google.com/o/oauth2/v2/auth";
    std::string token = "https://oauth2.googleapis.com/token";
    std::string drive_api = "https://www.googleapis.com/drive/v3";
    std::string drive_upload = "https://www.googleapis.com/upload/drive/v3/files";
};

inline constexpr std::string_view kDriveScope = "https://www.googleapis.com/auth/drive.file";
inline constexpr std::string_view kDriveFolderName = "塔卡墨备份";
inline constexpr std::string_view kDriveFolderType = "application/vnd.google-apps.folder";

GoogleEndpoints google_endpoints();
// For tests: every later request goes to these.
void set_google_endpoints(GoogleEndpoints endpoints);

struct OAuthClient {
    std::string id;
    std::string secret;
};

// The environment's client when it names one, else the build's; either part may be empty.
OAuthClient built_in_oauth_client();

}  // namespace tekamo
