/*
 * Checks how the Drive credentials are parsed, sealed to disk, loaded again and renewed. The text
 * tests work on strings alone, while the DriveStoreFile tests use the fixture's temporary folder,
 * fake keyring and fake Google. Most of those begin with link() or save_drive_store, change one
 * condition, and then look at both the returned error and what is left on disk. drive_access_token
 * ties the parts together: it reuses a valid token or asks Google for a new one, updates the store
 * passed to it and saves the result.
 */
#include "backup/drive_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>

#include "tests/backup/drive_fixture.h"

namespace tekamo::testing {
namespace {

TEST(DriveStoreText, ReadsOnlyUsableRecords) {
    struct Case {
        const char* text;
        bool usable;
    };
    // The three credentials are required; unknown keys, any key order and trailing spaces are
    // accepted. A non-integer expires_at (even 1.0), a repeated key, text after the object or a
    // non-object makes the whole record unusable.
    const Case cases[] = {
        {R"({"client_id":"c","client_secret":"s","refresh_token":"r"})", true},
        {R"({"refresh_token":"r","client_secret":"s","client_id":"c","extra":[1]} )", true},
        {R"({"client_id":"c","client_secret":"s"})", false},
        {R"({"client_id":"c","client_secret":"s","refresh_token":"r","expires_at":"5"})", false},
        {R"({"client_id":"c","client_secret":"s","refresh_token":"r","expires_at":1.0})", false},
        {R"({"client_id":"c","client_secret":"s","refresh_token":"r","client_id":"d"})", false},
        {R"({"client_id":"c","client_secret":"s","refresh_token":"r"} x)", false},
        {R"(["client_id"])", false},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(parse_drive_store(test.text).has_value(), test.usable) << test.text;
    }
    // Dereferencing relies on this text being the first usable row above. The optional fields fall
    // back to empty strings and 0.
    const DriveStore partial =
        *parse_drive_store(R"({"client_id":"c","client_secret":"s","refresh_token":"r"})");
    EXPECT_EQ(partial.access_token, "");
    EXPECT_EQ(partial.folder_id, "");
    EXPECT_EQ(partial.expires_at, 0);
}

// The message is sought in order: error.message, then error_description, then error as a string,
// and last the raw body.
TEST(DriveStoreText, GoogleErrorTextFindsTheMessage) {
    EXPECT_EQ(google_error_text(R"({"error":{"code":403,"message":"Rate limit"}})"), "Rate limit");
    EXPECT_EQ(google_error_text(R"({"error":"invalid_grant","error_description":"Bad"})"), "Bad");
    EXPECT_EQ(google_error_text(R"({"error":"invalid_grant"})"), "invalid_grant");
    // 306 characters in all, so the raw body is cut to its first 200.
    const std::string page = "<html>" + std::string(300, 'x');
    EXPECT_EQ(google_error_text(page), page.substr(0, 200));
    // Neither byte is valid UTF-8, and each becomes its own U+FFFD, which keeps the text fit for a
    // JSON event.
    EXPECT_EQ(google_error_text("\xff\xfe"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

class DriveStoreFile : public DriveTest {};

TEST_F(DriveStoreFile, SavesSealedAndLoadsEveryField) {
    // The negative expiry shows that expires_at is stored as a signed number. The final true has
    // no counterpart in the JSON expected below, so it is not part of the file.
    DriveStore store{"id", "secret", "1//r", "ya29", -5, "folder", true};
    ASSERT_TRUE(save_drive_store(current_platform(), store));
    const std::string bytes = [] {
        std::ifstream in(drive_store_path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    EXPECT_EQ(bytes.find("1//r"), std::string::npos) << "the token file is never plain";
    // The mask keeps only the read, write and execute bits, which must be exactly 0600: nothing
    // for group or others.
    EXPECT_EQ(
        std::filesystem::status(drive_store_path()).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const DriveStore loaded = load_drive_store(current_platform());
    EXPECT_EQ(serialize_drive_store(loaded),
              R"({"client_id":"id","client_secret":"secret","refresh_token":"1//r",)"
              R"("access_token":"ya29","expires_at":-5,"folder_id":"folder"})");
}

TEST_F(DriveStoreFile, AnotherUsersFileReadsAsNotLinkedAndStays) {
    link();
    // The file was sealed through keyring_; swapping in another keyring's protector makes it
    // unreadable, as it would be for a different user.
    FakeKeyring other_user;
    {
        std::lock_guard lock(desktop_->desktop().mutex);
        desktop_->desktop().protector = other_user.protector();
    }
    EXPECT_FALSE(load_drive_store(current_platform()).linked());
    // A file that cannot be opened is left alone, since its own keyring may still unseal it later.
    EXPECT_TRUE(std::filesystem::exists(drive_store_path()));
}

// There is no fallback to an unsealed file: when the keyring is missing, the save fails as a
// whole.
TEST_F(DriveStoreFile, WithoutAKeyringNothingIsWritten) {
    keyring_.set_available(false);
    auto saved = save_drive_store(current_platform(), {"id", "secret", "1//r", "", 0, "", true});
    ASSERT_FALSE(saved);
    // The keyring is named, with its own cause; never another system's account.
    EXPECT_EQ(saved.error(), "无法用桌面钥匙环（Secret Service）加密凭据：no Secret Service");
    EXPECT_FALSE(std::filesystem::exists(drive_store_path()));
}

// Lists a folder as a set so that two moments can be compared. For /proc/self/fd the listing's own
// descriptor is included; it takes the lowest free number, so both listings match only if nothing
// was leaked in between.
std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// A write cut short by the file-size limit leaves neither a temporary file nor a descriptor.
TEST_F(DriveStoreFile, AFailedWriteLeavesNoTemporaryFileOrDescriptor) {
    const DriveStore store{"id", "secret", "1//r", "ya29", 0, "folder", true};
    // Puts a good file in place first, so that the end of the test can show that the failed save
    // did not damage it.
    ASSERT_TRUE(save_drive_store(current_platform(), store));
    const std::filesystem::path folder = drive_store_path().parent_path();
    const std::set<std::string> files_before = names_in(folder);
    const std::set<std::string> descriptors_before = names_in("/proc/self/fd");

    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    // Only the soft limit drops to 16 bytes, less than the record needs. The hard limit stays,
    // because an unprivileged process could not raise it again.
    const rlimit small{16, limit.rlim_max};
    // SIGXFSZ would end the process by default; when it is ignored, the write fails with EFBIG,
    // the "File too large" expected below.
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto saved = save_drive_store(current_platform(), store);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The limit and the handler apply to the whole process, so both are restored before the first
    // ASSERT that could leave the test early.
    std::signal(SIGXFSZ, previous_handler);

    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "写入凭据失败：File too large");
    EXPECT_EQ(names_in(folder), files_before);
    EXPECT_EQ(names_in("/proc/self/fd"), descriptors_before);
    EXPECT_EQ(load_drive_store(current_platform()).refresh_token, "1//r");
}

// The token form carries the client secret and a code or refresh token: gone from memory once
// sent, whether Google answered or could not be reached.
TEST_F(DriveStoreFile, TokenRequestsWipeTheirBodyWhateverTheOutcome) {
    // One address answers; the other is a loopback port where no listener is expected, which gives
    // the unreachable case.
    for (const std::string& url : {google_endpoints().token, std::string("http://127.0.0.1:1/")}) {
        auto client = http_client_with_system_proxy(kDriveClient.total_timeout_secs, "test");
        ASSERT_TRUE(client) << client.error();
        HttpRequest request{.method = "POST", .url = url, .body = "client_secret=s&code=c"};
        const std::size_t size = request.body.size();
        (void)send_wiping_body(*client->client, request);
        // Same length but all NUL bytes: the body is overwritten, not merely cleared, which could
        // leave the secret in the buffer.
        EXPECT_EQ(request.body, std::string(size, '\0')) << url;
    }
}

TEST_F(DriveStoreFile, ARefreshDoesNotBringBackAnUnlinkedDrive) {
    DriveStore store = link();
    // Without an access token the call below has to refresh, and a refresh normally saves its
    // result. Here the caller still gets the token, but the deleted file must not reappear.
    store.access_token.clear();
    delete_drive_store();
    auto token = drive_access_token(current_platform(), store);
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(*token, "ya29.fresh");
    EXPECT_FALSE(std::filesystem::exists(drive_store_path()));
}

TEST_F(DriveStoreFile, AccessTokenIsReusedUntilItExpires) {
    DriveStore store = link();
    ASSERT_TRUE(drive_access_token(current_platform(), store));
    EXPECT_EQ(google_.count("token"), 0u);

    // Expiring this very second counts as expired; the answer's lifetime sets the next expiry.
    store.expires_at = unix_seconds_now();
    google_.set_access_token("ya29.second");
    ASSERT_EQ(drive_access_token(current_platform(), store).value_or(""), "ya29.second");
    EXPECT_EQ(google_.count("token"), 1u);
    // The refresh read the clock earlier than this line does, so the bound needs slack: 3599 - 60
    // - 2 puts the expiry at least 3537 s ahead.
    EXPECT_GE(store.expires_at, unix_seconds_now() + 3599 - 60 - 2);
    // Index 0 is the refresh, because the reuse above sent no token request.
    EXPECT_EQ(google_.requests()[0].params.at("grant_type"), "refresh_token");
    EXPECT_EQ(load_drive_store(current_platform()).access_token, "ya29.second");
}

TEST_F(DriveStoreFile, RefreshFailuresGiveTheirTexts) {
    struct Case {
        GoogleFault fault;
        std::string text;
    };
    const Case cases[] = {
        {{400, R"({"error":"invalid_grant","error_description":"Token has been revoked."})"},
         "刷新令牌失败（400 Bad Request）：Token has been revoked."},
        {{200, "not json", "text/plain"}, "解析令牌响应失败："},
        {{200, R"({"access_token":""})"}, "刷新令牌失败：没有拿到 access_token"},
    };
    for (const Case& test : cases) {
        DriveStore store = link();
        // link() stores a valid token, which would be reused without reaching the faulty route.
        store.access_token.clear();
        google_.fail("token", test.fault);
        auto token = drive_access_token(current_platform(), store);
        ASSERT_FALSE(token);
        // Only the start is compared, as the parse failure goes on with further detail.
        EXPECT_TRUE(token.error().starts_with(test.text)) << token.error();
    }
    DriveStore unlinked;
    EXPECT_EQ(drive_access_token(current_platform(), unlinked).error(), "还没绑定 Google Drive");
}

}  // namespace
}  // namespace tekamo::testing
