// A set-up or a passphrase change killed at any moment: after a restart every field and every
// image file opens under the passphrase whose salt the database holds (or is plain without one).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <string>

#include "crypto/image_seal.h"
#include "crypto/sealed_field.h"
#include "store/data_dir.h"
#include "tests/vault/vault_test_env.h"
#include "vault/checkpoints.h"
#include "vault/image_passes.h"
#include "vault/key_derivation.h"
#include "vault/startup.h"
#include "vault/vault_ops.h"
#include "vault/vault_rows.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOld = "correct horse";
constexpr const char* kNew = "battery staple";

// Set in the child before the change starts.
std::string_view kill_point;
// Counts down on matching checkpoints only. With 2, the first match leaves 1 and the second
// reaches 0 and kills. The decrement is atomic, so just one caller can see the zero even if
// checkpoints are reached from several threads.
std::atomic<int> kill_at_hit{0};

// SIGKILL cannot be caught, so no destructor, rollback or flush runs in the child; what is on disk
// at that moment is all the restart gets.
void kill_at_checkpoint(std::string_view point) {
    if (point == kill_point && --kill_at_hit == 0) {
        ::raise(SIGKILL);
    }
}

struct KillCase {
    const char* point;
    // Which occurrence of the point kills, counted from 1; 0 goes with "none", where the change
    // runs to its end.
    int hit;
    // Null in the set-up cases where the kill comes before the commit and no vault exists.
    const char* expected;  // the passphrase the database records afterwards
};

// GoogleTest finds this by argument-dependent lookup and shows a case as "image-renamed #3"
// instead of its raw bytes.
void PrintTo(const KillCase& kill, std::ostream* out) {
    *out << kill.point << " #" << kill.hit;
}

// The parent builds a vault under kOld, a forked child changes it to kNew and dies on the way, and
// the parent then plays the restarted process on the same directory.
class PassphraseChangeKillTest : public ::testing::TestWithParam<KillCase> {
  protected:
    void SetUp() override {
        testing::VaultDesktop::get().reset(temp_.path());
        {
            // The lock lasts only for this block, so the command below can take the connection
            // itself.
            auto connection = managed_state().db_conn.lock();
            for (int i = 1; i <= 3; ++i) {
                ids_.push_back(testing::insert_raw_item(*connection, "title " + std::to_string(i),
                                                        "content " + std::to_string(i), "note"));
            }
        }
        // One image left plain, the others sealed by the set-up.
        for (int i = 1; i <= 4; ++i) {
            // File i holds 100 bytes of value i, so the test can rebuild the expected picture from
            // the number in the name.
            testing::put_file(images_dir() / (std::to_string(i) + "_x.png"),
                              std::vector<std::uint8_t>(100, static_cast<std::uint8_t>(i)));
        }
        const Reply reply = testing::VaultDesktop::get().call(
            "enable_encryption", {{"pass", kOld}, {"remember", false}});
        ASSERT_TRUE(reply.ok) << reply.value.dump();
        // Added after set-up, so the passphrase change meets sealed files and a plain one in the
        // same pass. It brings the total to the five files counted at the end.
        testing::put_file(images_dir() / "5_x.png", std::vector<std::uint8_t>(100, 5));
    }

    // The change in a child process that kills itself at the chosen point.
    void run_change_and_kill(const KillCase& kill) {
        // The child inherits the open connection and the vault state in memory. The observer is
        // installed after the fork, so the parent can never kill itself.
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            kill_point = kill.point;
            kill_at_hit = kill.hit;
            set_vault_checkpoint_observer(kill_at_checkpoint);
            // Leaving through _exit skips destructors and exit handlers; otherwise the child would
            // remove the temporary directory that the parent still has to examine.
            const VaultReply reply =
                rekey_vault(managed_state(), current_platform(), kOld, kNew, false);
            ::_exit(reply ? 0 : 1);
        }
        int wait_status = 0;
        ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
        // A checkpoint that is never reached lets the child exit normally, which fails here
        // instead of passing as a survived kill.
        if (std::string_view(kill.point) == "none") {
            ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
        } else {
            ASSERT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL);
        }
    }

    // A new process would start with a fresh connection and no key.
    void restart() {
        // The parent still has its state from before the fork, so both the key and the connection
        // must be replaced for the check to rest on the disk alone.
        clear_vault_key();
        auto reopened = open_database(database_path());
        ASSERT_TRUE(reopened.has_value());
        auto connection = managed_state().db_conn.lock();
        *connection = std::move(*reopened);
        // True means locked: the set-up did not remember the key. The interrupted image change
        // must therefore be settled without any key.
        EXPECT_TRUE(open_vault_at_start(*connection));
    }

    std::vector<std::int64_t> ids_;
    testing::TempDir temp_;
};

