// The whole-file helpers the image files go through: atomic writes that leave nothing behind,
// and reads that never follow a link or wait on a special file.
#include "common/file_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tests/store/temp_dir.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;

// The bytes are those of the view alone, so a literal passed here brings no terminating zero into
// the comparisons.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Directory iteration has no defined order, so the names are sorted before a test compares them
// with an exact list. Folders are listed as well as files, which lets a test prove that nothing
// else was left behind.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FileIo, TheTemporarySiblingTakesTheTargetsNameWithATimeExtension) {
    // The last extension is swapped, not added to: ".png" goes and ".tmp." plus the number takes
    // its place. "plain" has no extension and simply gains one, and 0 is written out as a digit.
    EXPECT_EQ(atomic_temporary_path("/d/7_0a1b2c3d.png", 1733900000123456700u),
              fs::path("/d/7_0a1b2c3d.tmp.1733900000123456700"));
    EXPECT_EQ(atomic_temporary_path("/d/7_0a1b2c3d-t.png", 0), fs::path("/d/7_0a1b2c3d-t.tmp.0"));
    EXPECT_EQ(atomic_temporary_path("/d/plain", 5), fs::path("/d/plain.tmp.5"));
}

TEST(FileIo, AnAtomicWriteReplacesTheTargetPrivatelyAndLeavesOnlyIt) {
    testing::TempDir dir;
    const fs::path target = dir / "7_0a1b2c3d.png";
    // The unnamed stream is destroyed at the end of this statement, so "old" is flushed and closed
    // before the write that replaces it.
    std::ofstream(target) << "old";
    ::chmod(target.c_str(), 0644);
    // The target was just made 0644, so the 0600 found below belongs to the new file and was not
    // carried over from the old one.
    ASSERT_TRUE(write_file_atomic(target, bytes_of("new content")));
    EXPECT_EQ(read_regular_file(target, 100).value(), bytes_of("new content"));
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"7_0a1b2c3d.png"}));
}

// The mode asked for holds whatever the umask; a failure answers the system's error number.
TEST(FileIo, ReplaceFileTakesTheModeAskedForAndAnswersTheErrno) {
    testing::TempDir dir;
    // A umask of 077 would cut a requested 0644 down to 0600. It belongs to the whole process, so
    // it is restored right after the two calls, before an ASSERT can return early and leave it set
    // for later tests.
    const mode_t mask = ::umask(077);
    const auto shared = replace_file(dir / "entry.desktop", bytes_of("[Desktop Entry]"), 0644);
    const auto missing = replace_file(dir / "missing" / "entry.desktop", bytes_of("x"));
    ::umask(mask);
    ASSERT_TRUE(shared);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "entry.desktop").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ENOENT);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"entry.desktop"}));
}

TEST(FileIo, AFailedWriteOrRenameLeavesNoTemporaryFile) {
    testing::TempDir dir;
    // A folder with something in it stands where the target should go. The temporary file can
    // still be written beside it, so the failure comes at the rename, the step after which a
    // leftover would show.
    fs::create_directories(dir / "taken.png" / "inside");
    auto renamed = write_file_atomic(dir / "taken.png", bytes_of("x"));
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error(), "写入失败: Is a directory");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"taken.png"}));

    // Here the parent folder is missing, so the attempt fails before there is a temporary file to
    // remove.
    auto nowhere = write_file_atomic(dir / "missing" / "a.png", bytes_of("x"));
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error(), "写入失败: No such file or directory");
}

TEST(FileIo, AFileWrittenInPiecesAppearsOnlyOnCommit) {
    testing::TempDir dir;
    const fs::path target = dir / "big.png";
    {
        auto file = AtomicFile::create(target);
        ASSERT_TRUE(file);
        // Two of these pieces make 1400 KiB. The target must stay absent however much has been
        // appended, since only the commit gives the file its final name.
        const std::vector<std::uint8_t> piece(700 * 1024, 0x42);
        ASSERT_TRUE(file->append(piece));
        ASSERT_TRUE(file->append(piece));  // past the write-behind mark
        EXPECT_FALSE(fs::exists(target));
        EXPECT_EQ(names_in(dir.path()).size(), 1u);  // the temporary sibling
    }
    // Dropped without a commit: nothing is left.
    EXPECT_TRUE(names_in(dir.path()).empty());

    // The same target is used again after the dropped attempt, which shows that the abandoned file
    // does not block a new one.
    auto file = AtomicFile::create(target);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->append(bytes_of("ab")));
    ASSERT_TRUE(file->append(bytes_of("cd")));
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(read_regular_file(target, 100).value(), bytes_of("abcd"));
    // A commit ends the file's life for writing: a later append is refused, and the target keeps
    // the four bytes read above.
    EXPECT_FALSE(file->append(bytes_of("late")));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"big.png"}));
}

TEST(FileIo, ReadsRefuseLinksSpecialFilesAndOversizedFiles) {
    testing::TempDir dir;
    std::ofstream(dir / "real.png") << "0123456789";
    fs::create_symlink(dir / "real.png", dir / "link.png");
    // No process ever opens the other end of this pipe, so a plain blocking open for reading would
    // hang the test here instead of failing it.
    ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
    fs::create_directories(dir / "folder.png");
    struct Case {
        const char* name;
        std::size_t cap;
        std::string answer;
    };
    // The cap is inclusive: the ten bytes of real.png pass with a cap of 10 and are refused with
    // 9. The link is refused although its target is readable and well under the cap.
    const Case cases[] = {
        {"real.png", 10, "0123456789"},
        {"real.png", 9, "error: file too large"},
        {"link.png", 100, "error: Too many levels of symbolic links"},
        {"pipe.png", 100, "error: not a regular file"},
        {"folder.png", 100, "error: not a regular file"},
        {"missing.png", 100, "error: No such file or directory"},
    };
    for (const Case& c : cases) {
        auto read = read_regular_file(dir / c.name, c.cap);
        // Content and error are folded into one string, so a single table covers both outcomes.
        const std::string answer =
            read ? std::string(read->begin(), read->end()) : "error: " + read.error();
        EXPECT_EQ(answer, c.answer) << c.name;
    }
    EXPECT_FALSE(write_private_file(dir / "link.png", bytes_of("x")));
    EXPECT_FALSE(write_private_file(dir / "pipe.png", bytes_of("x")));
    // Unchanged content proves that the refused write to link.png did not reach the file behind
    // the link.
    EXPECT_EQ(read_regular_file(dir / "real.png", 100).value(), bytes_of("0123456789"));
}

}  // namespace
}  // namespace tekamo
