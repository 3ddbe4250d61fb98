/*
 * Checks when an automatic backup is due, which archives pruning spares, and how a backup cycle
 * reports its outcome. The cycle tests replace the steps that write, prune, upload and emit with
 * stubs that record their arguments in the fixture, so results are read from those values and from
 * the order of event names. SetUp() rebuilds state, settings and stubs, and the table tests call
 * it again before each case. The vault key is held outside the fixture, so TearDown() clears it.
 * The last test runs a cycle on the background thread instead of calling it directly.
 */
#include "backup/auto_backup.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "store/db.h"
#include "tests/store/temp_dir.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using testing::TempDir;

void touch(const fs::path& path, fs::file_time_type modified) {
    // The temporary stream is closed at the end of this statement. The write is therefore finished
    // before the time is set, and cannot move it afterwards.
    std::ofstream(path) << "x";
    fs::last_write_time(path, modified);
}

// A backup is due once the newest archive's age reaches the interval, which counts as at least one
// hour: 23h59m falls short of 24, and with an interval of 0 an age of 59 minutes waits while 61
// minutes is due. A file dated in the future does not hold a backup off, and neither does a name
// without the exact extension.
TEST(AutoBackupDue, FollowsTheNewestArchiveByWholeHours) {
    const auto now = fs::file_time_type::clock::now();
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, fs::file_time_type::duration>> files;  // name, age
        std::int64_t hours;
        bool due;
    };
    const std::vector<Case> cases = {
        {"empty folder", {}, 24, true},
        {"23h59m with 24", {{"a.tkmbak", hours(23) + minutes(59)}}, 24, false},
        {"24h with 24", {{"a.tkmbak", hours(24)}}, 24, true},
        {"newest decides", {{"old.tkmbak", hours(48)}, {"new.tkmbak", hours(1)}}, 24, false},
        {"0 counts as 1", {{"a.tkmbak", minutes(59)}}, 0, false},
        {"0 after an hour", {{"a.tkmbak", minutes(61)}}, 0, true},
        {"future time", {{"a.tkmbak", -hours(5)}}, 24, true},
        {"case differs", {{"a.TKMBAK", hours(1)}}, 24, true},
        {"dot file", {{".tkmbak", hours(1)}}, 24, true},
        {"other extension", {{"a.tkmbak.tmp", hours(1)}}, 24, true},
    };
    for (const auto& item : cases) {
        TempDir folder;
        for (const auto& [name, age] : item.files) {
            touch(folder / name.c_str(), now - age);
        }
        // The same `now` dates the files and is passed in, so the case of exactly 24 hours does
        // not depend on how long the test takes.
        EXPECT_EQ(auto_backup_due(folder.path(), item.hours, now), item.due) << item.what;
    }
    EXPECT_TRUE(auto_backup_due("/nonexistent/backups", 24, now)) << "unlisted folder";
}

// Another user's file in a shared folder neither holds the backups off nor makes one due.
TEST(AutoBackupDue, OnlyThisUsersArchivesCount) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "handing a file to another user needs root";
    }
    const auto now = fs::file_time_type::clock::now();
    TempDir folder;
    touch(folder / "theirs.tkmbak", now - minutes(5));
    ASSERT_EQ(::chown((folder / "theirs.tkmbak").c_str(), 65534, 65534), 0);
    EXPECT_TRUE(auto_backup_due(folder.path(), 24, now));
    touch(folder / "mine.tkmbak", now - hours(2));
    touch(folder / "planted.tkmbak", now + hours(5));
    ASSERT_EQ(::chown((folder / "planted.tkmbak").c_str(), 65534, 65534), 0);
    // The answer rests on mine.tkmbak, two hours old against an interval of 24. The file dated
    // five hours ahead belongs to another user and does not change it.
    EXPECT_FALSE(auto_backup_due(folder.path(), 24, now));
}

// The program's own pruning step keeps the archive the cycle has just written.
TEST(AutoBackupSteps, PruningKeepsTheArchiveJustWritten) {
    TempDir folder;
    const std::vector<std::string> names = {"塔卡墨-20260101-080000-000-0001.tkmbak",
                                            "塔卡墨-20260102-080000-000-0002.tkmbak",
                                            "塔卡墨-20991231-235959-001-0001.tkmbak"};
    for (const std::string& name : names) {
        touch(folder / name.c_str(), fs::file_time_type::clock::now());
    }
    // With a keep count of 1, the name dated 2099 takes the only place. names[1] survives as well
    // because it is passed in as the archive just written, so two files remain and just the oldest
    // is deleted.
    program_auto_backup_steps().prune(folder.path(), folder / names[1].c_str(), 1);
    EXPECT_FALSE(fs::exists(folder / names[0].c_str()));
    EXPECT_TRUE(fs::exists(folder / names[1].c_str()));
    EXPECT_TRUE(fs::exists(folder / names[2].c_str()));
}

struct Emitted {
    std::string name;
    nlohmann::ordered_json payload;
};