TEST_P(PassphraseChangeKillTest, EverythingOpensUnderTheRecordedPassphrase) {
    run_change_and_kill(GetParam());
    restart();
    auto connection = managed_state().db_conn.lock();
    const auto salt = read_enc_salt(*connection).value();
    const std::string verifier = read_setting(*connection, "enc_verifier").value();
    // Derived from the salt found in the database, so salt, verifier and expected passphrase must
    // belong together. The ASSERT below stops a mismatch before it shows up as a failure of every
    // field.
    const VaultKey key = derive_vault_key(GetParam().expected, salt).value();
    ASSERT_TRUE(verify_vault_key(key, verifier));
    for (const std::int64_t id : ids_) {
        for (const char* column : {"title", "content", "note"}) {
            const std::string stored = testing::column_of(*connection, id, column);
            // The associated data binds a value to its row and column, so one stored in the wrong
            // place would not open even under the right key.
            EXPECT_TRUE(unseal_value(key, item_field_aad(id, column), stored).has_value())
                << id << " " << column;
        }
    }
    std::size_t images = 0;
    for (const fs::path& path : list_png_paths(images_dir())) {
        const auto content = testing::file_bytes(path);
        const std::int64_t id = image_file_item_id(path.filename().string());
        const auto opened = open_image_content(key, id, content);
        ASSERT_TRUE(opened.has_value()) << path;
        EXPECT_EQ(*opened, std::vector<std::uint8_t>(100, static_cast<std::uint8_t>(id)));
        ++images;
    }
    // The loop above checks just the files it finds; without this count a lost image would go
    // unnoticed.
    EXPECT_EQ(images, 5u);
    // Staged files end in ".png.vault-staged", which list_png_paths does not return, so the whole
    // directory is walked to catch leftovers.
    for (const fs::directory_entry& entry : fs::directory_iterator(images_dir())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.ends_with(".png")) << name;
    }
    // A marker left behind would tell a later start that there is still an image change to finish.
    EXPECT_FALSE(read_setting(*connection, kImageChangePendingKey).has_value());
}

// The commit is the dividing line: points before it must leave kOld in force, points from it on
// kNew. The third "image-renamed" strikes in the middle of the five files, so the restart has to
// complete a half-done replacement.
INSTANTIATE_TEST_SUITE_P(
    KillPoints, PassphraseChangeKillTest,
    ::testing::Values(KillCase{"image-written", 2, kOld}, KillCase{"images-staged", 1, kOld},
                      KillCase{"committed", 1, kNew}, KillCase{"image-renamed", 3, kNew},
                      KillCase{"images-in-place", 1, kNew}, KillCase{"none", 0, kNew}));

