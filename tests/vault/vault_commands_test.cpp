// The vault commands through the dispatcher, as the pages call them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/base64.h"
#include "crypto/image_seal.h"
#include "crypto/sealed_field.h"
#include "store/data_dir.h"
#include "tests/vault/vault_test_env.h"
#include "vault/checkpoints.h"
#include "vault/device_key.h"
#include "vault/image_passes.h"
#include "vault/key_derivation.h"
#include "vault/old_copies.h"
#include "vault/startup.h"
#include "vault/status.h"
#include "vault/vault_rows.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::VaultDesktop;

// Tests also pass this with spaces or a newline around it and expect it to be accepted, so
// trimming may touch the ends but not the space in the middle.
constexpr const char* kPass = "correct horse";

// Builds the complete expected reply. Because the warning is null here, comparing against this
// object also asserts that no warning is shown; a test that expects one overwrites that field
// first.
json status(bool enabled, bool unlocked, bool remembered) {
    return json{{"enabled", enabled},
                {"unlocked", unlocked},
                {"remembered", remembered},
                {"warning", nullptr}};
}

// Each test drives the vault through call() and then checks the outcome behind the dispatcher's
// back, in the database rows, the image files and the held key. The desktop, the managed state and
// the vault key outlive a single test, so SetUp has to reset them, while temp_ gives each test its
// own folder.
class VaultCommandTest : public ::testing::Test {
  protected:
    // The desktop is one object for the whole program, so a test that leaves the protector
    // unavailable or sticky windows open would affect the next one without this reset. temp_ is a
    // member and therefore already constructed when its path is taken.
    void SetUp() override { env().reset(temp_.path()); }

    static VaultDesktop& env() { return VaultDesktop::get(); }
    static Reply call(const std::string& command, json args = json::object()) {
        return env().call(command, std::move(args));
    }
    // A failed reply carries its message as a plain JSON string, and the whole text has to match.
    // Tests whose message ends in a variable cause compare a prefix themselves.
    static void expect_error(const Reply& reply, const std::string& text) {
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, json(text));
    }
    // A failed call is recorded with its error text but does not stop the test, so the returned
    // value may then be the error message instead of a status. The round trip through text means
    // that callers compare what survives as JSON.
    static json expect_ok(const Reply& reply) {
        EXPECT_TRUE(reply.ok) << reply.value.dump();
        return json::parse(reply.value.dump());
    }
    static void enable(const char* pass = kPass, bool remember = false) {
        expect_ok(call("enable_encryption", {{"pass", pass}, {"remember", remember}}));
    }

    // The connection guard lives until f has returned, so f should use the connection it is given
    // and not go back through call() or the other helpers, which lock it again. The plain auto
    // return type hands the result back by value, so no reference into the locked connection gets
    // out this way.
    template <typename F>
    static auto with_db(F f) {
        auto connection = managed_state().db_conn.lock();
        return f(*connection);
    }
    // The name is spliced into the SELECT, so it must be a literal column name. A NULL column
    // reads as an empty string, and a missing row throws.
    static std::string column(std::int64_t id, const std::string& name) {
        return with_db([&](Connection& c) { return testing::column_of(c, id, name); });
    }
    // Inserts straight into the table without passing through a command, so the values are stored
    // exactly as given, even when a vault is on.
    static std::int64_t add_item(const std::string& title, const std::string& content,
                                 const std::string& note = "") {
        return with_db(
            [&](Connection& c) { return testing::insert_raw_item(c, title, content, note); });
    }
    // A query that fails makes value() throw, which fails the test instead of passing as a count
    // of zero.
    static std::int64_t count(const std::string& sql) {
        return with_db([&](Connection& c) { return c.query_int64(sql).value(); });
    }
    // The row passes drop the index and its triggers for their writes; they must come back.
    static std::int64_t index_triggers() {
        // The three names are spelled out so that some other trigger on the table cannot stand in
        // for a lost one. A complete set counts 3.
        return count(
            "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'items' "
            "AND name IN ('items_fts_ai', 'items_fts_au', 'items_fts_ad')");
    }
    // Derives from the salt stored at this moment, so a result equal to an earlier key shows that
    // neither the salt nor the derivation has changed. Without a vault there is no salt, and
    // value() throws.
    static std::optional<VaultKey> key_for(const char* pass) {
        const auto salt = with_db([](Connection& c) { return read_enc_salt(c); });
        return derive_vault_key(pass, salt.value()).value();
    }
    fs::path image(const char* name) { return images_dir() / name; }
    // Returns the contents in the order of the names, so two calls with the same list compare byte
    // for byte, before and after a command.
    std::vector<std::vector<std::uint8_t>> image_bytes(std::initializer_list<const char*> names) {
        std::vector<std::vector<std::uint8_t>> all;
        for (const char* name : names) {
            all.push_back(testing::file_bytes(image(name)));
        }
        return all;
    }

    testing::TempDir temp_;
};

