// The direct fallback behind a system proxy that refuses connections, with the real clients. The
// fallback connects directly to a host that is not local, so the test runs in a network
// namespace of its own: loopback only, plus 10.200.0.1/32 on it for the service. Nothing can
// leave the machine from there.
#include <fcntl.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "ai/chat.h"
#include "tests/ai/fake_ai_server.h"
#include "tests/store/temp_dir.h"

extern char** environ;

namespace tekamo {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInNamespaceVariable = "TEKAMO_TEST_OWN_NETNS";
constexpr const char* kServiceAddress = "10.200.0.1";

// Runs `argv` with `extra_environment` added; its output goes to `output`. The exit status, or
// -1 when it could not be started.
int run(const std::vector<std::string>& argv, const std::string& extra_environment,
        const std::filesystem::path& output) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> env{const_cast<char*>(extra_environment.c_str())};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        env.push_back(*entry);
    }
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ProxyFallback, RunsInANetworkNamespaceOfItsOwn) {
    testing::TempDir dir;
    const std::filesystem::path output = dir / "output";
    if (run({"unshare", "-rn", "--", "true"}, "", output) != 0) {
        GTEST_SKIP() << "no network namespace of our own here (unshare -rn is not permitted): "
                     << file_text(output);
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const int status = run({"unshare", "-rn", "--", self, "--gtest_also_run_disabled_tests",
                            "--gtest_filter=ProxyFallbackInNamespace.*"},
                           std::string(kInNamespaceVariable) + "=1", output);
    const std::string report = file_text(output);
    EXPECT_EQ(status, 0) << report;
    EXPECT_NE(report.find("[  PASSED  ] 2 tests."), std::string::npos) << report;
}

// Loopback up, and the service's address on it as a host of its own.
void set_up_namespace_network() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    ifreq loopback{};
    std::strcpy(loopback.ifr_name, "lo");
    ASSERT_EQ(ioctl(fd, SIOCGIFFLAGS, &loopback), 0) << std::strerror(errno);
    loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
    ASSERT_EQ(ioctl(fd, SIOCSIFFLAGS, &loopback), 0) << std::strerror(errno);
    ifreq alias{};
    std::strcpy(alias.ifr_name, "lo:1");
    auto* address = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
    address->sin_family = AF_INET;
    inet_pton(AF_INET, kServiceAddress, &address->sin_addr);
    ASSERT_EQ(ioctl(fd, SIOCSIFADDR, &alias), 0) << std::strerror(errno);
    inet_pton(AF_INET, "255.255.255.255", &address->sin_addr);
    ASSERT_EQ(ioctl(fd, SIOCSIFNETMASK, &alias), 0) << std::strerror(errno);
    close(fd);
}

// Inside the namespace only; run by the test above.
class ProxyFallbackInNamespace : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv(kInNamespaceVariable) == nullptr) {
            GTEST_SKIP() << "runs only inside its own network namespace";
        }
        ASSERT_NO_FATAL_FAILURE(set_up_namespace_network());
        server_ = std::make_unique<testing::FakeAiServer>("0.0.0.0");
        server_->script("/v1/chat/completions", "sk-netns-key-0001",
                        {testing::fake_answer("直连回答")});
        const std::string proxy = "http://user:secret@127.0.0.1:" + std::to_string(proxy_.port());
        environment_ = std::make_unique<testing::ScopedEnvironment>(
            std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
                {"HTTPS_PROXY", proxy},
                {"HTTP_PROXY", proxy},
                {"NO_PROXY", std::nullopt},
                {"no_proxy", std::nullopt}});
    }

    // The real transport, recording which client sent, the pauses and the log.
    ChatTransport transport() {
        ChatTransport t = default_chat_transport();
        t.send = [this](HttpClient& client, const HttpRequest& request) {
            const auto direct = direct_ai_client();
            sends_.push_back(direct && direct->get() == &client ? "direct" : "proxy");
            return send_http_request(client, request);
        };
        t.pause = [this](std::chrono::milliseconds delay) { pauses_.push_back(delay); };
        t.log = [this](std::string_view line) { log_.emplace_back(line); };
        return t;
    }

    ChatCall call_to(const std::string& url) {
        ChatCall call;
        call.url = url;
        call.key = "sk-netns-key-0001";
        call.model = "m";
        call.messages = {{{"role", "user"}, {"content", "hi"}}};
        return call;
    }

    std::string proxy_display() const {
        return "http://***@127.0.0.1:" + std::to_string(proxy_.port());
    }

    testing::SilentPort proxy_{false};
    std::unique_ptr<testing::FakeAiServer> server_;
    std::unique_ptr<testing::ScopedEnvironment> environment_;
    std::vector<std::string> sends_;
    std::vector<std::chrono::milliseconds> pauses_;
    std::vector<std::string> log_;
};

TEST_F(ProxyFallbackInNamespace, DISABLED_TheDirectConnectionAnswers) {
    const std::string url = "http://" + std::string(kServiceAddress) + ":" +
                            std::to_string(server_->port()) + "/v1/chat/completions";
    const ChatResult result = chat_completion(call_to(url), transport());
    ASSERT_TRUE(result.has_value()) << result.error().error.message_key;
    EXPECT_EQ(*result, "直连回答");
    EXPECT_EQ(sends_, (std::vector<std::string>{"proxy", "proxy", "direct"}));
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{400ms});
    EXPECT_EQ(log_, std::vector<std::string>{"[Parvilo Net] 经代理 (" + proxy_display() +
                                             ") 连接 10.200.0.1 失败，自动尝试直连兜底"});
    ASSERT_EQ(server_->requests().size(), 1u);
    EXPECT_EQ(server_->requests()[0].authorization, "Bearer sk-netns-key-0001");
}

TEST_F(ProxyFallbackInNamespace, DISABLED_AFailingDirectConnectionIsNamed) {
    const ChatResult result =
        chat_completion(call_to("http://10.255.255.1/v1/chat/completions"), transport());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, 0);
    EXPECT_TRUE(result.error().error.message_key.starts_with(
        "无法通过系统代理（" + proxy_display() +
        "）连接 AI 服务（10.255.255.1），且已尝试绕过代理直连仍无法访问。请确认代理软件运行正常，"
        "或关闭无效的系统代理设置（底层详情: "))
        << result.error().error.message_key;
    EXPECT_EQ(result.error().error.message_key.find("secret"), std::string::npos);
    EXPECT_EQ(sends_, (std::vector<std::string>{"proxy", "proxy", "direct"}));
    EXPECT_EQ(log_.size(), 1u);
}

}  // namespace
}  // namespace tekamo