// Set-up seals the image files beside themselves while it seals the rows, and puts them in place
// after the commit: a kill before the commit leaves everything plain, one after it leaves every
// file sealed and no plain copy of the rows once the restart has finished the job.
class SetUpKillTest : public ::testing::TestWithParam<KillCase> {
  protected:
    void SetUp() override {
        testing::VaultDesktop::get().reset(temp_.path());
        auto connection = managed_state().db_conn.lock();
        id_ = testing::insert_raw_item(*connection, "title", "content", "note");
        for (int i = 1; i <= kImages; ++i) {
            testing::put_file(images_dir() / (std::to_string(i) + "_x.png"), plain(i));
        }
        // The recycle bin emptied before the vault existed.
        fs::create_directories(purge_copy().parent_path());
        // VACUUM INTO writes a complete copy of the database to a new file but does not create
        // folders, hence the directory first.
        auto vacuum = connection->prepare("VACUUM INTO ?1");
        ASSERT_TRUE(vacuum && execute_with_text_param(*vacuum, purge_copy().string()));
        // The fingerprint of an empty salt records that the copy was taken without a vault. File
        // and registry row are expected to disappear together once the vault exists.
        ASSERT_TRUE(register_snapshot(*connection, purge_copy().string(), SnapshotKind::PrePurge,
                                      "system:purge_deleted", salt_fingerprint({})));
    }
    // A different byte for each number, so a picture that ends up under another file's name is
    // noticed.
    static std::vector<std::uint8_t> plain(int i) {
        return std::vector<std::uint8_t>(100, static_cast<std::uint8_t>(i));
    }

    static fs::path purge_copy() {
        return resolve_data_dir().path / "snapshots" / "data.db.pre-purge-1";
    }

    static constexpr int kImages = 6;
    std::int64_t id_ = 0;
    testing::TempDir temp_;
};

TEST_P(SetUpKillTest, AfterARestartTheFilesMatchTheRecordedState) {
    const KillCase kill = GetParam();
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        kill_point = kill.point;
        kill_at_hit = kill.hit;
        set_vault_checkpoint_observer(kill_at_checkpoint);
        ::_exit(encrypt_vault(managed_state(), current_platform(), kOld, false) ? 0 : 1);
    }
    int wait_status = 0;
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    // One comparison covers both directions: a named point must end the child by a signal, and
    // "none" must not.
    ASSERT_EQ(WIFSIGNALED(wait_status), std::string_view(kill.point) != "none");

    clear_vault_key();
    auto reopened = open_database(database_path());
    ASSERT_TRUE(reopened.has_value());
    auto connection = managed_state().db_conn.lock();
    *connection = std::move(*reopened);
    const bool sealed = kill.expected != nullptr;
    // A vault without a held key is locked, while a notebook without a vault is not, so the result
    // equals `sealed`.
    EXPECT_EQ(open_vault_at_start(*connection), sealed);
    for (int i = 1; i <= kImages; ++i) {
        const auto content = testing::file_bytes(images_dir() / (std::to_string(i) + "_x.png"));
        if (!sealed) {
            EXPECT_EQ(content, plain(i)) << i;
            continue;
        }
        const VaultKey key =
            derive_vault_key(kill.expected, read_enc_salt(*connection).value()).value();
        // Opening alone does not prove that a file was sealed, so the stored bytes are classified
        // as well.
        EXPECT_NE(classify_image_file(content), ImageFileKind::plain) << i;
        EXPECT_EQ(open_image_content(key, i, content), plain(i)) << i;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(images_dir())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.ends_with(".png")) << name;
    }
    EXPECT_FALSE(read_setting(*connection, kImageChangePendingKey).has_value());
    EXPECT_EQ(testing::column_of(*connection, id_, "title").starts_with("enc:v2:"), sealed);
    // Without a vault the copy is no plainer than the notebook itself.
    EXPECT_EQ(fs::exists(purge_copy()), !sealed);
    // The registry must agree with the disk: no row for a deleted copy, one for a copy that stays.
    EXPECT_EQ(connection->query_int64("SELECT COUNT(*) FROM snapshot_registry").value(),
              sealed ? 0 : 1);
}

// Only "setup-sealed" comes before the commit. The two "image-renamed" cases stop after the first
// or second of six files, leaving the rest to the restart.
INSTANTIATE_TEST_SUITE_P(
    KillPoints, SetUpKillTest,
    ::testing::Values(KillCase{"setup-sealed", 1, nullptr}, KillCase{"setup-committed", 1, kOld},
                      KillCase{"image-renamed", 1, kOld}, KillCase{"image-renamed", 2, kOld},
                      KillCase{"setup-images-in-place", 1, kOld}, KillCase{"none", 0, kOld}));

}  // namespace
}  // namespace tekamo
