/*
 * Plays the browser's part in a Google Drive sign-in and checks what the program makes of it. A
 * test calls begin, which yields the loopback port, then consent_query, which reads the consent
 * URL just opened, and then send_redirect, which delivers the redirect to that port. The outcome
 * arrives as a drive-linked or drive-failed event, after which the stored file and the requests
 * seen by the fake Google are checked. The state and the PKCE challenge differ from one sign-in to
 * the next, so they must be read from the URL after begin and before the redirect is sent.
 */
#include "backup/drive_sign_in.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>

#include "common/unique_fd.h"
#include "tests/backup/drive_fixture.h"

namespace tekamo::testing {
namespace {

// The browser: reads the consent URL the program opened and sends the redirect it is told to.
class DriveSignIn : public DriveTest {
  protected:
    std::map<std::string, std::string> consent_query() {
        std::string url;
        {
            // The desktop's record is shared with the program, so the URL is copied under its
            // mutex and parsed after the lock is released.
            std::lock_guard lock(desktop_->desktop().mutex);
            // A sign-in must have opened a URL by now. The last entry is taken because one test
            // may run several sign-ins, and an older URL would carry a stale state.
            url = desktop_->desktop().opened.back();
        }
        EXPECT_TRUE(url.starts_with(google_.endpoints().authorization + "?")) << url;
        std::map<std::string, std::string> query;
        std::string_view rest = std::string_view(url).substr(url.find('?') + 1);
        while (!rest.empty()) {
            const std::string_view piece = rest.substr(0, rest.find('&'));
            // For a piece without '=', find gives npos and npos + 1 wraps to 0, so the whole piece
            // becomes both key and value. A repeated key keeps its last value.
            const auto equals = piece.find('=');
            query[std::string(piece.substr(0, equals))] =
                decode_query_value(piece.substr(equals + 1));
            // The extra 1 skips the '&', and min covers the last piece, which has none: "a=1&b=2"
            // drops 4 characters, then 3 rather than 4.
            rest.remove_prefix(std::min(rest.size(), piece.size() + 1));
        }
        return query;
    }

