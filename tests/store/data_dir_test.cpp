/*
 * Runs the folder lookup, location file, copy and migration functions against real directories
 * under one temporary root per test. The fixture empties the four folder variables first, so a
 * test that sets APPDATA, HOME or an XDG variable into that root decides alone where
 * default_data_dir() points. The environment and location.txt are consulted again on each call, so
 * a test can change either between two calls and expect a different answer. default_data_dir()
 * also acts: it creates the application folder and takes over a legacy folder beside it, so the
 * moment of its first call in a test matters.
 */
#include "store/data_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>

namespace tekamo {
namespace {

namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of the statement, so the bytes are on disk before
// the next line looks at the file. Nothing is created when the parent folder does not exist, and
// no error is raised; make the folder first.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string. Comparing with non-empty text therefore
// also proves that the file exists.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a fresh folder and a clean environment for the folder variables.
class DataDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id plus test name keeps test processes running at the same time out of each
        // other's folders.
        root_ = fs::temp_directory_path() /
                ("tekamo-dirs-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that crashed earlier may have left a folder under the same process id and name.
        fs::remove_all(root_);
        fs::create_directories(root_);
        for (const char* name : {"APPDATA", "XDG_CONFIG_HOME", "HOME", "XDG_RUNTIME_DIR"}) {
            if (const char* value = std::getenv(name)) {
                // The value is copied into a std::string here because the pointer from getenv need
                // not stay valid after the unsetenv below.
                saved_.emplace_back(name, value);
            }
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        // All four are cleared before the saved ones return: a variable that was unset at the
        // start has no entry in saved_, so a value set by the test would otherwise leak into the
        // next one.
        for (const char* name : {"APPDATA", "XDG_CONFIG_HOME", "HOME", "XDG_RUNTIME_DIR"}) {
            ::unsetenv(name);
        }
        for (const auto& [name, value] : saved_) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        fs::remove_all(root_);
    }
    fs::path root_;
    // Holds just the variables that had a value at SetUp, an empty value included.
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(DataDirTest, ApplicationFolderFollowsTheEnvironment) {
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    // The variables are added from weakest to strongest and none is taken away, so each step shows
    // the new one winning over those already set: HOME, then XDG_CONFIG_HOME, then APPDATA.
    EXPECT_EQ(default_data_dir(), root_ / "home" / ".config" / "Tekamo");
    ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
    EXPECT_EQ(default_data_dir(), root_ / "xdg" / "Tekamo");
    ::setenv("APPDATA", (root_ / "appdata").c_str(), 1);
    EXPECT_EQ(default_data_dir(), root_ / "appdata" / "Tekamo");
    // The lookup creates the folder it returns; nothing in this test made it.
    EXPECT_TRUE(fs::is_directory(root_ / "appdata" / "Tekamo"));
    // An empty value is no value, as for the XDG variables: never "./Tekamo" by accident.
    ::setenv("APPDATA", "", 1);
    EXPECT_EQ(default_data_dir(), root_ / "xdg" / "Tekamo");
}

TEST_F(DataDirTest, WithoutAnyVariableTheCurrentFolderIsUsed) {
    // The working directory belongs to the whole process. It goes back before any check and before
    // TearDown deletes root_, or later tests would run in a deleted folder.
    const fs::path before = fs::current_path();
    fs::current_path(root_);
    const fs::path app = default_data_dir();
    fs::current_path(before);
    // The answer stays relative, "./Tekamo", so it means another place once the working directory
    // changes. The folder made by the call is therefore looked up through root_ below.
    EXPECT_EQ(app, fs::path(".") / "Tekamo");
    EXPECT_TRUE(fs::is_directory(root_ / "Tekamo"));
}

TEST_F(DataDirTest, LocationFileDecidesTheDataFolder) {
    ::setenv("APPDATA", root_.c_str(), 1);
    const fs::path app = root_ / "Tekamo";
    const fs::path custom = root_ / "custom";
    fs::create_directories(custom);
    write_text(root_ / "plain-file", "x");
    // The std::string keeps the NUL and what follows it, while a C path ends there. Since "custom"
    // exists, a check made on the cut path would wrongly accept this location.
    const std::string with_nul = custom.string() + std::string(1, '\0') + "/elsewhere";
    // Two kinds of unusable content are told apart. Relative, blank or invalid UTF-8 text counts
    // as no location: nothing is reported missing and custom_location is false. An absolute path
    // that is not a usable folder falls back to the application folder too, but is reported in
    // `missing` and still counts as custom.
    struct Case {
        std::string content;
        fs::path expected;
        std::optional<std::string> missing;
        bool custom_location;
    };
    const Case cases[] = {
        {"  " + custom.string() + " \n", custom, std::nullopt, true},
        {"relative/path", app, std::nullopt, false},
        {" \t\n", app, std::nullopt, false},
        {"/bad\xFF", app, std::nullopt, false},
        {(root_ / "gone").string(), app, (root_ / "gone").string(), true},
        {(root_ / "plain-file").string(), app, (root_ / "plain-file").string(), true},
        // The system cuts a path at U+0000, which would leave the existing "custom".
        {with_nul, app, with_nul, true},
    };
    for (const Case& c : cases) {
        // The first round needs this, because nothing has called default_data_dir() yet and
        // write_text does not create folders.
        fs::create_directories(app);
        write_text(app / "location.txt", c.content);
        const DataLocation location = resolve_data_dir();
        EXPECT_EQ(location.path, c.expected) << c.content;
        EXPECT_EQ(location.location_missing, c.missing) << c.content;
        EXPECT_EQ(uses_custom_data_location(), c.custom_location) << c.content;
    }
    // location.txt still holds the last case, so the database path falls back to the application
    // folder as well.
    EXPECT_EQ(database_path(), app / "data.db");
    ASSERT_TRUE(open_database_at_data_dir());  // still holding the U+0000 location
    EXPECT_TRUE(fs::exists(app / "data.db"));
    // Without this removal the final check could not tell a leftover file from one created by the
    // second open.
    fs::remove(app / "data.db");

    write_text(app / "location.txt", custom.string());
    ASSERT_TRUE(open_database_at_data_dir());
    EXPECT_TRUE(fs::exists(custom / "data.db"));
    EXPECT_FALSE(fs::exists(app / "data.db"));
}

TEST_F(DataDirTest, WriteLocationFileWritesWithoutLineBreakAndRemoves) {
    ::setenv("APPDATA", root_.c_str(), 1);
    // Removing a location file that was never written counts as success, so callers need not check
    // for it first.
    ASSERT_TRUE(write_location_file(std::nullopt));
    ASSERT_TRUE(write_location_file(fs::path("/some/where")));
    EXPECT_EQ(read_text(root_ / "Tekamo" / "location.txt"), "/some/where");
    struct stat info {};
    ASSERT_EQ(::stat((root_ / "Tekamo" / "location.txt").c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries and leaves the permissions: read
    // and write for the owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_TRUE(write_location_file(std::nullopt));
    EXPECT_FALSE(fs::exists(root_ / "Tekamo" / "location.txt"));
}

// A folder someone put where location.txt belongs: the write names why it failed and leaves
// nothing behind, and removing the pointer never removes that folder.
TEST_F(DataDirTest, LocationFileBlockedByAFolderNamesTheCause) {
    ::setenv("APPDATA", root_.c_str(), 1);
    fs::create_directories(root_ / "Tekamo" / "location.txt");
    const auto written = write_location_file(fs::path("/some/where"));
    ASSERT_FALSE(written);
    // This is the system's text for EISDIR, so the error has to be picked up before later cleanup
    // calls can change errno.
    EXPECT_EQ(written.error(), "Is a directory");
    for (const auto& entry : fs::directory_iterator(root_ / "Tekamo")) {
        EXPECT_EQ(entry.path().filename().string().find("tmp"), std::string::npos)
            << entry.path() << " left behind";
    }
    // Success here means that no location file is in force, not that the name is free: the folder
    // stays.
    ASSERT_TRUE(write_location_file(std::nullopt));
    EXPECT_TRUE(fs::is_directory(root_ / "Tekamo" / "location.txt"));
}

// The move's copy: regular files and real folders only, each made new and owner-only.
TEST_F(DataDirTest, RegularCopySkipsLinksAndSpecialFilesAndNeverReplaces) {
    const fs::path source = root_ / "source";
    fs::create_directories(source / "sub");
    write_text(source / "a", "a");
    write_text(source / "sub" / "b", "b");
    write_text(root_ / "outside", "outside");
    fs::create_symlink(root_ / "outside", source / "link");
    fs::create_symlink(root_, source / "folder-link");
    ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);
    // Collects the outcome of one copy: the paths created and the number of entries left out.
    RegularCopy copy;
    ASSERT_TRUE(copy_regular_tree(source, root_ / "target", copy, "unused"));
    // The three are link, folder-link and pipe. A skipped folder link counts once, whatever lies
    // behind it; here it leads to root_, which contains the target itself.
    EXPECT_EQ(copy.skipped, 3u);
    std::vector<fs::path> made = copy.made;
    // Directory iteration has no fixed order, so the list is sorted before comparing.
    std::ranges::sort(made);
    // The target folder itself is listed along with its contents, so the list is enough to undo
    // the copy.
    EXPECT_EQ(made,
              (std::vector<fs::path>{root_ / "target", root_ / "target" / "a",
                                     root_ / "target" / "sub", root_ / "target" / "sub" / "b"}));
    EXPECT_EQ(read_text(root_ / "target" / "sub" / "b"), "b");

    // A source that is itself a link is skipped; a target that exists already fails the copy.
    RegularCopy through_link;
    fs::create_symlink(source, root_ / "source-link");
    // Skipping the root is a success with nothing made, so a caller learns of it from `skipped`
    // and not from the result.
    ASSERT_TRUE(copy_regular_tree(root_ / "source-link", root_ / "other", through_link, "unused"));
    EXPECT_EQ(through_link.skipped, 1u);
    EXPECT_FALSE(fs::exists(root_ / "other"));
    RegularCopy taken;
    fs::create_directories(root_ / "taken");
    // The target folder exists, and so does a name inside it that the source also uses. Opening
    // that name for writing in the ordinary way would follow the link and overwrite "outside",
    // which the last check rules out.
    fs::create_symlink(root_ / "outside", root_ / "taken" / "a");
    const auto refused = copy_regular_tree(source, root_ / "taken", taken, "unused");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("File exists"), std::string::npos) << refused.error();
    EXPECT_EQ(read_text(root_ / "outside"), "outside");
}

TEST_F(DataDirTest, LegacyFolderIsCopiedOnceAndRetired) {
    ::setenv("APPDATA", root_.c_str(), 1);
    fs::create_directories(root_ / "Parvilo" / "images");
    write_text(root_ / "Parvilo" / "data.db", "db");
    write_text(root_ / "Parvilo" / "images" / "1_ab.png", "png");
    // This call performs the migration as a side effect of looking up the folder. Tekamo must not
    // exist before it, so the legacy files are written first.
    const fs::path app = default_data_dir();
    EXPECT_EQ(read_text(app / "data.db"), "db");
    EXPECT_EQ(read_text(app / "images" / "1_ab.png"), "png");
    // The legacy folder is renamed, not deleted, so its files survive while its old name no longer
    // triggers a copy. The ".migrating" name checked below must not outlast a finished copy.
    EXPECT_TRUE(fs::exists(root_ / "Parvilo.migrated" / "data.db"));
    EXPECT_FALSE(fs::exists(root_ / "Parvilo"));
    EXPECT_FALSE(fs::exists(root_ / "Tekamo.migrating"));
}

// An images folder that is a link inside the legacy folder would point into the retired folder
// if the link itself were copied; a link that leads nowhere fails the copy and keeps the
// legacy folder as it is.
TEST_F(DataDirTest, LegacyFolderLinksAreFollowedAndABrokenOneStopsTheCopy) {
    ::setenv("APPDATA", root_.c_str(), 1);
    const fs::path legacy = root_ / "Parvilo";
    fs::create_directories(legacy / "pictures");
    write_text(legacy / "data.db", "db");
    write_text(legacy / "pictures" / "1_ab.png", "png");
    // The link holds the absolute path of legacy/pictures, which stops existing once the legacy
    // folder is renamed to "Parvilo.migrated".
    fs::create_directory_symlink(legacy / "pictures", legacy / "images");
    const fs::path app = default_data_dir();
    EXPECT_FALSE(fs::is_symlink(app / "images"));
    EXPECT_EQ(read_text(app / "images" / "1_ab.png"), "png");
    EXPECT_TRUE(fs::exists(root_ / "Parvilo.migrated"));

    // Sets the starting point up again: without the application folder and with the legacy name
    // back, the next lookup tries to migrate once more.
    fs::remove_all(app);
    fs::rename(root_ / "Parvilo.migrated", legacy);
    fs::remove(legacy / "images");
    fs::create_directory_symlink(root_ / "gone", legacy / "images");
    // A failed migration does not fail the lookup. The caller still gets the usual folder, just
    // without a database in it.
    EXPECT_EQ(default_data_dir(), app);
    EXPECT_FALSE(fs::exists(app / "data.db"));
    EXPECT_TRUE(fs::exists(legacy / "data.db"));
    EXPECT_FALSE(fs::exists(root_ / "Tekamo.migrating"));
}

TEST_F(DataDirTest, LegacyFolderIsLeftAloneWithoutDatabaseOrWithExistingApp) {
    ::setenv("APPDATA", root_.c_str(), 1);
    fs::create_directories(root_ / "Parvilo");
    write_text(root_ / "Parvilo" / "notes.txt", "x");
    // First condition: the legacy folder holds no data.db, so it is left alone. The call still
    // creates an empty Tekamo, which sets up the second condition below.
    default_data_dir();
    EXPECT_TRUE(fs::exists(root_ / "Parvilo" / "notes.txt"));
    EXPECT_FALSE(fs::exists(root_ / "Tekamo" / "notes.txt"));

    write_text(root_ / "Parvilo" / "data.db", "db");
    default_data_dir();  // Tekamo exists now (empty): no copy.
    EXPECT_FALSE(fs::exists(root_ / "Tekamo" / "data.db"));
    EXPECT_TRUE(fs::exists(root_ / "Parvilo" / "data.db"));
}

TEST_F(DataDirTest, PortableModeNeedsARegularFlagFile) {
    const fs::path exe = root_ / "bin" / "tekamo";
    // A folder with the flag's name does not switch portable mode on; an empty regular file does.
    fs::create_directories(root_ / "bin" / "portable.flag");
    EXPECT_EQ(portable_dir_for_executable(exe), std::nullopt);
    fs::remove(root_ / "bin" / "portable.flag");
    write_text(root_ / "bin" / "portable.flag", "");
    EXPECT_EQ(portable_dir_for_executable(exe), root_ / "bin" / "data");
    // A bare program name has an empty parent path, so there is no folder to look in.
    EXPECT_EQ(portable_dir_for_executable("tekamo"), std::nullopt);
}

// Returns 0 when stat fails, which matches none of the expected modes, so an absent file fails the
// comparison. stat follows links, so the mode is that of the file behind one.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

// Unlike copy_regular_tree, this copy merges into an existing target, replaces files of the same
// name and copies what links lead to.
TEST_F(DataDirTest, CopyReplacesSameNamesKeepsOthersAndFollowsLinks) {
    const fs::path source = root_ / "src";
    const fs::path target = root_ / "dst";
    fs::create_directories(source / "sub");
    fs::create_directories(target);
    fs::create_directories(root_ / "outside");
    write_text(root_ / "outside" / "inner", "i");
    write_text(source / "a", "new");
    write_text(source / "sub" / "b", "b");
    write_text(target / "a", "old");
    write_text(target / "keep", "k");
    ::chmod((source / "sub" / "b").c_str(), 0644);
    ::chmod((source / "sub").c_str(), 0755);
    fs::create_directory_symlink(root_ / "outside", source / "folder-link");
    // The link points at source/a, so its copy must be a separate regular file holding "new".
    fs::create_symlink(source / "a", source / "file-link");
    ASSERT_TRUE(copy_dir_recursive(source, target));
    EXPECT_EQ(read_text(target / "a"), "new");
    EXPECT_EQ(read_text(target / "keep"), "k");
    EXPECT_EQ(read_text(target / "sub" / "b"), "b");
    EXPECT_FALSE(fs::is_symlink(target / "folder-link"));
    EXPECT_EQ(read_text(target / "folder-link" / "inner"), "i");
    EXPECT_FALSE(fs::is_symlink(target / "file-link"));
    EXPECT_EQ(read_text(target / "file-link"), "new");
    // The copies are private whatever the originals allowed.
    EXPECT_EQ(mode_of(target / "sub"), 0700u);
    EXPECT_EQ(mode_of(target / "sub" / "b"), 0600u);
    EXPECT_EQ(mode_of(target / "a"), 0600u);
    // An absent source is an error, not an empty copy.
    EXPECT_FALSE(copy_dir_recursive(root_ / "missing", target));
}

// Each ends the copy with an error, and none of them hangs.
TEST_F(DataDirTest, CopyFailsOnBrokenLinksLinkCyclesAndSpecialFiles) {
    // Each entry prepares one obstacle in an otherwise good source. The link to a parent gives
    // deep/er/up/er/up and so on without end, so the walk has to recognise a folder it is already
    // inside. Opening a pipe for reading waits for a writer, so the file type must be known before
    // the open.
    const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
        {"broken link", [](const fs::path& s) { fs::create_symlink(s / "gone", s / "x"); }},
        {"link to itself", [](const fs::path& s) { fs::create_symlink(s / "x", s / "x"); }},
        {"link to the folder", [](const fs::path& s) { fs::create_directory_symlink(s, s / "x"); }},
        {"link to a parent",
         [](const fs::path& s) {
             fs::create_directories(s / "deep" / "er");
             fs::create_directory_symlink(s / "deep", s / "deep" / "er" / "up");
         }},
        {"named pipe", [](const fs::path& s) { ASSERT_EQ(::mkfifo((s / "x").c_str(), 0600), 0); }},
    };
    for (const auto& [name, prepare] : cases) {
        const fs::path source = root_ / "src";
        const fs::path target = root_ / "dst";
        // The obstacle and any partial copy of the previous case are cleared, so a failure belongs
        // to the case named in the message.
        fs::remove_all(source);
        fs::remove_all(target);
        fs::create_directories(source);
        write_text(source / "plain", "p");
        prepare(source);
        const auto copied = copy_dir_recursive(source, target);
        EXPECT_FALSE(copied) << name;
    }
}

// The copy of the folder into itself would never end; its target is a folder being entered.
TEST_F(DataDirTest, CopyRefusesToEnterItsOwnTarget) {
    const fs::path source = root_ / "src";
    fs::create_directories(source);
    write_text(source / "plain", "p");
    EXPECT_FALSE(copy_dir_recursive(source, source / "copy"));
    // The target may have been created before the refusal, but it must not have been entered: a
    // nested copy/copy would be the first step of the endless walk.
    EXPECT_FALSE(fs::exists(source / "copy" / "copy"));
}

TEST_F(DataDirTest, PreviewFolderIsPrivateAndRefusedWhenALink) {
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    const auto folder = ensure_preview_dir();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, root_ / "tekamo" / "preview");
    struct stat info {};
    ASSERT_EQ(::stat(folder->c_str(), &info), 0);
    // Owner-only access is checked on the result, because a plain mkdir would leave it to the
    // umask.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // fs::remove deletes a folder just when it is empty, which holds here since nothing was put
    // into the preview.
    fs::remove(*folder);
    fs::create_directories(root_ / "elsewhere");
    // The link leads to a real folder, so a check that follows links would find nothing wrong.
    fs::create_directory_symlink(root_ / "elsewhere", root_ / "tekamo" / "preview");
    const auto refused = ensure_preview_dir();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("preview is a link"), std::string::npos) << refused.error();
    ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace tekamo
