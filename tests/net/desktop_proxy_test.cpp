#include "net/desktop_proxy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

extern char** environ;

namespace tekamo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildMarker = "TEKAMO_DESKTOP_PROXY_CHILD";
constexpr const char* kResultPrefix = "desktop-proxy-result|";

TEST(DesktopProxyServerText, BuildsThePerProtocolForm) {
    struct Case {
        ProxyEndpoint https;
        ProxyEndpoint http;
        const char* text;
    };
    const Case cases[] = {
        {{"s.example", 3128}, {"p.example", 8080}, "https=s.example:3128;http=p.example:8080"},
        {{"", 3128}, {"p.example", 8080}, "http=p.example:8080"},
        {{"s.example", 0}, {"", 0}, ""},
        {{"s.example", 70000}, {"p.example", 1}, "http=p.example:1"},
        {{"fd00::1", 3128}, {"[fd00::2]", 80}, "https=[fd00::1]:3128;http=[fd00::2]:80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(desktop_proxy_server_text(c.https, c.http), c.text);
    }
}

// Runs in a child process only: GIO picks its settings backend once per process, so the
// keyfile backend must be chosen in the environment before anything reads a setting.
TEST(DesktopProxyChild, PrintsWhatItReads) {
    if (std::getenv(kChildMarker) == nullptr) {
        GTEST_SKIP() << "runs as a child of DesktopProxySettings tests";
    }
    const DesktopProxySettings settings = read_desktop_proxy_settings();
    const std::optional<SystemProxy> proxy = detect_system_proxy();
    std::cout << kResultPrefix << settings.enabled << "|" << settings.server << "|"
              << settings.bypass << "|" << (proxy ? proxy->url + " " + proxy->bypass : "direct")
              << std::endl;
}

bool is_replaced_variable(std::string_view entry) {
    for (std::string_view name :
         {"GSETTINGS_", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_DATA_DIRS=", "GTEST_",
          "NO_PROXY=", "no_proxy=", "HTTPS_PROXY=", "https_proxy=", "HTTP_PROXY=", "http_proxy="}) {
        if (entry.starts_with(name)) {
            return true;
        }
    }
    return false;
}

// The child's result line, run with the keyfile backend on `config_home`.
std::string read_in_child(const fs::path& config_home, const std::vector<std::string>& extra) {
    std::vector<std::string> environment = {"GSETTINGS_BACKEND=keyfile",
                                            "XDG_CONFIG_HOME=" + config_home.string(),
                                            std::string(kChildMarker) + "=1"};
    environment.insert(environment.end(), extra.begin(), extra.end());
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!is_replaced_variable(*entry)) {
            environment.emplace_back(*entry);
        }
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    const fs::path output = config_home / "child-output";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=DesktopProxyChild.PrintsWhatItReads";
    char* argv[] = {program.data(), filter.data(), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return "spawn failed";
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child failed";
    }
    std::ifstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(kResultPrefix)) {
            return line.substr(std::string_view(kResultPrefix).size());
        }
    }
    return "no result line";
}

class DesktopProxySettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() /
                ("tekamo-desktop-proxy-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(home_ / "glib-2.0" / "settings");
    }
    void TearDown() override { fs::remove_all(home_); }

    std::string read_with_keyfile(const std::string& keyfile,
                                  const std::vector<std::string>& extra = {}) {
        std::ofstream(home_ / "glib-2.0" / "settings" / "keyfile") << keyfile;
        return read_in_child(home_, extra);
    }

    fs::path home_;
};

TEST_F(DesktopProxySettingsTest, ManualModeGivesServerTextAndBypass) {
    EXPECT_EQ(read_with_keyfile("[system/proxy]\n"
                                "mode='manual'\n"
                                "ignore-hosts=['localhost', '*.corp.example', '10.*']\n"
                                "[system/proxy/https]\n"
                                "host='secure.example'\n"
                                "port=3128\n"
                                "[system/proxy/http]\n"
                                "host='plain.example'\n"
                                "port=8080\n"),
              "1|https=secure.example:3128;http=plain.example:8080|localhost;*.corp.example;10.*|"
              "http://secure.example:3128 localhost,127.0.0.1,::1,.corp.example,10.0.0.0/8");
}

TEST_F(DesktopProxySettingsTest, HttpOnlyWithDefaultIgnoreHosts) {
    EXPECT_EQ(read_with_keyfile("[system/proxy]\n"
                                "mode='manual'\n"
                                "[system/proxy/http]\n"
                                "host='plain.example'\n"
                                "port=8080\n"),
              "1|http=plain.example:8080|localhost;127.0.0.0/8;::1|"
              "http://plain.example:8080 localhost,127.0.0.1,::1,127.0.0.0/8");
}

TEST_F(DesktopProxySettingsTest, OtherModesAreDirect) {
    for (const char* mode : {"none", "auto"}) {
        EXPECT_EQ(read_with_keyfile(std::string("[system/proxy]\nmode='") + mode +
                                    "'\n[system/proxy/http]\nhost='p.example'\nport=1\n"),
                  "0|||direct")
            << mode;
    }
}

TEST_F(DesktopProxySettingsTest, MissingSchemaIsDirectNotAnAbort) {
    const fs::path no_schemas = home_ / "no-schemas";
    fs::create_directories(no_schemas);
    EXPECT_EQ(read_with_keyfile(
                  "[system/proxy]\nmode='manual'\n",
                  {"XDG_DATA_DIRS=" + no_schemas.string(), "XDG_DATA_HOME=" + no_schemas.string()}),
              "0|||direct");
}

}  // namespace
}  // namespace tekamo