    // Sends `request` to the loopback listener; answers the whole reply.
    static std::string send_redirect(std::uint16_t port, const std::string& request) {
        UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        // A refused connection becomes a plain text, so a test can compare against it to prove
        // that the listener has closed.
        if (::connect(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
            0) {
            return "no listener";
        }
        ::send(socket_fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
        std::string reply;
        char buffer[4096];
        // Reads until the listener closes the connection (0) or an error occurs (-1), so this
        // blocks for as long as the other side keeps it open.
        for (ssize_t got; (got = ::recv(socket_fd.get(), buffer, sizeof(buffer), 0)) > 0;) {
            reply.append(buffer, static_cast<std::size_t>(got));
        }
        return reply;
    }

    // Starts a sign-in and returns its port, or 0 after recording a failure. The spaces around the
    // client id are deliberate: the first test expects "own.apps" without them in both the URL and
    // the store.
    std::uint16_t begin(SignInTimings timings = {}) {
        auto port = begin_drive_sign_in(current_platform(), "  own.apps  ", "own-secret", timings);
        EXPECT_TRUE(port) << port.error();
        return port.value_or(0);
    }
};

TEST_F(DriveSignIn, LinksTheDriveWithPkceAndPreparesTheFolder) {
    const std::uint16_t port = begin();
    auto query = consent_query();
    EXPECT_EQ(query["client_id"], "own.apps");
    EXPECT_EQ(query["redirect_uri"], "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(query["scope"], "https://www.googleapis.com/auth/drive.file");
    EXPECT_EQ(query["code_challenge_method"], "S256");
    // S256 is a SHA-256 digest in unpadded base64url: 32 bytes are 256 bits, which at 6 bits a
    // character take 43 characters.
    EXPECT_EQ(query["code_challenge"].size(), 43u);
    EXPECT_EQ(query["state"].size(), 22u);
    // Must come before the redirect, which sets off the token exchange where the fake checks the
    // verifier against this challenge.
    google_.expect_challenge(query["code_challenge"]);

    const std::string reply = send_redirect(
        port, "GET /?state=" + query["state"] + "&code=" + FakeGoogle::kCode + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply, oauth_reply(true));
    // The reply page is no proof of a finished link, so the store is read only after this event.
    ASSERT_TRUE(wait_for_event("drive-linked"));

    const DriveStore stored = load_drive_store(current_platform());
    EXPECT_EQ(stored.client_id, "own.apps");
    EXPECT_EQ(stored.client_secret, "own-secret");
    EXPECT_EQ(stored.refresh_token, FakeGoogle::kRefreshToken);
    EXPECT_FALSE(stored.folder_id.empty());
    // The code exchange has to be the first request: the folder can be prepared only with the
    // access token it returns.
    const GoogleRequest exchange = google_.requests().front();
    EXPECT_EQ(exchange.params.at("grant_type"), "authorization_code");
    EXPECT_EQ(exchange.params.at("redirect_uri"), query["redirect_uri"]);
    EXPECT_EQ(exchange.params.at("code_verifier").size(), 64u);
}

TEST_F(DriveSignIn, ABadRedirectEndsWithItsTextAndStoresNothing) {
    struct Case {
        std::string query;  // "STATE" stands for the right state
        // The page is checked apart from the outcome: the row with a wrong state and a code
        // expects the success page and still a drive-failed event.
        bool success_page;
        std::string text;
    };
    // The empty query ends with the state text, not the missing-code text, so the state is checked
    // before the code.
    const Case cases[] = {
        {"state=STATE&error=access_denied", false, "授权被拒绝：access_denied"},
        {"state=wrong&code=4/fake-code", true, "回调校验失败（state 不匹配），已中止"},
        {"state=STATE", false, "回调里没有拿到授权码"},
        {"", false, "回调校验失败（state 不匹配），已中止"},
    };
    for (const Case& test : cases) {
        const std::uint16_t port = begin();
        auto query = consent_query();
        google_.expect_challenge(query["code_challenge"]);
        std::string target = test.query;
        // Rows without the placeholder go out unchanged; 5 is the length of "STATE".
        if (const auto at = target.find("STATE"); at != std::string::npos) {
            target.replace(at, 5, query["state"]);
        }
        EXPECT_EQ(send_redirect(port, "GET /?" + target + " HTTP/1.1\r\n\r\n"),
                  oauth_reply(test.success_page));
        auto failed = wait_for_event("drive-failed");
        ASSERT_TRUE(failed);
        EXPECT_EQ(*failed, test.text);
        // Once the failure is reported the port no longer accepts connections, so a second
        // redirect cannot revive the sign-in.
        EXPECT_EQ(send_redirect(port, "GET / HTTP/1.1\r\n\r\n"), "no listener");
    }
    EXPECT_FALSE(std::filesystem::exists(drive_store_path()));
    // Each of these redirects is turned down before any code is exchanged.
    EXPECT_EQ(google_.count("token"), 0u);
}

// The first duration bounds the wait for a connection, the second the wait for the request on an
// accepted one.
TEST_F(DriveSignIn, WaitsAreBounded) {
    // Nobody comes.
    begin({std::chrono::milliseconds(50), std::chrono::milliseconds(50)});
    EXPECT_EQ(wait_for_event("drive-failed"), "等待授权超时。请重新点「开始授权」");

    // A connection that never sends its request line.
    const std::uint16_t port = begin({std::chrono::seconds(30), std::chrono::milliseconds(100)});
    // Connects but sends no bytes; after 100 ms the silent request is handled like one without a
    // state.
    EXPECT_EQ(send_redirect(port, ""), oauth_reply(false));
    EXPECT_EQ(wait_for_event("drive-failed"), "回调校验失败（state 不匹配），已中止");
}

TEST_F(DriveSignIn, ATokenAnswerWithoutRefreshTokenKeepsTheEarlierLink) {
    link("earlier-folder");
    google_.set_token_answer({{"access_token", "ya29.fresh"}});
    const std::uint16_t port = begin();
    auto query = consent_query();
    google_.expect_challenge(query["code_challenge"]);
    send_redirect(port, "GET /?code=4/fake-code&state=" + query["state"] + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(
        wait_for_event("drive-failed"),
        "Google 没有返回 refresh_token。请到 Google 账号的「第三方应用」里移除本应用授权后重试");
    // The failed sign-in must not overwrite the link saved at the start.
    EXPECT_EQ(load_drive_store(current_platform()).folder_id, "earlier-folder");
}

TEST_F(DriveSignIn, GoogleRefusesAVerifierThatDoesNotMatchTheChallenge) {
    const std::uint16_t port = begin();
    auto query = consent_query();
    google_.expect_challenge(pkce_challenge("a verifier of another sign-in"));
    send_redirect(port, "GET /?code=4/fake-code&state=" + query["state"] + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(wait_for_event("drive-failed"),
              "换取令牌失败（400 Bad Request）：Invalid code verifier.");
    EXPECT_FALSE(std::filesystem::exists(drive_store_path()));
}

TEST_F(DriveSignIn, AFolderFailureStillStoresTheLink) {
    // The search comes after the token exchange, so the tokens are already worth keeping. The
    // folder id stays empty, and a later upload looks the folder up itself.
    google_.fail("search", {500, R"({"error":{"message":"Backend Error"}})"});
    const std::uint16_t port = begin();
    auto query = consent_query();
    google_.expect_challenge(query["code_challenge"]);
    send_redirect(port, "GET /?code=4/fake-code&state=" + query["state"] + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(
        wait_for_event("drive-failed"),
        "已授权，但准备文件夹失败：查询备份文件夹失败（500 Internal Server Error）：Backend Error");
    const DriveStore stored = load_drive_store(current_platform());
    EXPECT_TRUE(stored.linked());
    EXPECT_EQ(stored.folder_id, "");
}

TEST_F(DriveSignIn, WithoutAnyClientTheOneClickLinkAsksForOne) {
    ::unsetenv("PARVILO_GOOGLE_CLIENT_ID");
    ::unsetenv("PARVILO_GOOGLE_CLIENT_SECRET");
    // A blank id counts as none. The failure comes back through the return value, as no sign-in
    // was started that could emit an event.
    auto port = begin_drive_sign_in(current_platform(), " ", "");
    ASSERT_FALSE(port);
    EXPECT_NE(port.error().find("PARVILO_GOOGLE_CLIENT_ID"), std::string::npos);
}

TEST(DriveSignInText, EncodesAndDecodesAsGoogleExpects) {
    EXPECT_EQ(percent_encode("a b/c"), "a%20b%2Fc");
    EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
    EXPECT_EQ(percent_encode("墨"), "%E5%A2%A8");
    // '+' is a space while %2B is a real plus, and a malformed escape such as %zz stays as
    // written.
    EXPECT_EQ(decode_query_value("a+b%2Bc%zz"), "a b+c%zz");
    EXPECT_EQ(decode_query_value("%ff"), "\xEF\xBF\xBD");
    // The last of two equal keys wins, and "x" without a value does no harm.
    const OAuthCallback twice = parse_oauth_callback("GET /?state=a&state=b&x HTTP/1.1\r\nHost");
    EXPECT_EQ(twice.state, "b");
    EXPECT_FALSE(twice.code);
    // RFC 7636's example pair.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    EXPECT_EQ(oauth_reply(true).substr(oauth_reply(true).find("\r\n\r\n") + 4).size(), 210u);
    EXPECT_EQ(oauth_reply(false).substr(oauth_reply(false).find("\r\n\r\n") + 4).size(), 198u);
}

}  // namespace
}  // namespace tekamo::testing
