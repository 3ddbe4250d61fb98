#include "platform/gtk/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/store/temp_dir.h"

namespace tekamo {
namespace {

using testing::TempDir;

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

TEST(SingleInstance, RuntimeFolder) {
    EXPECT_EQ(runtime_folder_for("/run/user/1000", 1000), "/run/user/1000");
    EXPECT_EQ(runtime_folder_for(nullptr, 1000), "/tmp/tekamo-1000");
    EXPECT_EQ(runtime_folder_for("", 42), "/tmp/tekamo-42");
    EXPECT_EQ(runtime_folder_for("relative/dir", 42), "/tmp/tekamo-42");
}

TEST(SingleInstance, PrivateFolderIsCreatedAndChecked) {
    TempDir temp;
    const auto fresh = temp / "run";
    ASSERT_TRUE(ensure_private_folder(fresh));
    EXPECT_EQ(mode_of(fresh), 0700u);

    const auto open = temp / "open";
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
    ASSERT_TRUE(ensure_private_folder(open));
    EXPECT_EQ(mode_of(open), 0700u);

    const auto link = temp / "link";
    std::filesystem::create_directory_symlink(fresh, link);
    EXPECT_FALSE(ensure_private_folder(link));

    const auto file = temp / "file";
    ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    EXPECT_FALSE(ensure_private_folder(file));
}

TEST(SingleInstance, SecondClaimLosesAndWakesTheFirst) {
    TempDir temp;
    auto first = claim_single_instance(temp.path());
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->has_value());

    auto second = claim_single_instance(temp.path());
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->has_value());

    // Nothing is waiting yet.
    EXPECT_FALSE(accept_same_user_peer((*first)->listen_fd()));

    ASSERT_TRUE(notify_first_instance(temp.path()));
    const auto peer = accept_same_user_peer((*first)->listen_fd());
    ASSERT_TRUE(peer);
    EXPECT_TRUE(read_wake_byte(*peer));
    EXPECT_FALSE(read_wake_byte(*peer));  // exactly one byte, then the end
    ::close(*peer);
}

TEST(SingleInstance, LockIsFreedWithItsHolder) {
    TempDir temp;
    {
        auto first = claim_single_instance(temp.path());
        ASSERT_TRUE(first && first->has_value());
    }
    EXPECT_FALSE(std::filesystem::exists(temp / "com.tekamo.desktop.sock"));
    auto again = claim_single_instance(temp.path());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->has_value());
}

TEST(SingleInstance, StaleSocketIsReplaced) {
    TempDir temp;
    // A socket file left by an instance that is gone.
    {
        auto first = claim_single_instance(temp.path());
        ASSERT_TRUE(first && first->has_value());
    }
    ASSERT_EQ(::close(::open((temp / "com.tekamo.desktop.sock").c_str(), O_CREAT | O_WRONLY, 0600)),
              0);
    auto claim = claim_single_instance(temp.path());
    ASSERT_TRUE(claim) << claim.error();
    ASSERT_TRUE(claim->has_value());
    EXPECT_TRUE(notify_first_instance(temp.path()));
}

TEST(SingleInstance, NoRunningInstanceToWake) {
    TempDir temp;
    EXPECT_FALSE(notify_first_instance(temp.path(), std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace tekamo
