#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace tekamo {
namespace {

const std::optional<std::string> kNone;

TEST(ParseProxyServer, FollowsTheFormAndSchemeRules) {
    struct Case {
        const char* text;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {"", kNone},
        {"   ", kNone},
        {"127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"  proxy.example:3128 ", "http://proxy.example:3128"},
        {"http://p.example:1", "http://p.example:1"},
        {"HTTPS://P.example:1", "HTTPS://P.example:1"},
        {"socks5://127.0.0.1:1080", kNone},
        {"SOCKS4A://h:1", kNone},
        {"ftp://h:21", kNone},
        {"h:1/x://y", kNone},
        // Per-protocol form: https= wins over http= whatever the order; socks= and ftp= never.
        {"http=h1:80;https=h2:443;ftp=h3:21", "http://h2:443"},
        {"HTTP= h1:80 ; ftp=h3:21", "http://h1:80"},
        {"socks=h:1080", kNone},
        {"ftp=h:21;socks=h:1080", kNone},
        {"https=socks5://h:1", kNone},
        {"https=https://h:1", "https://h:1"},
        // "https=" alone does not make the form; the whole text is then a host.
        {"https=", "http://https="},
        // Several plain addresses stay one candidate; the client factory refuses it later.
        {"a:1;b:2", "http://a:1;b:2"},
        {"prøxy:1", "http://prøxy:1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_proxy_server(c.text), c.url) << c.text;
    }
}

TEST(IsBypassAll, IsTrueOnlyForAStarEntry) {
    EXPECT_FALSE(is_bypass_all(kNone));
    EXPECT_FALSE(is_bypass_all(std::string("*.example,a*b")));
    EXPECT_TRUE(is_bypass_all(std::string("localhost, * ")));
    EXPECT_TRUE(is_bypass_all(std::string("<local>;*")));
}

TEST(BuildProxyBypass, ConvertsDesktopEntriesAndDropsDuplicates) {
    const std::string desktop = "*.corp.example;10.*;<local>;intranet;192.168.1.*;300.*;a*b";
    EXPECT_EQ(build_proxy_bypass(desktop, std::string("INTRANET,svc.example")),
              "localhost,127.0.0.1,::1,.corp.example,10.0.0.0/8,intranet,192.168.1.0/24,"
              "svc.example");
}

TEST(AppendBypassEntries, ConvertsEachEntryKind) {
    struct Case {
        const char* entry;
        const char* converted;  // "" when skipped
    };
    const Case cases[] = {
        {"*.a.example", ".a.example"},
        {"*.a*.example", ""},
        {"10.*", "10.0.0.0/8"},
        {"+10.020.*", "10.20.0.0/16"},
        {"1.2.3.*", "1.2.3.0/24"},
        {"1.2.3.4.*", ""},
        {"256.*", ""},
        {"-1.*", ""},
        {".*", ""},
        {"a.*", ""},
        {"<LOCAL>", ""},
        {"a*b", ""},
        {"*", ""},
        {"10.0.0.0/8", "10.0.0.0/8"},
        {"[::1]", "[::1]"},
        {" host.example ", "host.example"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> list;
        append_bypass_entries(list, c.entry);
        const std::vector<std::string> expected =
            *c.converted ? std::vector<std::string>{c.converted} : std::vector<std::string>{};
        EXPECT_EQ(list, expected) << c.entry;
    }
}

TEST(RedactProxyUrl, HidesCredentialsAndDropsQueryAndFragment) {
    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        {"http://user:secret@proxy.example:8080/path?token=1#frag",
         "http://***@proxy.example:8080/path"},
        {"127.0.0.1:8080", "127.0.0.1:8080"},
        {" http://a@b@host:1 ", "http://***@host:1"},
        {"user:pw@host:1/p@q", "***@host:1/p@q"},
        {"http://host#x?y", "http://host"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(redact_proxy_url(c.url), c.shown) << c.url;
    }
}

// The detection on a fake environment and fake desktop settings.
struct Sources {
    std::map<std::string, std::string> environment;
    DesktopProxySettings desktop;
    int desktop_reads = 0;

    std::optional<SystemProxy> detect() {
        return detect_proxy_from(
            [this](const char* name) -> std::optional<std::string> {
                const auto found = environment.find(name);
                if (found == environment.end()) {
                    return std::nullopt;
                }
                return found->second;
            },
            [this] {
                ++desktop_reads;
                return desktop;
            });
    }
};

const DesktopProxySettings kDesktopOn{true, "https=desk.example:3128", ""};
constexpr const char* kLoopback = "localhost,127.0.0.1,::1";

TEST(DetectProxy, NoProxyStarWinsOverEverything) {
    Sources sources{{{"NO_PROXY", "localhost,*"}, {"HTTPS_PROXY", "http://p:1"}}, kDesktopOn};
    EXPECT_EQ(sources.detect(), std::nullopt);
    EXPECT_EQ(sources.desktop_reads, 0);

    Sources blank_upper{{{"NO_PROXY", "  "}, {"no_proxy", "*"}, {"HTTPS_PROXY", "p:1"}}, {}};
    EXPECT_EQ(blank_upper.detect(), std::nullopt);
}

TEST(DetectProxy, TakesTheFirstUsableVariableInOrder) {
    struct Case {
        std::map<std::string, std::string> environment;
        const char* url;
    };
    const Case cases[] = {
        {{{"HTTPS_PROXY", "socks5://h:1"}, {"HTTP_PROXY", "127.0.0.1:8080"}},
         "http://127.0.0.1:8080"},
        {{{"HTTPS_PROXY", "h:1"}, {"https_proxy", "http://second:2"}}, "http://h:1"},
        {{{"HTTPS_PROXY", "ftp://h:21"}, {"https_proxy", "http://second:2"}}, "http://second:2"},
        {{{"https_proxy", "\xff:1"}, {"HTTP_PROXY", "http://valid:1"}}, "http://valid:1"},
        {{{"HTTP_PROXY", ""}, {"http_proxy", "last:9"}}, "http://last:9"},
    };
    for (const Case& c : cases) {
        Sources sources{c.environment, kDesktopOn};
        const std::optional<SystemProxy> proxy = sources.detect();
        ASSERT_TRUE(proxy.has_value()) << c.url;
        EXPECT_EQ(proxy->url, c.url);
        EXPECT_EQ(proxy->bypass, kLoopback);
        EXPECT_EQ(sources.desktop_reads, 0) << c.url;
    }
}

TEST(DetectProxy, EnvironmentNoProxyJoinsTheBypassOfAnEnvironmentProxy) {
    Sources sources{{{"NO_PROXY", "\xfe"}, {"no_proxy", "*.svc.example"}, {"HTTP_PROXY", "p:1"}},
                    {}};
    EXPECT_EQ(sources.detect(),
              (SystemProxy{"http://p:1", std::string(kLoopback) + ",.svc.example"}));
}

TEST(DetectProxy, FallsBackToTheDesktopSettings) {
    struct Case {
        DesktopProxySettings desktop;
        std::optional<SystemProxy> expected;
    };
    const Case cases[] = {
        {{true, "http=h1:80;https=h2:443;ftp=h3:21", ""}, SystemProxy{"http://h2:443", kLoopback}},
        {{true, "socks=h:1080", ""}, std::nullopt},
        {{true, "h:8080", "  "}, SystemProxy{"http://h:8080", kLoopback}},
        {{false, "h:8080", ""}, std::nullopt},
        {{true, "", ""}, std::nullopt},
        {{true, "h:8080", "<local>;*"}, std::nullopt},
    };
    for (const Case& c : cases) {
        Sources sources{{}, c.desktop};
        EXPECT_EQ(sources.detect(), c.expected) << c.desktop.server << " / " << c.desktop.bypass;
    }
}

TEST(DetectProxy, MergesDesktopBypassWithEnvironmentNoProxy) {
    Sources sources{{{"NO_PROXY", "INTRANET,svc.example"}},
                    {true, "h:1", "*.corp.example;10.*;<local>;intranet;192.168.1.*;300.*;a*b"}};
    EXPECT_EQ(sources.detect(),
              (SystemProxy{"http://h:1",
                           "localhost,127.0.0.1,::1,.corp.example,10.0.0.0/8,intranet,"
                           "192.168.1.0/24,svc.example"}));
}

}  // namespace
}  // namespace tekamo
