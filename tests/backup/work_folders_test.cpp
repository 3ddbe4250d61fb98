// The program's own temporary folders: recognised by their exact names only, and removed without
// following a link, inside them or in their place.
#include "backup/work_folders.h"

#include <gtest/gtest.h>

#include "tests/backup/reference.h"
#include "tests/store/temp_dir.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;

// Each refused row departs from the accepted name in one way: the stamp is missing or cut short,
// has one character too many, a letter for a digit or an underscore for a hyphen, or the prefix is
// another one or does not come first.
TEST(WorkFolders, OnlyAPrefixAndAStampMakeAName) {
    const struct {
        const char* name;
        bool own;
    } cases[] = {
        {".work-20260101-120000-000-0001", true},
        {".work-", false},
        {".work-20260101", false},
        {".work-20260101-120000-000-0001x", false},
        {".work-2026010a-120000-000-0001", false},
        {".work-20260101_120000-000-0001", false},
        {".restore-20260101-120000-000-0001", false},
        {"x.work-20260101-120000-000-0001", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_own_temporary_folder_name(c.name, ".work-"), c.own) << c.name;
    }
}

TEST(WorkFolders, RemovesItsOwnFoldersWithoutFollowingLinks) {
    testing::TempDir dir;
    const fs::path parent = dir.path() / "backups";
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    spit(elsewhere / "precious", "precious");
    const fs::path own = parent / ".work-20260101-120000-000-0001";
    fs::create_directories(own / "inner");
    spit(own / "data.db", "plain snapshot");
    spit(own / "inner" / "probe.bin", "plain probe");
    // Both links inside the folder lead to elsewhere, so a removal that followed either one would
    // reach "precious".
    fs::create_directory_symlink(elsewhere, own / "inner" / "folder link");
    fs::create_symlink(elsewhere / "precious", own / "file link");
    // This name is a well-formed one, so the name check alone would accept it; the entry must
    // still stay, because it is a link and not a folder.
    fs::create_directory_symlink(elsewhere, parent / ".work-20260101-120000-000-0002");
    // Shares the prefix but has no stamp, so it must be kept with its content.
    fs::create_directories(parent / ".work-notes");
    spit(parent / ".work-notes" / "keep", "the user's");

    remove_own_temporary_folders(parent, ".work-");
    // symlink_status looks at the entry itself, so even a dangling link left under this name would
    // count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(own)));
    EXPECT_TRUE(fs::is_symlink(parent / ".work-20260101-120000-000-0002"));
    EXPECT_EQ(slurp(parent / ".work-notes" / "keep"), "the user's");
    EXPECT_EQ(slurp(elsewhere / "precious"), "precious");
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tekamo