class AutoBackupCycle : public ::testing::Test {
  public:
    // Tests also call this between cases, so it has to undo what a case changed: the recorded
    // values they check, the error texts, the drive flag, the settings and the vault rows. Files
    // already in dir_ stay there.
    void SetUp() override {
        emitted_.clear();
        written_to_.clear();
        uploaded_.clear();
        pruned_keep_ = -1;
        writer_error_.clear();
        upload_error_.clear();
        drive_linked_ = true;
        auto connection = open_database(dir_ / "data.db");
        ASSERT_TRUE(connection) << connection.error().message;
        Settings settings;
        settings.backup_auto = true;
        settings.backup_dir = "  " + (dir_ / "backups").string() + " ";
        settings.backup_keep = 3;
        state_ = std::make_unique<AppState>(settings, std::move(*connection),
                                            std::array<std::uint8_t, 32>{}, false);
        configure_vault("AAECAwQFBgcICQoLDA0ODw==");
        std::array<std::uint8_t, 32> bytes{};
        bytes.fill(7);
        set_vault_key(VaultKey(bytes));

        steps_.write_archive = [this](Connection&, const fs::path& images, const fs::path& folder,
                                      const VaultKey& key, std::span<const std::uint8_t> salt) {
            // The arguments are recorded before the error is returned, so a non-empty written_to_
            // shows that the writer was reached, not that it succeeded.
            written_to_ = folder;
            written_images_ = images;
            salt_size_ = salt.size();
            key_ = key.bytes()[0];
            if (!writer_error_.empty()) {
                return std::expected<WrittenBackup, std::string>(std::unexpected(writer_error_));
            }
            return std::expected<WrittenBackup, std::string>(
                WrittenBackup{folder / "a.tkmbak", {{"items", 2}}});
        };
        steps_.prune = [this](const fs::path&, const fs::path& archive, std::int64_t keep) {
            pruned_archive_ = archive;
            pruned_keep_ = keep;
        };
        steps_.drive_linked = [this] { return drive_linked_; };
        // The return type is spelled out because the two return statements have different types,
        // an unexpected and a JSON object, from which a lambda cannot deduce one.
        steps_.upload =
            [this](const fs::path& archive,
                   std::int64_t keep) -> std::expected<nlohmann::ordered_json, std::string> {
            uploaded_ = archive;
            if (!upload_error_.empty()) {
                return std::unexpected(upload_error_);
            }
            return nlohmann::ordered_json{{"kept", keep}};
        };
        steps_.emit = [this](std::string_view name, const nlohmann::ordered_json& payload) {
            emitted_.push_back({std::string(name), payload});
        };
        steps_.images_folder = [this] { return dir_ / "images"; };
    }
    void TearDown() override { clear_vault_key(); }

    void configure_vault(const std::string& salt) {
        auto connection = state_->db_conn.lock();
        ASSERT_TRUE(
            connection->exec("INSERT OR REPLACE INTO settings(k, v) VALUES "
                             "('enc_salt', '" +
                             salt + "'), ('enc_verifier', 'enc:v2:x')"));
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& event : emitted_) {
            out.push_back(event.name);
        }
        return out;
    }

    TempDir dir_;
    std::unique_ptr<AppState> state_;
    AutoBackupSteps steps_;
    std::vector<Emitted> emitted_;
    fs::path written_to_, written_images_, uploaded_, pruned_archive_;
    std::size_t salt_size_ = 0;
    int key_ = 0;
    // -1 means that the prune step was not called. The cycle turns a negative setting into 0, so
    // -1 cannot be mistaken for a real keep count.
    std::int64_t pruned_keep_ = -1;
    bool drive_linked_ = true;
    std::string writer_error_, upload_error_;
};

TEST_F(AutoBackupCycle, WritesPrunesReportsThenUploads) {
    run_auto_backup_cycle(*state_, steps_);
    EXPECT_EQ(names(), (std::vector<std::string>{"backup-done", "drive-uploaded"}));
    EXPECT_EQ(emitted_[0].payload, (nlohmann::ordered_json{{"items", 2}}));
    EXPECT_EQ(written_to_, dir_ / "backups") << "the folder is trimmed";
    EXPECT_EQ(written_images_, dir_ / "images");
    EXPECT_EQ(salt_size_, 16u);
    EXPECT_EQ(key_, 7);
    EXPECT_EQ(pruned_keep_, 3);
    EXPECT_EQ(pruned_archive_, dir_ / "backups" / "a.tkmbak");
    EXPECT_EQ(uploaded_, dir_ / "backups" / "a.tkmbak");
}