TEST_F(VaultCommandTest, FreshDatabaseReportsNothing) {
    EXPECT_EQ(expect_ok(call("security_status")), status(false, false, false));
    // Forgetting is accepted when there is no vault at all; it is refused only once a vault exists
    // and is locked.
    EXPECT_EQ(expect_ok(call("forget_device")), status(false, false, false));
}

TEST_F(VaultCommandTest, SetUpCountsCodePointsOfTheTrimmedPassphrase) {
    // The escape takes exactly four hex digits, so "abcde" after it is ordinary text. The string
    // has 9 code points, but trimming the ASCII and the ideographic spaces leaves 5, one short of
    // the minimum.
    expect_error(call("enable_encryption", {{"pass", " \u3000abcde\u3000 "}, {"remember", false}}),
                 "口令至少 6 个字符");
    EXPECT_EQ(expect_ok(call("security_status")), status(false, false, false));
    // Six code points, which take 18 bytes in UTF-8, so the minimum of 6 is itself accepted.
    EXPECT_EQ(expect_ok(call("enable_encryption", {{"pass", "\u53e3\u4ee4\u53e3\u4ee4\u53e3\u4ee4"},
                                                   {"remember", false}})),
              status(true, true, false));
}

TEST_F(VaultCommandTest, SetUpSealsEveryFieldAndEmptiesTheIndex) {
    const std::int64_t first = add_item("grocery list", "milk and eggs");
    const std::int64_t second = add_item("note", "text", "a note");
    // The database is fresh, so id 2 is the second item. Marking it deleted checks that rows in
    // the trash are sealed too, and the plain API key checks that set-up also covers a secret kept
    // in the settings.
    with_db([](Connection& c) {
        (void)c.exec(
            "UPDATE items SET deleted_at = '2026-01-02T00:00:00.000Z' WHERE id = 2;"
            "INSERT INTO settings (k, v) VALUES ('ai_byok_api_key', 'sk-secret');");
        return 0;
    });
    // Without rows in the index beforehand, the later count of zero would prove nothing.
    ASSERT_GT(count("SELECT COUNT(*) FROM items_fts"), 0);
    EXPECT_EQ(expect_ok(call("enable_encryption", {{"pass", kPass}, {"remember", false}})),
              status(true, true, false));
    for (const std::int64_t id : {first, second}) {
        for (const char* name : {"title", "content", "meta", "note"}) {
            const std::string value = column(id, name);
            // The first item has no note, and an empty field stays empty instead of becoming a
            // sealed empty value. Its meta is '{}', which is not empty and so has to be sealed.
            if (std::string(name) == "note" && id == first) {
                EXPECT_EQ(value, "");
            } else {
                EXPECT_TRUE(value.starts_with("enc:v2:")) << id << " " << name << " " << value;
            }
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM items_fts"), 0);
    EXPECT_EQ(index_triggers(), 3);
    with_db([](Connection& c) {
        EXPECT_TRUE(read_setting(c, "enc_verifier")->starts_with("enc:v2:"));
        EXPECT_TRUE(read_setting(c, "ai_byok_api_key")->starts_with("enc:v2:"));
        EXPECT_EQ(read_setting(c, "aad_version"), "2");
        return 0;
    });
    // With the key held, a second set-up is refused by this message. Once the vault is locked, the
    // same command answers with the LOCKED error instead.
    expect_error(call("enable_encryption", {{"pass", kPass}, {"remember", false}}),
                 "已经设过口令了，想换口令请用「修改口令」");
}

TEST_F(VaultCommandTest, SetUpSealsImagesAndLeavesNoPlainCopyBehind) {
    const std::vector<std::uint8_t> png{'p', 'n', 'g'};
    testing::put_file(image("1_a.png"), png);
    const fs::path data = resolve_data_dir().path;
    // Plain copies taken before the vault existed, and one that is not ours to touch.
    const fs::path outside = temp_.path() / "elsewhere.db";
    with_db([&](Connection& c) {
        // The copies are made before enable(), so all three hold plain rows. Two lie in the data
        // folder and one outside it.
        for (const fs::path& copy : {data / "data.db.pre-restore-1",
                                     data / "snapshots" / "data.db.pre-purge-1", outside}) {
            // SQLite creates the target file of VACUUM INTO but not its folder, so the snapshots
            // folder has to exist first.
            fs::create_directories(copy.parent_path());
            auto vacuum = c.prepare("VACUUM INTO ?1");
            EXPECT_TRUE(execute_with_text_param(*vacuum, copy.string()));
        }
        EXPECT_TRUE(register_snapshot(c, (data / "snapshots" / "data.db.pre-purge-1").string(),
                                      SnapshotKind::PrePurge, "test", salt_fingerprint({})));
        // The outside copy is registered as well, to show that a registry row alone does not
        // permit deletion: the row goes, while the file stays.
        EXPECT_TRUE(register_snapshot(c, outside.string(), SnapshotKind::PrePurge, "test",
                                      salt_fingerprint({})));
        return 0;
    });
    // The name looks like one of the application's own copies, but the target lies outside the
    // data folder. Deleting or emptying it through the link would destroy a foreign file.
    fs::create_symlink(outside, data / "data.db.pre-link");
    testing::put_file(data / "images.pre-restore-1" / "1_a.png", png);

    enable();
    EXPECT_FALSE(fs::exists(data / "data.db.pre-restore-1"));
    EXPECT_FALSE(fs::exists(data / "snapshots" / "data.db.pre-purge-1"));
    EXPECT_FALSE(fs::exists(data / "images.pre-restore-1"));
    EXPECT_TRUE(fs::exists(outside));
    // Both leaving the link and removing it are acceptable. What matters is the check just above,
    // that its target survived.
    EXPECT_TRUE(fs::is_symlink(data / "data.db.pre-link") ||
                !fs::exists(data / "data.db.pre-link"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM snapshot_registry"), 0);
    const auto sealed = testing::file_bytes(image("1_a.png"));
    EXPECT_EQ(classify_image_file(sealed), ImageFileKind::sealed_v2);
    // The number passed for opening is the one that starts the file name, here 1 for 1_a.png; the
    // other image tests follow the same pairing.
    EXPECT_EQ(open_image_content(*key_for(kPass), 1, sealed).value(), png);
}

// Plain copies left beside a vault (a set-up killed after its commit, an older build) are named
// by the status until the next start removes them; sealed copies and what is not a database stay.
TEST_F(VaultCommandTest, AStartUnderAVaultRemovesThePlainCopies) {
    const fs::path data = resolve_data_dir().path;
    const fs::path plain = temp_.path() / "plain.db";
    {
        // The inner block closes this separate database before it is copied, so the copies are
        // taken from a file that no connection still has open.
        auto made = open_database(plain);
        ASSERT_TRUE(made.has_value());
        testing::insert_raw_item(*made, "bank", "card number");
    }
    enable();
    const std::vector<std::uint8_t> png{'p'};
    fs::create_directories(data / "snapshots");
    fs::copy_file(plain, data / "snapshots" / "data.db.pre-purge-1");
    fs::copy_file(plain, data / "data.db.pre-restore-1");
    testing::put_file(data / "images.pre-restore-1" / "1_a.png", png);
    with_db([&](Connection& c) {
        // Taken after enable(), so unlike the two files copied from plain.db this copy holds
        // sealed rows.
        auto vacuum = c.prepare("VACUUM INTO ?1");
        EXPECT_TRUE(execute_with_text_param(*vacuum, (data / "data.db.pre-restore-2").string()));
        return 0;
    });
    // Both image folders hold the same plain byte, yet only the first is expected to go. The
    // difference is the database copy with the same number: number 1 is plain, number 2 is sealed,
    // and the folder shares its fate.
    testing::put_file(data / "images.pre-restore-2" / "1_a.png", png);
    // The name fits the pattern, but a single byte is not a database, so it is neither counted in
    // the warning nor removed.
    testing::put_file(data / "snapshots" / "data.db.pre-purge-junk", png);

    const json before = expect_ok(call("security_status"));
    ASSERT_TRUE(before["warning"].is_string());
    // The two are pre-purge-1 and pre-restore-1. The space before the digit keeps a count such as
    // 12 from matching.
    EXPECT_NE(before["warning"].get<std::string>().find(" 2 份没有加密的数据库副本"),
              std::string::npos);

    // Dropping the key and running the start step imitates a restart within the same process.
    // Nothing was remembered, so the vault comes up locked.
    clear_vault_key();
    EXPECT_TRUE(with_db([](Connection& c) { return open_vault_at_start(c); }));
    for (const char* gone :
         {"snapshots/data.db.pre-purge-1", "data.db.pre-restore-1", "images.pre-restore-1"}) {
        EXPECT_FALSE(fs::exists(data / gone)) << gone;
    }
    for (const char* kept :
         {"data.db.pre-restore-2", "images.pre-restore-2", "snapshots/data.db.pre-purge-junk"}) {
        EXPECT_TRUE(fs::exists(data / kept)) << kept;
    }
    // The comparison includes the null warning, so it also shows that the copies are no longer
    // reported.
    EXPECT_EQ(expect_ok(call("security_status")), status(true, false, false));
}

// The text given to runtime_error comes back in the command's reply, which lets the test tell this
// failure from a real one.
struct InjectedFault : std::runtime_error, ExpectedFailure {
    InjectedFault() : std::runtime_error("injected") {}
};

TEST_F(VaultCommandTest, AFaultBeforeTheSetUpCommitsLeavesNoVaultAndNoKey) {
    const std::int64_t id = add_item("title", "content");
    testing::put_file(image("1_a.png"), std::vector<std::uint8_t>{'p'});
    // The observer is called with the name of each checkpoint and throws at the one reached after
    // sealing but before the commit. Every other point passes.
    set_vault_checkpoint_observer([](std::string_view point) {
        if (point == "setup-sealed") {
            throw InjectedFault();
        }
    });
    const Reply reply = call("enable_encryption", {{"pass", kPass}, {"remember", false}});
    // The observer is global, so it has to be cleared before anything else runs, or later set-ups
    // would throw too. This line is reached because the fault comes back as a failed reply and not
    // as an exception.
    set_vault_checkpoint_observer(nullptr);
    expect_error(reply, "异步执行异常: injected");
    EXPECT_FALSE(vault_key_held());
    EXPECT_FALSE(managed_state().locked.load());
    EXPECT_EQ(column(id, "title"), "title");
    EXPECT_EQ(expect_ok(call("security_status")), status(false, false, false));
    // The files sealed meanwhile were staged beside the originals and are gone again.
    EXPECT_EQ(testing::file_bytes(image("1_a.png")), std::vector<std::uint8_t>{'p'});
    EXPECT_FALSE(fs::exists(staged_image_path(image("1_a.png"))));
    EXPECT_EQ(index_triggers(), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM items_fts WHERE items_fts MATCH 'content'"), 1);
    // Finding a row added afterwards shows that the restored triggers still feed the index, not
    // merely that they exist.
    add_item("later", "words");
    EXPECT_EQ(count("SELECT COUNT(*) FROM items_fts WHERE items_fts MATCH 'words'"), 1);
}

TEST_F(VaultCommandTest, UnlockChecksThePassphraseAndKeepsAHeldKey) {
    expect_error(call("unlock_vault", {{"pass", kPass}, {"remember", false}}),
                 "这个库没有设过口令");
    enable();
    // A wrong passphrase given while the vault is open is an error, but it must not drop the key
    // already held, as the status right after confirms.
    expect_error(call("unlock_vault", {{"pass", "wrong horse"}, {"remember", false}}), "口令不对");
    EXPECT_EQ(expect_ok(call("security_status")), status(true, true, false));

    EXPECT_EQ(expect_ok(call("lock_vault")), status(true, false, false));
    EXPECT_TRUE(managed_state().locked.load());
    // While locked, commands that would change the vault's settings are turned away before they
    // look at their own arguments or state.
    expect_error(call("forget_device"), "LOCKED: 已锁定，请先输入口令解锁");
    expect_error(call("enable_encryption", {{"pass", kPass}, {"remember", false}}),
                 "LOCKED: 已锁定，请先输入口令解锁");
    expect_error(call("unlock_vault", {{"pass", "wrong horse"}, {"remember", false}}), "口令不对");
    EXPECT_TRUE(managed_state().locked.load());

    // The spaces in front and the newline behind are trimmed before the key is derived, as at
    // set-up; otherwise the derived key would differ.
    EXPECT_EQ(expect_ok(call("unlock_vault", {{"pass", "  correct horse\n"}, {"remember", true}})),
              status(true, true, true));
    EXPECT_FALSE(managed_state().locked.load());
    // Forgetting keeps this run unlocked.
    EXPECT_EQ(expect_ok(call("forget_device")), status(true, true, false));
}

TEST_F(VaultCommandTest, RememberingNeedsTheDataProtection) {
    env().protector.available = false;
    // Failing to store the device key does not undo the set-up: the reply is still a success, with
    // remembered false although true was asked for.
    EXPECT_EQ(expect_ok(call("enable_encryption", {{"pass", kPass}, {"remember", true}})),
              status(true, true, false));
    EXPECT_FALSE(fs::exists(device_key_path()));
    // The desktop's keyring is named, with the protector's own cause.
    const auto saved = save_device_key(current_platform(), *key_for(kPass));
    ASSERT_FALSE(saved);
    // The status above carries no warning, so the save is called directly to see the cause. The
    // part after the colon is the text returned by the fake protector.
    EXPECT_EQ(
        saved.error(),
        "无法用桌面钥匙环（Secret Service）加密密钥：no place to keep the user's wrapping key");
}

TEST_F(VaultCommandTest, ASaltUnderEightBytesFailsTheDerivation) {
    with_db([](Connection& c) {
        // Seven bytes is one below the minimum of eight, and the error reports both numbers.
        const std::vector<std::uint8_t> salt(7, 1);
        EXPECT_TRUE(write_setting(c, "enc_salt", base64_encode(salt)));
        // The salt and the verifier are both written so that the database counts as having a
        // vault. This verifier matches no passphrase, but the reply is the derivation error, not a
        // wrong passphrase.
        EXPECT_TRUE(write_setting(c, "enc_verifier", "enc:v2:AAAA"));
        return 0;
    });
    expect_error(
        call("unlock_vault", {{"pass", kPass}, {"remember", false}}),
        "派生密钥失败：salt is too short（盐长 7 字节，至少需要 8 字节，库文件可能已损坏）");
}

TEST_F(VaultCommandTest, LockClosesStickyNotesEvenWithoutAVault) {
    Platform& platform = *current_platform();
    for (const char* label : {"sticky-1", "sticky-2"}) {
        WindowSpec spec;
        spec.label = label;
        ASSERT_TRUE(platform.create_window(spec));
    }
    // Throws away the lines produced by opening the windows, so an event found further down can
    // only come from the commands that follow.
    env().take_lines();
    // The command fails because there is nothing to lock, yet the sticky notes must be closed by
    // then, as the next call shows.
    expect_error(call("lock_vault"), "还没设过口令，没有可锁的东西");
    EXPECT_EQ(expect_ok(call("list_open_stickies")), json::array());
    bool emitted = false;
    for (const json& line : env().take_lines()) {
        // Lines without an event field yield an empty string here instead of throwing, and one
        // matching line is enough.
        emitted = emitted || line.value("event", "") == "stickies-changed";
    }
    EXPECT_TRUE(emitted);
    EXPECT_FALSE(managed_state().locked.load());
}

TEST_F(VaultCommandTest, ChangeStopsAtAnImageThatWillNotOpenAndChangesNothing) {
    enable();
    const auto key = current_vault_key().value();
    testing::put_file(image("1_a.png"), seal_image_blob(key, 1, std::vector<std::uint8_t>{1}));
    // Sealed for the right number, 2, but under a key filled with nines, so opening it with the
    // vault's key fails.
    testing::put_file(image("2_b.png"),
                      seal_image_blob(testing::key_of(9), 2, std::vector<std::uint8_t>{2}));
    const auto before = image_bytes({"1_a.png", "2_b.png"});
    const Reply reply =
        call("change_passphrase", {{"old", kPass}, {"new", "battery staple"}, {"remember", false}});
    ASSERT_FALSE(reply.ok);
    const std::string text = reply.value.get<std::string>();
    // Only one file is counted and named, because 1_a.png opens. The text after the name is the
    // cause, so only the prefix is compared.
    EXPECT_TRUE(text.starts_with("有 1 张图片解不开，已中止，口令没有改动：2_b.png: ")) << text;
    EXPECT_EQ(image_bytes({"1_a.png", "2_b.png"}), before);
    // Two separate checks: the key held in memory is unchanged, and so is the stored salt from
    // which the passphrase yields it.
    EXPECT_EQ(current_vault_key(), key);
    EXPECT_EQ(key_for(kPass), key);
}

TEST_F(VaultCommandTest, ChangeReencryptsEverythingUnderTheNewPassphrase) {
    const std::int64_t id = add_item("title", "content");
    testing::put_file(image("1_a.png"), std::vector<std::uint8_t>{'p'});
    // Remembered here and not in the later change, so the change has to remove the device key file
    // that this call leaves.
    enable(kPass, true);
    const fs::path backups = temp_.path() / "backups";
    // The files hold one byte each, so the count of 2 in the warning cannot depend on their being
    // readable backups.
    testing::put_file(backups / "a.tkmbak", std::vector<std::uint8_t>{1});
    testing::put_file(backups / "b.tkmbak", std::vector<std::uint8_t>{1});
    with_db([&](Connection& c) { return write_setting(c, "backup_dir", backups.string()); });

    // Both values are bad: the old passphrase is wrong, and the new one has only 5 characters once
    // trimmed. The reply names the length, so that is checked before the old passphrase.
    expect_error(call("change_passphrase", {{
                                                "old",
                                                "wrong",
                                            },
                                            {"new", " 12345 "},
                                            {"remember", false}}),
                 "新口令至少 6 个字符");
    expect_error(call("change_passphrase",
                      {{"old", "wrong horse"}, {"new", "battery staple"}, {"remember", false}}),
                 "原口令不对");
    const json changed = expect_ok(call(
        "change_passphrase", {{"old", kPass}, {"new", "battery staple"}, {"remember", false}}));
    EXPECT_EQ(
        changed["warning"],
        "已清理旧口令快照。注意：检测到备份目录中有 2 份历史备份（.tkmbak），它们仍然使用原口令"
        "加密；如需更新请重新创建备份。");
    EXPECT_EQ(changed["remembered"], false);
    EXPECT_FALSE(fs::exists(device_key_path()));
    const VaultKey key = key_for("battery staple").value();
    EXPECT_EQ(current_vault_key(), key);
    // The value is bound to its row and column, so it opens only with the same id and column name
    // it was sealed for.
    EXPECT_EQ(unseal_value(key, item_field_aad(id, "content"), column(id, "content")).value(),
              "content");
    EXPECT_EQ(open_image_content(key, 1, testing::file_bytes(image("1_a.png"))).value(),
              std::vector<std::uint8_t>{'p'});
    EXPECT_FALSE(fs::exists(staged_image_path(image("1_a.png"))));
    expect_ok(call("lock_vault"));
    expect_error(call("unlock_vault", {{"pass", kPass}, {"remember", false}}), "口令不对");
    expect_ok(call("unlock_vault", {{"pass", "battery staple"}, {"remember", false}}));
}

TEST_F(VaultCommandTest, ChangeRollsBackWhenAFieldDoesNotOpen) {
    const std::int64_t id = add_item("title", "content");
    // Many rows, the last one also unreadable: the rows are opened on several threads, yet the
    // failure named is the first in table order.
    for (int i = 0; i < 200; ++i) {
        add_item("filler " + std::to_string(i), "content");
    }
    const std::int64_t last = add_item("title", "content");
    testing::put_file(image("1_a.png"), std::vector<std::uint8_t>{'p'});
    enable();
    const VaultKey key = current_vault_key().value();
    const auto images_before = image_bytes({"1_a.png"});
    // The binding to the row and column is correct for the first item, so there the failure is due
    // to the key alone.
    const std::string foreign = seal_field(testing::key_of(9), item_field_aad(id, "title"), "x");
    with_db([&](Connection& c) {
        auto update = c.prepare("UPDATE items SET title = ?1 WHERE id IN (?2, ?3)");
        return update->bind_all({foreign, id, last}) && update->run();
    });
    // Both the first and the last row are unreadable, and the message must name the first id
    // whichever thread fails sooner.
    expect_error(
        call("change_passphrase", {{"old", kPass}, {"new", "battery staple"}, {"remember", false}}),
        "修改口令失败，数据没有改动：条目 #" + std::to_string(id) +
            " 列 title 用旧密钥解密失败 (AuthFailed)，换口令中止");
    // The image opened without trouble, but a failure in the rows must leave it byte for byte as
    // it was and remove any staged replacement.
    EXPECT_EQ(image_bytes({"1_a.png"}), images_before);
    EXPECT_FALSE(fs::exists(staged_image_path(image("1_a.png"))));
    EXPECT_EQ(current_vault_key(), key);
    EXPECT_EQ(key_for(kPass), key);
    EXPECT_EQ(column(id, "title"), foreign);
}

TEST_F(VaultCommandTest, RemovalLeavesEverythingPlainAndRefillsTheIndex) {
    const std::int64_t id = add_item("grocery list", "milk and eggs");
    testing::put_file(image("1_a.png"), std::vector<std::uint8_t>{'p'});
    enable(kPass, true);
    ASSERT_TRUE(fs::exists(device_key_path()));
    expect_error(call("disable_encryption", {{"pass", "wrong horse"}}), "口令不对");
    EXPECT_EQ(expect_ok(call("disable_encryption", {{"pass", " correct horse "}})),
              status(false, false, false));
    EXPECT_EQ(column(id, "title"), "grocery list");
    EXPECT_EQ(column(id, "content"), "milk and eggs");
    EXPECT_EQ(testing::file_bytes(image("1_a.png")), std::vector<std::uint8_t>{'p'});
    // The index was emptied at set-up, so the one row comes from the removal filling it again.
    EXPECT_EQ(count("SELECT COUNT(*) FROM items_fts"), 1);
    // All three settings have to go, since their presence marks a database as having a vault; the
    // last call below then finds none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE k IN ('enc_salt', 'enc_verifier', "
                    "'aad_version')"),
              0);
    add_item("later", "words");
    EXPECT_EQ(count("SELECT COUNT(*) FROM items_fts WHERE items_fts MATCH 'words'"), 1);
    EXPECT_FALSE(fs::exists(device_key_path()));
    expect_error(call("disable_encryption", {{"pass", kPass}}), "这个库没有设过口令");
}

TEST_F(VaultCommandTest, RemovalChangesNothingWhenAnImageOrAFieldDoesNotOpen) {
    const std::int64_t id = add_item("title", "content");
    enable();
    const VaultKey key = current_vault_key().value();
    testing::put_file(image("1_a.png"), seal_image_blob(key, 1, std::vector<std::uint8_t>{1}));
    testing::put_file(image("2_b.png"),
                      seal_image_blob(testing::key_of(9), 2, std::vector<std::uint8_t>{2}));
    const auto before = image_bytes({"1_a.png", "2_b.png"});
    const Reply reply = call("disable_encryption", {{"pass", kPass}});
    ASSERT_FALSE(reply.ok);
    EXPECT_TRUE(reply.value.get<std::string>().starts_with(
        "有 1 张图片解不开，已中止，数据没有改动：2_b.png: "));
    EXPECT_EQ(image_bytes({"1_a.png", "2_b.png"}), before);

    // Removing the bad image lets the second attempt get past the image check and reach the rows.
    fs::remove(image("2_b.png"));
    const std::string foreign = seal_field(testing::key_of(9), item_field_aad(id, "note"), "x");
    with_db([&](Connection& c) {
        auto update = c.prepare("UPDATE items SET note = ?1 WHERE id = ?2");
        return update->bind_all({foreign, id}) && update->run();
    });
    expect_error(call("disable_encryption", {{"pass", kPass}}),
                 "关闭加密失败，数据没有改动：条目 #" + std::to_string(id) +
                     " 列 note 解密失败 (AuthFailed)，已中止，数据库未修改");
    EXPECT_EQ(image_bytes({"1_a.png"})[0], before[0]);
    // The title is readable and could have been written back plain, so finding it still sealed
    // shows that the removal is all or nothing.
    EXPECT_TRUE(column(id, "title").starts_with("enc:v2:"));
    EXPECT_EQ(expect_ok(call("security_status")), status(true, true, false));
}

TEST_F(VaultCommandTest, ChangeRemovesOnlyOurOwnCopiesOfTheOldKey) {
    enable();
    const fs::path data = resolve_data_dir().path;
    const fs::path outside = temp_.path() / "keep.db";
    with_db([&](Connection& c) {
        // Both copies are sealed under the key about to be replaced, and this test registers
        // neither. The one in the data folder is therefore found by its name, while the outside
        // one must stay.
        for (const fs::path& copy : {data / "data.db.pre-restore-1", outside}) {
            auto vacuum = c.prepare("VACUUM INTO ?1");
            EXPECT_TRUE(execute_with_text_param(*vacuum, copy.string()));
        }
        return 0;
    });
    fs::create_symlink(outside, data / "data.db.pre-restore-2");
    // A leftover work folder may also hold data under the old key, so a change removes it too.
    fs::create_directories(data / ".work-1");
    expect_ok(call("change_passphrase",
                   {{"old", kPass}, {"new", "battery staple"}, {"remember", false}}));
    EXPECT_FALSE(fs::exists(data / "data.db.pre-restore-1"));
    EXPECT_FALSE(fs::exists(data / ".work-1"));
    EXPECT_TRUE(fs::exists(outside));
}

TEST_F(VaultCommandTest, UnlockSealsImageFilesLeftPlainAndTheStatusNamesThemMeanwhile) {
    enable();
    expect_ok(call("lock_vault"));
    // What a set-up cut short, or another process that did not know of the vault, leaves.
    const std::vector<std::uint8_t> png{'p', 'n', 'g'};
    testing::put_file(image("7_a.png"), png);
    const auto other_key_file = seal_image_blob(testing::key_of(9), 8, png);
    testing::put_file(image("8_b.png"), other_key_file);
    // The target does not exist, so the link dangles. It must be neither followed nor replaced by
    // a sealed file.
    fs::create_symlink(temp_.path() / "outside.png", image("9_link.png"));
    json locked = status(true, false, false);
    // The count is 1: only 7_a.png is plain, while the file sealed under another key and the link
    // are not included.
    locked["warning"] = "有 1 张图片还没有加密，解锁后会自动加密";
    EXPECT_EQ(expect_ok(call("security_status")), locked);

    EXPECT_EQ(expect_ok(call("unlock_vault", {{"pass", kPass}, {"remember", false}})),
              status(true, true, false));
    const auto sealed = testing::file_bytes(image("7_a.png"));
    EXPECT_EQ(classify_image_file(sealed), ImageFileKind::sealed_v2);
    EXPECT_EQ(open_image_content(*key_for(kPass), 7, sealed).value(), png);
    // Sealed under another key, or not ours: left as they are.
    EXPECT_EQ(testing::file_bytes(image("8_b.png")), other_key_file);
    EXPECT_TRUE(fs::is_symlink(image("9_link.png")));
    EXPECT_FALSE(fs::exists(staged_image_path(image("7_a.png"))));
    EXPECT_EQ(expect_ok(call("security_status")), status(true, true, false));
}

TEST_F(VaultCommandTest, KeyChangesKeepWhatAnUnfinishedRestoreStillNeeds) {
    enable();
    const fs::path data = resolve_data_dir().path;
    // Read before the change, so the copy registered below is recorded under the salt being
    // replaced, which would normally mark it for removal.
    const auto old_salt = with_db([](Connection& c) { return read_enc_salt(c).value(); });
    // A restore under way (or cut short): its folder and the copies it rolls back from.
    const std::vector<std::uint8_t> png{'p'};
    testing::put_file(data / ".restore-1" / "data.db", png);
    testing::put_file(data / "images.pre-restore-1" / "1_a.png", png);
    const fs::path database_copy = data / "data.db.pre-restore-1";
    with_db([&](Connection& c) {
        auto vacuum = c.prepare("VACUUM INTO ?1");
        EXPECT_TRUE(execute_with_text_param(*vacuum, database_copy.string()));
        EXPECT_TRUE(register_snapshot(c, database_copy.string(), SnapshotKind::PreRestore, "test",
                                      salt_fingerprint(old_salt)));
        return 0;
    });
    expect_ok(call("change_passphrase",
                   {{"old", kPass}, {"new", "battery staple"}, {"remember", false}}));
    for (const char* kept : {".restore-1", "images.pre-restore-1", "data.db.pre-restore-1"}) {
        EXPECT_TRUE(fs::exists(data / kept)) << kept;
    }
    // The registry row has to stay with its file, or the copy would no longer be known once the
    // restore is finished.
    EXPECT_EQ(count("SELECT COUNT(*) FROM snapshot_registry"), 1);

    // The restore side's own answer replaces the look at the folders.
    set_unfinished_restore_check([](const fs::path&) { return false; });
    // The first change succeeded, so the current passphrase is now the new one. This time the
    // check reports no restore under way, and the same leftovers are removed.
    expect_ok(call("change_passphrase",
                   {{"old", "battery staple"}, {"new", "correct horse"}, {"remember", false}}));
    // The check is global as well, so it is cleared before the assertions to keep it from
    // answering in later tests.
    set_unfinished_restore_check(nullptr);
    EXPECT_FALSE(fs::exists(data / ".restore-1"));
    EXPECT_FALSE(fs::exists(data / "images.pre-restore-1"));
}

TEST_F(VaultCommandTest, CopiesAreNeverPrunedThroughASnapshotsLink) {
    const fs::path data = resolve_data_dir().path;
    const fs::path elsewhere = temp_.path() / "elsewhere";
    with_db([&](Connection& c) {
        fs::create_directories(elsewhere);
        auto vacuum = c.prepare("VACUUM INTO ?1");
        EXPECT_TRUE(execute_with_text_param(*vacuum, (elsewhere / "data.db.pre-purge-1").string()));
        // The registered path runs through data/snapshots, which does not exist yet; it leads to
        // the real file only once the link below is in place.
        EXPECT_TRUE(register_snapshot(c, (data / "snapshots" / "data.db.pre-purge-1").string(),
                                      SnapshotKind::PrePurge, "test", salt_fingerprint({})));
        return 0;
    });
    testing::put_file(elsewhere / "images.pre-restore-1" / "1_a.png", std::vector<std::uint8_t>{1});
    // The link is created last because its name must still be free. From here on, the registered
    // copy looks as if it lay in the data folder.
    fs::create_directory_symlink(elsewhere, data / "snapshots");
    enable();
    // The copies are plain and reachable under names that are normally removed, so they survive
    // only if the pruning does not go through the linked folder.
    EXPECT_TRUE(fs::exists(elsewhere / "data.db.pre-purge-1"));
    EXPECT_TRUE(fs::exists(elsewhere / "images.pre-restore-1" / "1_a.png"));
}

}  // namespace
}  // namespace tekamo
