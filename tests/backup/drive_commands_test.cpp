#include "backup/drive_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tests/backup/drive_fixture.h"

namespace tekamo::testing {
namespace {

class DriveCommands : public DriveTest {};

TEST_F(DriveCommands, StatusUnlinkAndTheStateGate) {
    EXPECT_EQ(desktop_->call("drive_status").value["linked"], false);
    link();
    const Reply status = desktop_->call("drive_status");
    EXPECT_EQ(status.value["linked"], true);
    EXPECT_EQ(status.value["folder"], "塔卡墨备份");

    desktop_->state().locked = true;
    EXPECT_EQ(desktop_->call("drive_unlink").value, "LOCKED: 已锁定，请先输入口令解锁");
    EXPECT_EQ(desktop_->call("drive_check").value, "LOCKED: 已锁定，请先输入口令解锁");
    EXPECT_EQ(desktop_->call("drive_status").value["linked"], true);
    desktop_->state().locked = false;

    EXPECT_TRUE(desktop_->call("drive_unlink").ok);
    EXPECT_EQ(desktop_->call("drive_status").value["linked"], false);
    EXPECT_TRUE(desktop_->call("drive_unlink").ok);
}

TEST_F(DriveCommands, StatusShowsTheProxyWithoutItsPassword) {
    const char* saved = std::getenv("HTTPS_PROXY");
    const std::optional<std::string> previous =
        saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("HTTPS_PROXY", "http://user:hunter2@proxy.example:8080", 1);
    const Reply status = desktop_->call("drive_status");
    previous ? ::setenv("HTTPS_PROXY", previous->c_str(), 1) : ::unsetenv("HTTPS_PROXY");
    ASSERT_TRUE(status.value["proxy"].is_string()) << status.value;
    EXPECT_EQ(status.value["proxy"].get<std::string>().find("hunter2"), std::string::npos);
    EXPECT_NE(status.value["proxy"].get<std::string>().find("***@"), std::string::npos);
}

TEST_F(DriveCommands, BeginAuthNeedsBothArguments) {
    const Reply refused = desktop_->call("drive_begin_auth", {{"clientId", ""}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.value.get<std::string>().find("clientSecret"), std::string::npos);
}

TEST_F(DriveCommands, CheckCreatesAMissingFolderThenProbesIt) {
    EXPECT_EQ(desktop_->call("drive_check").value, "还没绑定 Google Drive");
    link();
    const Reply checked = desktop_->call("drive_check");
    ASSERT_TRUE(checked.ok) << checked.value;
    EXPECT_EQ(checked.value, "塔卡墨备份");
    EXPECT_EQ(google_.count("create"), 1u);
    EXPECT_EQ(google_.count("probe"), 1u);

    google_.fail("probe", {403, R"({"error":{"message":"Insufficient Permission"}})"});
    EXPECT_EQ(desktop_->call("drive_check").value,
              "连接 Drive 失败（403 Forbidden）：Insufficient Permission");
}

TEST_F(DriveCommands, UploadNowSendsTheNewestArchive) {
    EXPECT_EQ(desktop_->call("drive_upload_now").value, "还没设置备份目录");
    const auto folder = app_folder_.path() / "backups";
    std::filesystem::create_directory(folder);
    desktop_->state().settings_cache.lock()->backup_dir = "  " + folder.string() + " ";
    desktop_->state().settings_cache.lock()->backup_keep = 0;
    std::ofstream(folder / "notes.txt") << "x";
    EXPECT_EQ(desktop_->call("drive_upload_now").value, "目录里还没有备份");

    std::ofstream(folder / "塔卡墨-20261201-101010-000-0001.tkmbak") << "old";
    std::ofstream(folder / "塔卡墨-20261202-101010-000-0001.tkmbak") << "newest";
    EXPECT_EQ(desktop_->call("drive_upload_now").value, "还没绑定 Google Drive");
    link("backups-id");
    const Reply uploaded = desktop_->call("drive_upload_now");
    ASSERT_TRUE(uploaded.ok) << uploaded.value;
    EXPECT_EQ(uploaded.value.dump(),
              R"({"name":"塔卡墨-20261202-101010-000-0001.tkmbak","bytes":6,"remote_kept":0,)"
              R"("folder":"塔卡墨备份"})");
    EXPECT_EQ(google_.count("list"), 0u);
}

// A file another user put into a shared backup folder is never sent to this user's drive.
TEST_F(DriveCommands, UploadNowPassesOverOtherUsersFiles) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "handing a file to another user needs root";
    }
    const auto folder = app_folder_.path() / "backups";
    std::filesystem::create_directory(folder);
    desktop_->state().settings_cache.lock()->backup_dir = folder.string();
    desktop_->state().settings_cache.lock()->backup_keep = 0;
    const auto planted = folder / "塔卡墨-20991231-235959-001-0001.tkmbak";
    std::ofstream(planted) << "fake!";
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    EXPECT_EQ(desktop_->call("drive_upload_now").value, "目录里还没有备份");

    std::ofstream(folder / "塔卡墨-20261202-101010-000-0001.tkmbak") << "mine";
    link("backups-id");
    const Reply uploaded = desktop_->call("drive_upload_now");
    ASSERT_TRUE(uploaded.ok) << uploaded.value;
    EXPECT_EQ(uploaded.value["name"], "塔卡墨-20261202-101010-000-0001.tkmbak");
}

}  // namespace
}  // namespace tekamo::testing