TEST_F(AutoBackupCycle, SkipsSilently) {
    struct Case {
        const char* what;
        std::function<void(AutoBackupCycle&)> arrange;
    };
    const std::vector<Case> cases = {
        {"off", [](AutoBackupCycle& t) { t.state_->settings_cache.lock()->backup_auto = false; }},
        {"no folder",
         [](AutoBackupCycle& t) { t.state_->settings_cache.lock()->backup_dir = " "; }},
        {"locked", [](AutoBackupCycle& t) { t.state_->locked = true; }},
        {"no vault",
         [](AutoBackupCycle& t) {
             ASSERT_TRUE(t.state_->db_conn.lock()->exec("DELETE FROM settings"));
         }},
        {"not due",
         [](AutoBackupCycle& t) {
             // This case has to stay last: SetUp() does not remove the fresh archive, which would
             // make the cases after it skip for this reason instead of their own.
             fs::create_directories(t.dir_ / "backups");
             touch(t.dir_ / "backups" / "b.tkmbak", fs::file_time_type::clock::now());
         }},
    };
    for (const auto& item : cases) {
        SetUp();
        item.arrange(*this);
        run_auto_backup_cycle(*state_, steps_);
        EXPECT_TRUE(emitted_.empty()) << item.what;
        EXPECT_TRUE(written_to_.empty()) << item.what;
    }
}

TEST_F(AutoBackupCycle, FailuresAreReportedAndStopTheCycle) {
    struct Case {
        const char* what;
        std::function<void(AutoBackupCycle&)> arrange;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no key", [](AutoBackupCycle&) { clear_vault_key(); }, "库还没解锁"},
        {"key of the vault as it was",
         [](AutoBackupCycle& t) {
             // Proven under the first salt; another process has since given the vault a new one.
             std::array<std::uint8_t, 16> first_salt{};
             std::iota(first_salt.begin(), first_salt.end(), std::uint8_t{0});
             // Registers the same key bytes again, now tied to first_salt. Once the database holds
             // another salt, the cycle no longer accepts the key and reports the same text as with
             // no key at all. The key must be read and set before the salt is replaced.
             set_vault_key(*current_vault_key(), first_salt);
             t.configure_vault("AQIDBAUGBwgJCgsMDQ4PEA==");
         },
         "库还没解锁"},
        {"short salt", [](AutoBackupCycle& t) { t.configure_vault("AAECAwQFBgc="); },
         "加密盐长度异常"},
        {"writer", [](AutoBackupCycle& t) { t.writer_error_ = "写入失败"; }, "写入失败"},
    };
    for (const auto& item : cases) {
        SetUp();
        item.arrange(*this);
        run_auto_backup_cycle(*state_, steps_);
        // An assertion that stops the test, because the next line reads emitted_[0], which does
        // not exist if nothing was emitted.
        ASSERT_EQ(names(), std::vector<std::string>{"backup-failed"}) << item.what;
        EXPECT_EQ(emitted_[0].payload, item.message) << item.what;
        EXPECT_EQ(pruned_keep_, -1) << item.what;
        EXPECT_TRUE(uploaded_.empty()) << item.what;
    }
}

TEST_F(AutoBackupCycle, DriveOutcomeFollowsTheLocalBackup) {
    drive_linked_ = false;
    run_auto_backup_cycle(*state_, steps_);
    EXPECT_EQ(names(), std::vector<std::string>{"backup-done"});

    SetUp();
    // Set after SetUp(), which clears it. The local backup is still reported as done, and the
    // failed upload adds a second event instead of replacing the first.
    upload_error_ = "云盘上传失败";
    run_auto_backup_cycle(*state_, steps_);
    EXPECT_EQ(names(), (std::vector<std::string>{"backup-done", "drive-failed"}));
    EXPECT_EQ(emitted_[1].payload, "云盘上传失败");
}

TEST_F(AutoBackupCycle, KeepZeroPrunesNothing) {
    // A negative count behaves as 0: the prune step is skipped altogether, while the upload still
    // runs and receives 0, which its stub hands back as "kept".
    state_->settings_cache.lock()->backup_keep = -4;
    run_auto_backup_cycle(*state_, steps_);
    EXPECT_EQ(pruned_keep_, -1);
    EXPECT_EQ(emitted_.back().payload, (nlohmann::ordered_json{{"kept", 0}}));
}

TEST_F(AutoBackupCycle, TheThreadRunsACycleAfterItsFirstDelay) {
    // The thread never ends, so what it uses lives as long as the process.
    static AppState* const state = state_.release();
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::string> seen;
    // This step runs on the background thread while the test waits, so the mutex guards `seen`,
    // and each event wakes the waiting test.
    steps_.emit = [&](std::string_view name, const nlohmann::ordered_json&) {
        std::lock_guard lock(mutex);
        seen.emplace_back(name);
        done.notify_all();
    };
    // The copy has to be taken after emit is replaced above, or the thread would report to the
    // fixture's own stub and the wait would time out.
    static AutoBackupSteps* const steps = new AutoBackupSteps(steps_);
    start_auto_backup_thread(*state, *steps, {std::chrono::milliseconds(1), hours(24)});
    std::unique_lock lock(mutex);
    // The predicate is tested before the first wait, so events that arrive earlier are not missed.
    // The 30 seconds are just an upper limit; the wait ends as soon as both events are in.
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"backup-done", "drive-uploaded"}));
}

}  // namespace
}  // namespace tekamo
