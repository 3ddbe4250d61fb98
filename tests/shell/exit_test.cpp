#include "shell/exit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "store/db.h"
#include "tests/shell/headless_desktop.h"
#include "tests/store/temp_dir.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;

// The application folder and the run-time folder of these tests, never the user's own.
class CleanupFolders {
  public:
    CleanupFolders() {
        ::setenv("APPDATA", (root_.path() / "appdata").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root_.path() / "run").c_str(), 1);
        fs::create_directories(root_.path() / "run");
    }
    fs::path database() const { return root_.path() / "appdata" / "Tekamo" / "data.db"; }
    fs::path preview() const { return root_.path() / "run" / "tekamo" / "preview"; }
    const fs::path& root() const { return root_.path(); }

  private:
    testing::TempDir root_;
};

void write_bytes(const fs::path& path, std::size_t size, char fill) {
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PreviewWipe, ZeroesTheStartOfEachFileThenRemovesTheFolder) {
    testing::TempDir root;
    const fs::path folder = root / "preview";
    fs::create_directories(folder / "sub");
    write_bytes(folder / "big.png", 100'000, 'p');
    write_bytes(folder / "empty.png", 0, 'p');
    write_bytes(folder / "sub" / "inner.png", 10, 'p');
    write_bytes(root / "outside.png", 10, 'o');
    fs::create_symlink(root / "outside.png", folder / "link.png");
    // A second name for the big file outside the folder shows what was written into it.
    fs::create_hard_link(folder / "big.png", root / "kept.png");

    EXPECT_EQ(wipe_preview_folder(folder), 2u);
    EXPECT_FALSE(fs::exists(folder));
    const std::string kept = file_bytes(root / "kept.png");
    ASSERT_EQ(kept.size(), 100'000u);
    EXPECT_EQ(kept.substr(0, 65'536), std::string(65'536, '\0'));
    EXPECT_EQ(kept.substr(65'536), std::string(100'000 - 65'536, 'p'));
    // A link is removed with the folder, never followed.
    EXPECT_EQ(file_bytes(root / "outside.png"), std::string(10, 'o'));
}

TEST(PreviewWipe, AMissingFolderIsLeftMissing) {
    testing::TempDir root;
    EXPECT_EQ(wipe_preview_folder(root / "preview"), 0u);
    EXPECT_FALSE(fs::exists(root / "preview"));
}

TEST(PreviewWipe, ALinkInPlaceOfTheFolderIsRemovedNotFollowed) {
    testing::TempDir root;
    fs::create_directories(root / "target");
    write_bytes(root / "target" / "x.png", 10, 'x');
    fs::create_directory_symlink(root / "target", root / "preview");
    EXPECT_EQ(wipe_preview_folder(root / "preview"), 0u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "preview")));
    EXPECT_EQ(file_bytes(root / "target" / "x.png"), std::string(10, 'x'));
}

TEST(ExitCleanup, WipesThePreviewFolderOfThisRun) {
    CleanupFolders folders;
    testing::SharedDesktop::get();
    fs::create_directories(folders.preview());
    write_bytes(folders.preview() / "a.png", 5, 'a');
    const CleanupReport report = run_exit_cleanup();
    EXPECT_EQ(report.clipboard_purge, "SUCCESS (sensitive text purged)");
    EXPECT_EQ(report.preview_purge, "SUCCESS (1 files removed)");
    EXPECT_FALSE(fs::exists(folders.preview()));
}

// Holds the state connection on another thread until released.
class OtherHolder {
  public:
    explicit OtherHolder(AppState& state)
        : thread_([this, &state] {
              auto held = state.db_conn.lock();
              taken_.set_value();
              release_.get_future().wait();
          }) {
        taken_.get_future().wait();
    }
    ~OtherHolder() {
        release_.set_value();
        thread_.join();
    }

  private:
    std::promise<void> taken_;
    std::promise<void> release_;
    std::thread thread_;
};

TEST(ExitCleanup, CheckpointUsesTheStateConnectionOnlyWhenItIsFreeNow) {
    CleanupFolders folders;
    AppState& state = testing::SharedDesktop::get().state();
    EXPECT_EQ(checkpoint_database_at_exit(), "SUCCESS (state connection, busy=0)");
    {
        // The crash path on the thread that holds it: never waits on itself.
        auto held = state.db_conn.lock();
        EXPECT_EQ(checkpoint_database_at_exit(), "SKIPPED (db file does not exist)");
    }
    {
        const OtherHolder other(state);
        EXPECT_EQ(checkpoint_database_at_exit(), "SKIPPED (db file does not exist)");
        // No empty database is made by looking.
        EXPECT_FALSE(fs::exists(folders.database()));
        ASSERT_TRUE(open_database(folders.database()));
        EXPECT_EQ(checkpoint_database_at_exit(), "SUCCESS (fallback connection, busy=0)");
    }
}

TEST(ExitCleanup, FallbackThatCannotOpenNamesTheError) {
    CleanupFolders folders;
    const OtherHolder other(testing::SharedDesktop::get().state());
    fs::create_directories(folders.database());  // a folder where the file belongs
    const std::string text = checkpoint_database_at_exit();
    EXPECT_TRUE(text.starts_with("FAILED (unable to open fallback connection: ")) << text;
}

// Child runs: print what the clean-up reports, then leave no files behind.
[[noreturn]] void clean_up_before_start_up(const CleanupFolders& folders) {
    const CleanupReport report = run_exit_cleanup();
    std::fprintf(stderr, "[%s] [%s] [%s] %s\n", report.clipboard_purge.c_str(),
                 report.preview_purge.c_str(), report.wal_checkpoint.c_str(),
                 fs::exists(folders.database()) ? "created" : "absent");
    std::error_code ignored;
    fs::remove_all(folders.root(), ignored);
    std::exit(0);
}

[[noreturn]] void checkpoint_on_poisoned_state(const CleanupFolders& folders) {
    AppState& state = testing::SharedDesktop::get().state();
    state.db_conn.mark_failed();
    std::fprintf(stderr, "[%s]\n", checkpoint_database_at_exit().c_str());
    std::error_code ignored;
    fs::remove_all(folders.root(), ignored);
    std::exit(0);
}

TEST(ExitCleanupDeathTest, BeforeTheStartUpNothingButTheFilesIsTouched) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const CleanupFolders folders;
    EXPECT_EXIT(clean_up_before_start_up(folders), ::testing::ExitedWithCode(0),
                "\\[SKIPPED \\(no active app handle\\)\\] \\[SUCCESS \\(0 files removed\\)\\] "
                "\\[SKIPPED \\(db file does not exist\\)\\] absent");
}

TEST(ExitCleanupDeathTest, APoisonedStateConnectionIsUsedAndNamed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const CleanupFolders folders;
    EXPECT_EXIT(checkpoint_on_poisoned_state(folders), ::testing::ExitedWithCode(0),
                "\\[SUCCESS \\(poisoned state connection, busy=0\\)\\]");
}

TEST(RunEvents, OnlyTheFirstExitEventRunsTheCleanup) {
    CleanupFolders folders;
    EXPECT_FALSE(on_run_event(RunEvent::other));
    EXPECT_TRUE(on_run_event(RunEvent::exit));
    EXPECT_FALSE(on_run_event(RunEvent::exit));
    EXPECT_FALSE(on_run_event(RunEvent::other));
}

}  // namespace
}  // namespace tekamo
