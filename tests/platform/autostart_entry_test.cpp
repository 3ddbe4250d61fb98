#include "platform/autostart_entry.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/store/temp_dir.h"
#include "tests/support/ordinary_user.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;

constexpr AutostartIdentity kIdentity{"com.tekamo.desktop", "Parvilo",
                                      "Parvilo - notes",    "塔卡墨",
                                      "塔卡墨 - 摩卡簿",    "com.tekamo.desktop"};

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The program a desktop session would start from the entry: the key file's string value, the
// Exec rules' quoting as GLib reads them, then the field codes ("%%" is the only one here).
std::vector<std::string> exec_as_a_session_reads_it(const fs::path& entry) {
    GKeyFile* file = g_key_file_new();
    std::vector<std::string> argv;
    if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
        gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
        gchar** parsed = nullptr;
        if (exec != nullptr && g_shell_parse_argv(exec, nullptr, &parsed, nullptr)) {
            for (gchar** arg = parsed; *arg != nullptr; ++arg) {
                std::string expanded = *arg;
                for (auto at = expanded.find("%%"); at != std::string::npos;
                     at = expanded.find("%%", at + 1)) {
                    expanded.erase(at, 1);
                }
                argv.push_back(expanded);
            }
            g_strfreev(parsed);
        }
        g_free(exec);
    }
    g_key_file_free(file);
    return argv;
}

TEST(AutostartEntry, PathFollowsTheConfigFolderRules) {
    EXPECT_EQ(autostart_entry_path("/cfg", "/home/u", "a.desktop"), "/cfg/autostart/a.desktop");
    EXPECT_EQ(autostart_entry_path("relative", "/home/u", "a.desktop"),
              "/home/u/.config/autostart/a.desktop");
    EXPECT_EQ(autostart_entry_path(nullptr, "/home/u", "a.desktop"),
              "/home/u/.config/autostart/a.desktop");
    EXPECT_EQ(autostart_entry_path("", "", "a.desktop"), fs::path());
}

TEST(AutostartEntry, OnWritesAnEntryThatStartsThisVeryProgramAndOffRemovesIt) {
    testing::TempDir dir;
    const fs::path entry = dir / "config" / "autostart" / "com.tekamo.desktop";
    // Every character the Exec rules treat specially, and a percent sign.
    const std::vector<std::string> programs = {
        "/opt/tekamo/tekamo",
        "/home/a b/Tekamo 100%/tekamo",
        "/tmp/q\"u'o`t$e\\s;&|<>~*?#()/tekamo",
        "/tmp/line\nbreak\tand tab/塔卡墨",
    };
    for (const std::string& program : programs) {
        ASSERT_EQ(read_autostart(entry), false);
        ASSERT_TRUE(write_autostart(entry, true, program, kIdentity)) << program;
        EXPECT_EQ(read_autostart(entry), true);
        EXPECT_EQ(exec_as_a_session_reads_it(entry), std::vector<std::string>{program});
        ASSERT_TRUE(write_autostart(entry, false, program, kIdentity));
        EXPECT_FALSE(fs::exists(entry));
    }
    EXPECT_TRUE(write_autostart(entry, false, "/x", kIdentity)) << "already off";
    EXPECT_TRUE(fs::is_empty(entry.parent_path())) << "no temporary file left behind";
}

TEST(AutostartEntry, TheEntryNamesOurIconAndIsAValidDesktopEntry) {
    testing::TempDir dir;
    const fs::path entry = dir / "com.tekamo.desktop";
    ASSERT_TRUE(write_autostart(entry, true, "/usr/bin/tekamo", kIdentity));
    GKeyFile* file = g_key_file_new();
    ASSERT_TRUE(
        g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_KEEP_TRANSLATIONS, nullptr));
    const auto value = [&](const char* key, const char* locale = nullptr) {
        gchar* text = g_key_file_get_locale_string(file, "Desktop Entry", key, locale, nullptr);
        std::string copy = text != nullptr ? text : "";
        g_free(text);
        return copy;
    };
    EXPECT_EQ(value("Type"), "Application");
    // A launcher finds the program by either name, in the user's language first.
    EXPECT_EQ(value("Name", "C"), "Parvilo");
    EXPECT_EQ(value("Comment", "en_US"), "Parvilo - notes");
    EXPECT_EQ(value("Name", "zh_CN"), "塔卡墨");
    EXPECT_EQ(value("Comment", "zh_CN.UTF-8"), "塔卡墨 - 摩卡簿");
    EXPECT_EQ(value("Icon"), "com.tekamo.desktop");
    EXPECT_EQ(value("Hidden"), "");
    g_key_file_free(file);
}

TEST(AutostartEntry, HiddenTrueInTheMainGroupTurnsItOff) {
    struct Case {
        const char* text;
        bool on;
    };
    const Case cases[] = {
        {"[Desktop Entry]\nExec=x\n", true},
        {"", true},
        {"[Desktop Entry]\nHidden=true\n", false},
        {"[Desktop Entry]\nHidden = true\r\n", false},
        {"[Desktop Entry]\nHidden=false\n", true},
        {"[Desktop Entry]\n# Hidden=true\n", true},
        {"[Desktop Entry]\nExec=x\n[Desktop Action new]\nHidden=true\n", true},
    };
    testing::TempDir dir;
    const fs::path entry = dir / "com.tekamo.desktop";
    for (const Case& c : cases) {
        write_file(entry, c.text);
        EXPECT_EQ(read_autostart(entry), c.on) << c.text;
    }
}

TEST(AutostartEntry, WhatCannotBeReadOrWrittenFailsWithAText) {
    testing::TempDir dir;
    fs::create_directories(dir / "folder.desktop");
    EXPECT_FALSE(read_autostart(dir / "folder.desktop"));
    EXPECT_FALSE(write_autostart(dir / "folder.desktop", false, "/x", kIdentity));
    write_file(dir / "huge.desktop", std::string(100 * 1024, 'x'));
    EXPECT_FALSE(read_autostart(dir / "huge.desktop"));
    EXPECT_FALSE(read_autostart(fs::path()));

    const auto not_utf8 = write_autostart(dir / "a.desktop", true, "/tmp/\xff/tekamo", kIdentity);
    ASSERT_FALSE(not_utf8);
    EXPECT_NE(not_utf8.error().find("not UTF-8"), std::string::npos) << not_utf8.error();
    EXPECT_FALSE(write_autostart(dir / "a.desktop", true, "/tmp/\x01/tekamo", kIdentity));
    EXPECT_FALSE(fs::exists(dir / "a.desktop"));
}

TEST(AutostartEntry, AFolderWithoutWritePermissionFails) {
    if (testing::rerun_as_ordinary_user()) {
        return;
    }
    testing::TempDir dir;
    fs::create_directories(dir / "locked");
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0500), 0);
    EXPECT_FALSE(write_autostart(dir / "locked" / "a.desktop", true, "/x", kIdentity));
    EXPECT_FALSE(fs::exists(dir / "locked" / "a.desktop"));
}

}  // namespace
}  // namespace tekamo
