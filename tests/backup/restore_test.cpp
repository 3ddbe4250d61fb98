// Restoring archives: the round trip of every row and image, the vault state afterwards, refused
// archives that change nothing, both failure states of the swap-in, a crash in the middle and its
// undo, and the pruning of pre-restore copies.
#include "backup/restore.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "backup/archive.h"
#include "backup/interrupted_restore.h"
#include "backup/swap_in.h"
#include "backup/writer.h"
#include "common/base64.h"
#include "crypto/sealed_field.h"
#include "store/data_dir.h"
#include "store/db.h"
#include "store/restore_journal.h"
#include "tests/backup/reference.h"
#include "tests/store/image_fixtures.h"
#include "tests/store/image_test_env.h"
#include "vault/old_copies.h"
#include "vault/vault_rows.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ImageDesktop;
using testing::run_reference;
using testing::slurp;
using testing::spit;

// The passphrase of archives made without a vault. craft and entries_of use it too, so they work
// only on archives under this one.
constexpr const char* kPass = "restore passphrase";

// Runs commands inside the test process through env_, so a test can reach the connection, the
// vault key and the observer of the swap directly. The desktop object is shared by all tests,
// hence the reset before each one.
class Restore : public ::testing::Test {
  public:
    void SetUp() override {
        env_.reset(dir_.path());
        // Set straight in the settings cache, so that archives land in this test's folder.
        managed_state().settings_cache.lock()->backup_dir = backups().string();
        // The observer is one slot for the whole process. Tests put lambdas in it that hold
        // references to their own locals, so it is emptied before and after each test; a leftover
        // would be called with dead references.
        swap_in_observer() = nullptr;
    }
    void TearDown() override { swap_in_observer() = nullptr; }

    fs::path backups() const { return dir_.path() / "backups"; }
    fs::path data() const { return images_dir().parent_path(); }

    // For commands that must succeed. The value goes through text and back, so callers get an
    // ordinary json whatever type the reply uses.
    json ok(const std::string& command, json args = json::object()) {
        const Reply reply = env_.call(command, std::move(args));
        EXPECT_TRUE(reply.ok) << command << ": " << reply.value.dump();
        return json::parse(reply.value.dump());
    }

    // For commands that must fail. An error that is a string comes back without quotes, so it can
    // be compared directly with the expected text; anything else is dumped.
    std::string refusal(const std::string& command, json args = json::object()) {
        const Reply reply = env_.call(command, std::move(args));
        EXPECT_FALSE(reply.ok) << command;
        return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
    }

    void exec(const std::string& sql) {
        // ASSERT leaves only this function, not the calling test. A failed statement marks the
        // test as failed, but its next lines still run.
        ASSERT_TRUE(managed_state().db_conn.lock()->exec(sql)) << sql;
    }

    std::int64_t add_text(const std::string& content) {
        return ok("create_item", {{"content", content}})["item"]["id"];
    }

    std::int64_t add_image(std::uint32_t width) {
        // The height is fixed, so the width is what makes two pictures differ.
        const Bytes png = testing::png_file(testing::pattern_picture(width, 7, ColorType::rgba8));
        return ok("save_image", {{"data", base64_encode(png)}})["id"];
    }

    // Builds just the state of a vault: the salt and verifier rows and the key in memory. Items
    // already stored are not sealed. The old rows are deleted first, so a second call swaps one
    // vault for another, as the cases with a foreign archive do.
    void set_up_vault(const std::string& passphrase, std::uint8_t salt_fill) {
        BackupSalt salt{};
        salt.fill(salt_fill);
        exec("DELETE FROM settings WHERE k IN ('enc_salt', 'enc_verifier')");
        exec("INSERT INTO settings(k, v) VALUES ('enc_salt', '" + base64_encode(salt) +
             "'), ('enc_verifier', 'enc:v2:x')");
        set_vault_key(derive_backup_key(passphrase, salt).value());
    }

    // Passing nullptr sends a JSON null, meaning no passphrase, as used when a vault is open.
    std::string backup(const json& pass = kPass) {
        return ok("backup_create", {{"pass", pass}})["path"];
    }

    // Every column of every row of items and settings, and each image's name and SHA-256.
    std::string dump() {
        std::string out;
        // The guard is held until the function returns, so callers release their own before they
        // call dump().
        auto connection = managed_state().db_conn.lock();
        for (const char* table : {"items", "settings"}) {
            // The columns come from the table itself, so a column added to the schema later is
            // compared without a change here.
            const auto columns = table_columns(*connection, "main", table).value();
            std::string select;
            for (const std::string& column : columns) {
                // Builds one expression, for two columns quote(a) || '|' || quote(b). quote()
                // never gives NULL, so a single NULL value does not wipe out the row's text.
                select += (select.empty() ? "" : " || '|' || ") + ("quote(" + column + ")");
            }
            auto statement =
                connection->prepare("SELECT " + select + " FROM " + table + " ORDER BY rowid");
            while (statement->step().value()) {
                out += std::string(statement->column_text(0).value_or("?")) + "\n";
            }
        }
        std::vector<std::string> images;
        // A test without pictures may have no images folder yet; the error code turns that into an
        // empty list.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(images_dir(), ec)) {
            images.push_back(entry.path().filename().string() + " " +
                             content_hash(slurp(entry.path())));
        }
        std::sort(images.begin(), images.end());
        for (const std::string& image : images) {
            out += image + "\n";
        }
        return out;
    }

    std::vector<std::int64_t> search(const std::string& query) {
        std::vector<std::int64_t> ids;
        const json listed = ok("list_items", {{"query", query}});
        for (const json& item : listed["items"]) {
            ids.push_back(item["id"]);
        }
        return ids;
    }

    // Work folders of a restore still in the data folder. The journal and the pre-restore copies
    // have other names and are checked separately.
    std::vector<std::string> leftovers() {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(data(), ec)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(kRestoreFolderPrefix)) {
                names.push_back(name);
            }
        }
        return names;
    }

    // An archive of a hand-made payload: the entries as (name, bytes), through the Python writer.
    std::string craft(const std::vector<std::pair<std::string, std::string>>& entries) {
        // The writer takes the output path, then one name=file argument per entry, and the order
        // of the arguments is the order in the payload.
        std::vector<std::string> args = {"pack", (dir_.path() / "crafted.payload").string()};
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // The bytes go into files named by position, because entry names such as "images/../x"
            // or "images/" could not serve as file names here.
            const fs::path file = dir_.path() / ("entry" + std::to_string(i));
            spit(file, entries[i].second);
            args.push_back(entries[i].first + "=" + file.string());
        }
        EXPECT_EQ(run_reference(args, dir_.path() / "py").exit_code, 0);
        // One fixed path: a second call overwrites the archive of the first, so an archive must be
        // used before the next is made.
        const std::string archive = (dir_.path() / "crafted.tkmbak").string();
        const auto run =
            run_reference({"encrypt", (dir_.path() / "crafted.payload").string(), archive, kPass},
                          dir_.path() / "py");
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return archive;
    }

    // The payload entries of a real backup, decrypted by the Python reader.
    std::vector<std::pair<std::string, std::string>> entries_of(const std::string& archive) {
        const fs::path plain = dir_.path() / "plain.bin";
        EXPECT_EQ(run_reference({"decrypt", archive, plain.string(), kPass}, dir_.path() / "py")
                      .exit_code,
                  0);
        const auto run = run_reference(
            {"unpack", plain.string(), (dir_.path() / "unpacked").string()}, dir_.path() / "py");
        std::vector<std::pair<std::string, std::string>> entries;
        const auto names = json::parse(run.out).get<std::vector<std::string>>();
        // File number i belongs to names[i], so the order of the payload is kept: the database
        // first, the images after it, the manifest last.
        for (std::size_t i = 0; i < names.size(); ++i) {
            entries.emplace_back(names[i], slurp(dir_.path() / "unpacked" / std::to_string(i)));
        }
        return entries;
    }

    testing::TempDir dir_;
    ImageDesktop& env_ = ImageDesktop::get();
};

TEST_F(Restore, RoundTripBringsBackEveryRowAndImage) {
    const std::int64_t kept = add_text("the quokka note");
    add_text("https://example.com/quokka");
    const std::int64_t card = add_text("4111 1111 1111 1111");
    const std::int64_t binned = add_text("binned quokka");
    ok("delete_item", {{"id", binned}});
    add_image(11);
    add_image(13);
    // Taken after the deletion, so the binned row with its deletion time is part of what must come
    // back.
    const std::string before = dump();
    const auto found = search("quokka");
    // Two of the three quokka texts: the binned one is not found.
    ASSERT_EQ(found.size(), 2u);
    ASSERT_EQ(search("4111"), std::vector<std::int64_t>{card});
    const std::string archive = backup();

    // Changes after the backup: a new item, edited ones, a lost image.
    add_text("added later quokka");
    // These changes cover an added row, a changed row, a deleted one and a lost file, so the
    // restore has to undo each kind.
    ok("update_item", {{"id", kept}, {"patch", {{"content", "edited"}}}});
    ok("delete_item", {{"id", card}});
    ASSERT_EQ(search("4111"), std::vector<std::int64_t>{});  // searched, so remembered as gone
    fs::remove(fs::directory_iterator(images_dir())->path());
    ASSERT_NE(dump(), before);

    const json result = ok("backup_restore", {{"path", archive}, {"pass", kPass}});
    // Six rows exist, four texts and two pictures; the answer counts the five that are not binned.
    // The image count is of files, two for each picture.
    EXPECT_EQ(result["items"], 5);
    EXPECT_EQ(result["images"], 4);
    EXPECT_TRUE(fs::exists(result["old_kept_at"].get<std::string>()));
    // Restoring again over the data just restored must work as well. The first nine characters,
    // {"items":, also fix the key that comes first in the answer.
    EXPECT_EQ(
        env_.call("backup_restore", {{"path", archive}, {"pass", kPass}}).value.dump().substr(0, 9),
        R"({"items":)");
    EXPECT_EQ(dump(), before);
    // The search must find the old rows again. For "4111" an empty result was seen shortly before,
    // and it must not outlive the restore.
    EXPECT_EQ(search("quokka"), found);
    EXPECT_EQ(search("4111"), std::vector<std::int64_t>{card});
    auto connection = managed_state().db_conn.lock();
    // The table of live counts must agree with a count over the rows after they have been
    // replaced.
    EXPECT_EQ(
        connection->query_int64("SELECT SUM(live) FROM item_live_counts").value(),
        connection->query_int64("SELECT COUNT(*) FROM items WHERE deleted_at IS NULL").value());
    connection.release();
    EXPECT_FALSE(managed_state().locked);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Restore, VaultStateFollowsTheRestoredData) {
    struct Case {
        std::string name;
        // A function and not a ready path, because the archive must be made after the reset for
        // this case, and because it also leaves the live vault in the state the case needs.
        std::function<std::string(Restore&)> make;  // the archive; the live state after it
        json pass;
        bool locked_after;
        bool key_held_after;
        std::string expected_error;
        // Null for most cases: the user is told something only when the vault has become another
        // one or is gone.
        json notice = nullptr;  // what the answer tells the user about the vault
    };
    const std::string another_key = std::string(kVaultKeyFromBackupNotice);
    const std::string vault_removed = std::string(kVaultRemovedByRestoreNotice);
    const std::vector<Case> cases = {
        {"same vault, unlocked: no passphrase needed",
         [](Restore& t) {
             // The archive was made with the key that is still in memory, so the restore uses that
             // key and the wrong passphrase sent along does no harm.
             t.set_up_vault("vault one pass", 1);
             return t.backup(nullptr);
         },
         "wrong but unused", false, true, ""},
        {"same vault, locked: the passphrase unlocks",
         [](Restore& t) {
             t.set_up_vault("vault one pass", 1);
             const std::string archive = t.backup(nullptr);
             // Brings about a locked program: the key is dropped and the flag set, while the salt
             // and verifier rows stay. The passphrase then has to yield the key again from the
             // salt.
             clear_vault_key();
             managed_state().locked = true;
             return archive;
         },
         "vault one pass", false, true, ""},
        {"locked without a passphrase",
         [](Restore& t) {
             t.set_up_vault("vault one pass", 1);
             // The pass for this case is two blanks, which must count as none and lead to the
             // request for a passphrase.
             const std::string archive = t.backup(nullptr);
             clear_vault_key();
             managed_state().locked = true;
             return archive;
         },
         "  ", true, false, "LOCKED: 当前已锁定，请输入这个备份的口令以执行恢复并解锁"},
        {"another vault's archive",
         [](Restore& t) {
             // The archive is made under vault two, then vault one becomes the live one. The key
             // in memory does not fit the archive, so its passphrase is needed, and afterwards the
             // key held belongs to vault two.
             t.set_up_vault("vault two pass", 2);
             const std::string archive = t.backup(nullptr);
             t.set_up_vault("vault one pass", 1);
             return archive;
         },
         "vault two pass", false, true, "", another_key},
        {"another vault's archive without a passphrase",
         [](Restore& t) {
             t.set_up_vault("vault two pass", 2);
             const std::string archive = t.backup(nullptr);
             // The same situation without a passphrase: the key of vault one cannot open the
             // archive, and the restore is refused with vault one still open.
             t.set_up_vault("vault one pass", 1);
             return archive;
         },
         nullptr, false, true, "请输入这个备份的口令"},
        {"an archive without a vault",
         [](Restore& t) {
             // The backup comes before the vault is set up, so the restored settings have no vault
             // rows. The live key must go with them, and the answer says so.
             const std::string archive = t.backup(kPass);
             t.set_up_vault("vault one pass", 1);
             return archive;
         },
         kPass, false, false, "", vault_removed},
        {"an archive without a vault, restored without one",
         [](Restore& t) { return t.backup(kPass); }, kPass, false, false, ""},
        {"restored vault under another salt than the archive's",
         [](Restore& t) {
             // The rows name a salt of sixteen bytes 0x07, while the archive gets a random one.
             // The key that opens the archive is therefore not the key of the restored vault, and
             // the program must end up locked.
             t.exec("INSERT INTO settings(k, v) VALUES ('enc_salt', '" +
                    base64_encode(std::string(16, '\x07')) + "'), ('enc_verifier', 'enc:v2:x')");
             const BackupSalt salt = random_salt();
             const VaultKey key = derive_backup_key(kPass, salt).value();
             // The writer is called directly, because here the salt and key of the archive must
             // differ from what the settings rows say.
             auto connection = managed_state().db_conn.lock();
             return write_backup_archive(*connection, images_dir(), t.backups().string(), key, salt,
                                         false)
                 .value()
                 .path;
         },
         kPass, true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env_.reset(dir_.path() / c.name);
        // The reset replaced the state made in SetUp, so the backup folder has to be set again for
        // each case.
        managed_state().settings_cache.lock()->backup_dir = backups().string();
        const std::string archive = c.make(*this);
        // Taken after make(), which may have changed or dropped the key.
        const auto key_before = current_vault_key();
        const Reply reply = env_.call("backup_restore", {{"path", archive}, {"pass", c.pass}});
        // A refusal must leave the key as it was. The lock and key columns of the case are
        // compared only for restores that succeed.
        if (!c.expected_error.empty()) {
            EXPECT_EQ(reply.value, c.expected_error);
            EXPECT_EQ(current_vault_key(), key_before);
            continue;
        }
        ASSERT_TRUE(reply.ok) << reply.value.dump();
        EXPECT_EQ(json::parse(reply.value.dump())["notice"], c.notice);
        EXPECT_EQ(managed_state().locked.load(), c.locked_after);
        EXPECT_EQ(vault_key_held(), c.key_held_after);
    }
}

TEST_F(Restore, RefusedArchivesChangeNothing) {
    add_text("live text");
    add_image(9);
    const std::string archive = backup();
    // The untouched bytes; each edit works on a fresh copy, so damage does not add up over the
    // cases.
    const std::string good = slurp(archive);
    auto entries = entries_of(archive);
    ASSERT_EQ(entries.front().first, "data.db");
    ASSERT_EQ(entries.back().first, "manifest.json");
    // Makes the live data differ from the archive, so a restore that wrongly went through would
    // show in dump().
    add_text("changed after the backup");
    const std::string before = dump();

    // Damages the finished archive from outside, without its key. The two helpers below change the
    // plain content instead and encrypt it again, so those cases reach the checks behind the
    // decryption.
    const auto edited = [&](std::function<void(std::string&)> edit) {
        std::string bytes = good;
        edit(bytes);
        const fs::path path = dir_.path() / "edited.tkmbak";
        spit(path, bytes);
        return path.string();
    };
    const auto with_entry = [&](std::string name, std::string content) {
        auto changed = entries;
        // Inserted just before the manifest, which stays the last entry, so the new entry is the
        // only thing out of order.
        changed.insert(changed.end() - 1, {std::move(name), std::move(content)});
        return craft(changed);
    };
    const auto with_manifest = [&](std::function<void(json&)> edit) {
        auto changed = entries;
        json manifest = json::parse(changed.back().second);
        edit(manifest);
        changed.back().second = manifest.dump();
        return craft(changed);
    };
    const std::string bad_path = "备份内容异常（图片路径非法）";
    struct Case {
        std::string name;
        std::function<std::string()> archive;
        std::string expected;
    };
    // The archives are built one at a time while the loop runs, since the helpers write to the
    // same path each time. The cases go from the outer format through the entry names to the
    // manifest, the database and its images.
    const std::vector<Case> cases = {
        {"short file", [&] { return edited([](std::string& a) { a.resize(5); }); },
         "不是有效的备份文件"},
        {"10 bytes", [&] { return edited([](std::string& a) { a.resize(10); }); },
         "备份文件不完整"},
        {"not an archive", [&] { return edited([](std::string& a) { a[0] = 'X'; }); },
         "不是有效的备份文件（魔数不符）"},
        {"block flipped", [&] { return edited([](std::string& a) { a[100] ^= 1; }); },
         "口令不对，或者备份文件已损坏"},
        {"cut short", [&] { return edited([](std::string& a) { a.resize(a.size() - 1); }); },
         "备份文件已损坏或未完整传输（缺少终止标记）"},
        {"wrong passphrase", [&] { return archive; }, "口令不对，或者备份文件已损坏"},
        {"images/../x", [&] { return with_entry("images/../x", "x"); }, bad_path},
        {"images/a/b", [&] { return with_entry("images/a/b", "x"); }, bad_path},
        {"images/a\\b", [&] { return with_entry("images/a\\b", "x"); }, bad_path},
        {"images/C:x", [&] { return with_entry("images/C:x", "x"); }, bad_path},
        {"images/ empty", [&] { return with_entry("images/", "x"); }, bad_path},
        {"images/ control", [&] { return with_entry("images/a\nb.png", "x"); }, bad_path},
        {"an image twice",
         [&] {
             // Index 1 is the first image, so the second entry of that name stands right behind
             // it, with other bytes.
             auto changed = entries;
             changed.insert(changed.begin() + 2, {entries[1].first, "the later copy"});
             return craft(changed);
         },
         "备份内容异常（条目重复：" + entries[1].first + "）"},
        {"the database twice",
         [&] {
             auto changed = entries;
             changed.insert(changed.end() - 1, entries.front());
             return craft(changed);
         },
         "备份内容异常（条目重复：data.db）"},
        {"an unknown entry", [&] { return with_entry("notes.txt", "x"); },
         "备份内容异常（有不认识的条目）"},
        {"an image that is not png", [&] { return with_entry("images/x.jpg", "x"); },
         "备份内容异常（有不认识的条目）"},
        {"no manifest",
         [&] {
             // Everything except the last entry, the manifest.
             return craft({entries.begin(), entries.end() - 1});
         },
         "备份里没有清单，可能已损坏"},
        {"manifest without note", [&] { return with_manifest([](json& m) { m.erase("note"); }); },
         "备份里没有清单，可能已损坏"},
        {"no database",
         [&] {
             // Everything except the first entry, the database.
             return craft({entries.begin() + 1, entries.end()});
         },
         "备份里没有数据库，可能已损坏"},
        {"newer format", [&] { return with_manifest([](json& m) { m["format"] = 3; }); },
         "这个备份来自更新版本的塔卡墨（格式 3），当前版本打不开"},
        {"newer schema", [&] { return with_manifest([](json& m) { m["schema_version"] = 999; }); },
         "这个备份来自更新版本的数据库结构（版本 999，当前版本 " +
             std::to_string(
                 managed_state().db_conn.lock()->query_int64("PRAGMA user_version").value()) +
             "），请先升级塔卡墨后再恢复"},
        {"total count", [&] { return with_manifest([](json& m) { m["items_total"] = 9; }); },
         "备份不完整：清单总条数 9 条，实际 2 条"},
        {"image count", [&] { return with_manifest([](json& m) { m["images"] = 3; }); },
         "备份图片一致性校验失败：清单记录 3 张图片，实际解包出 2 张"},
        {"damaged database",
         [&] {
             auto changed = entries;
             // The text and the first zero byte form a correct SQLite header of 16 bytes, but what
             // follows is no database. The file looks right at its start and fails in the
             // integrity check.
             changed.front().second = "SQLite format 3" + std::string(600, '\0');
             return craft(changed);
         },
         "执行数据库完整性校验失败："},
        {"missing image",
         [&] {
             auto changed = entries;
             // One of the two image files is taken out and the manifest lowered to 1. The count
             // then agrees, so the restore gets as far as comparing the files with the names in
             // the rows.
             changed.erase(changed.begin() + 1);
             json manifest = json::parse(changed.back().second);
             manifest["images"] = 1;
             changed.back().second = manifest.dump();
             return craft(changed);
         },
         "备份图片一致性校验失败：备份数据库记录引用的图片在备份包中缺失（"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.archive();
        const std::string pass = c.name == "wrong passphrase" ? "not the passphrase" : kPass;
        const std::string text = refusal("backup_restore", {{"path", path}, {"pass", pass}});
        // Compared as a beginning, because some texts go on with details such as the SQLite error
        // or the missing file's name.
        EXPECT_TRUE(text.starts_with(c.expected)) << text;
        // Rows, settings and images must be untouched after each refusal, and the next line checks
        // that the unpacked files are gone too.
        EXPECT_EQ(dump(), before);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

// A pipe would hold the open forever (and a folder is no archive): only regular files are read.
TEST_F(Restore, OnlyARegularFileIsOpened) {
    add_text("live text");
    const std::string before = dump();
    const fs::path pipe = dir_.path() / "pipe.tkmbak";
    // Nothing ever writes to this pipe, so an ordinary open for reading would wait without end and
    // hang the test.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const fs::path folder = dir_.path() / "folder.tkmbak";
    fs::create_directories(folder);
    const fs::path link = dir_.path() / "link.tkmbak";
    // A link to the pipe: the check must hold for what the link leads to.
    fs::create_symlink(pipe, link);
    for (const fs::path& path : {pipe, folder, link}) {
        SCOPED_TRACE(path.filename().string());
        EXPECT_EQ(refusal("backup_restore", {{"path", path.string()}, {"pass", kPass}}),
                  "打开备份失败：不是普通文件");
    }
    EXPECT_EQ(dump(), before);
}

TEST_F(Restore, FormatOneCountsMatchEitherTotal) {
    add_text("one");
    const std::int64_t gone = add_text("two");
    ok("delete_item", {{"id", gone}});
    auto entries = entries_of(backup());
    // There are two rows, one of them binned. In format 1 the count may mean either the total, 2,
    // or the live rows, 1, so both are accepted; 3 fits neither.
    for (const auto& [items, accepted] : {std::pair{1, true}, {2, true}, {3, false}}) {
        json manifest = json::parse(entries.back().second);
        manifest["format"] = 1;
        manifest["items"] = items;
        entries.back().second = manifest.dump();
        const Reply reply =
            env_.call("backup_restore", {{"path", craft(entries)}, {"pass", kPass}});
        EXPECT_EQ(reply.ok, accepted) << reply.value.dump();
        if (!accepted) {
            EXPECT_EQ(reply.value, "备份不完整：清单条数 3 条，数据库总条数 2，有效条数 1");
        }
    }
}

TEST_F(Restore, LiveCountIsTakenFromTheRowsNotTheFilesCounter) {
    add_text("one");
    add_text("two");
    auto entries = entries_of(backup());
    const fs::path db = dir_.path() / "counted.db";
    struct Case {
        std::string name;
        std::string change;
        std::string expected;  // empty: restores
    };
    // The counter can be wrong or absent and the restore still succeeds, because it counts the
    // rows. In the third case the trigger is dropped first, so binning a row leaves the counter at
    // 2; the manifest says 2 live rows, the table has 1, and the restore is refused.
    for (const Case& c :
         {Case{"counter off", "UPDATE item_live_counts SET live = live + 5", ""},
          Case{"no counter", "DROP TABLE item_live_counts", ""},
          Case{"a row binned behind the counter",
               "DROP TRIGGER items_live_count_au; UPDATE items SET deleted_at = 't' WHERE id = "
               "(SELECT MIN(id) FROM items)",
               "备份不完整：清单有效条数 2 条，实际 1 条"}}) {
        SCOPED_TRACE(c.name);
        // Starts from the database as backed up, so the change of one case does not reach the
        // next.
        spit(db, entries.front().second);
        {
            // The inner block closes the connection before the file is read back below, so the
            // change is complete in the bytes that go into the archive.
            auto connection = Connection::open(db.string(), SQLITE_OPEN_READWRITE);
            ASSERT_TRUE(connection);
            ASSERT_TRUE(connection->exec(c.change));
        }
        auto changed = entries;
        changed.front().second = slurp(db);
        const Reply reply =
            env_.call("backup_restore", {{"path", craft(changed)}, {"pass", kPass}});
        if (!c.expected.empty()) {
            EXPECT_EQ(reply.value, c.expected);
            continue;
        }
        ASSERT_TRUE(reply.ok) << reply.value.dump();
        // Two live rows, so 2 is right in both cases. Had the counter come from the file, the
        // first would give 7.
        EXPECT_EQ(
            managed_state().db_conn.lock()->query_int64("SELECT SUM(live) FROM item_live_counts"),
            2);
    }
}

TEST_F(Restore, ColumnsOfTheBackupTableDecide) {
    add_text("with tags");
    auto entries = entries_of(backup());
    const fs::path db = dir_.path() / "variant.db";
    struct Case {
        std::string name;
        std::string change;
        std::string expected;  // empty: restores
    };
    // The two directions differ. A column the backup lacks is filled with its default, here the
    // note. A column the live table lacks is refused, since its data would be lost without a word.
    for (const Case& c :
         {Case{"a live column missing",
               "CREATE TABLE slim AS SELECT id, type, title, content, meta, tags, pinned, secret, "
               "use_count, last_used_at, created_at, updated_at, deleted_at FROM items; "
               "DROP TABLE items; ALTER TABLE slim RENAME TO items",
               ""},
          Case{
              "an unknown column", "ALTER TABLE items ADD COLUMN colour TEXT",
              "这个备份里有当前版本不认识的列（colour），可能来自更新版本的塔卡墨，请先升级再恢复"},
          Case{"no settings table", "DROP TABLE settings",
               "settings 表结构完全对不上，没法恢复"}}) {
        SCOPED_TRACE(c.name);
        spit(db, entries.front().second);
        {
            // The connection has to be closed before slurp() reads the file, hence the inner
            // block.
            auto connection = Connection::open(db.string(), SQLITE_OPEN_READWRITE);
            ASSERT_TRUE(connection);
            auto changed_schema = connection->exec(c.change);
            ASSERT_TRUE(changed_schema) << changed_schema.error().message;
        }
        auto changed = entries;
        changed.front().second = slurp(db);
        const Reply reply =
            env_.call("backup_restore", {{"path", craft(changed)}, {"pass", kPass}});
        if (c.expected.empty()) {
            ASSERT_TRUE(reply.ok) << reply.value.dump();
            // The slim table has no note column, so the restored row must have the empty default
            // and not NULL, which this condition would not match.
            EXPECT_EQ(managed_state()
                          .db_conn.lock()
                          ->query_int64("SELECT COUNT(*) FROM items WHERE note = ''")
                          .value(),
                      1);
        } else {
            // The common prefix shows that the failure came while the rows were being written, and
            // the rest names the cause.
            EXPECT_TRUE(
                reply.value.get<std::string>().starts_with("把备份写回数据库失败：" + c.expected))
                << reply.value.dump();
        }
    }
}

TEST_F(Restore, ImagesThatCannotBeReplacedPutTheRowsBack) {
    add_text("before");
    add_image(8);
    const std::string archive = backup();
    add_text("after the backup");
    const std::string before = dump();
    // A folder where a backup image must go makes the image replacement fail.
    const std::string blocked = entries_of(archive)[1].first.substr(7);
    // The file has to make way, or no folder of that name could be created. The live state has
    // changed by this, so a second dump is taken as the one to return to.
    fs::remove(images_dir() / blocked);
    const std::string before_blocked = dump();
    // The step "rows" is reported when the rows are in place and the images are not yet replaced.
    // Creating the folder at this moment makes just the second half fail, and the rows must then
    // be taken back.
    swap_in_observer() = [&](std::string_view step) {
        if (step == "rows") {
            fs::create_directories(images_dir() / blocked);
        }
    };
    std::string text = refusal("backup_restore", {{"path", archive}, {"pass", kPass}});
    EXPECT_TRUE(text.starts_with(
        "替换图片失败：图片替换中途出错，已尝试还原\n数据库已退回恢复前的状态，什么都没变"))
        << text;
    // The folder is removed before the comparison, since it is the test's own and was not there
    // when the state was dumped.
    fs::remove(images_dir() / blocked);
    EXPECT_EQ(dump(), before_blocked);

    // And when the copy to write back is gone as well, the message says what to do by hand.
    swap_in_observer() = [&](std::string_view step) {
        if (step == "rows") {
            fs::create_directories(images_dir() / blocked);
            for (const auto& entry : fs::directory_iterator(data())) {
                if (entry.path().filename().string().starts_with(kPreRestoreDatabasePrefix)) {
                    // With the database copy deleted there is nothing to write the old rows back
                    // from, so both the swap and its roll-back fail.
                    fs::remove(entry.path());
                }
            }
        }
    };
    text = refusal("backup_restore", {{"path", archive}, {"pass", kPass}});
    // Both failures must appear in the message, together with the instruction to copy a file over
    // data.db.
    EXPECT_NE(text.find("\n而且数据库回退也失败了："), std::string::npos) << text;
    EXPECT_NE(text.find(" 覆盖 data.db"), std::string::npos) << text;
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    (void)before;
}

TEST_F(Restore, ALinkAtAnImageNameIsReplacedNotFollowed) {
    add_text("text");
    auto entries = entries_of(backup());
    entries.insert(entries.end() - 1, {"images/planted.png", "from the backup"});
    json manifest = json::parse(entries.back().second);
    // The planted image is counted in the manifest, or the image count check would refuse the
    // archive before any file is replaced. No row refers to it.
    manifest["images"] = manifest["images"].get<int>() + 1;
    entries.back().second = manifest.dump();
    const std::string archive = craft(entries);
    spit(dir_.path() / "outside.txt", "outside");
    // No picture was saved in this test, so the folder may not exist yet.
    fs::create_directories(images_dir());
    fs::create_symlink(dir_.path() / "outside.txt", images_dir() / "planted.png");
    ok("backup_restore", {{"path", archive}, {"pass", kPass}});
    // Writing through the link would have changed this file. The link must be replaced by a
    // regular file with the bytes from the backup.
    EXPECT_EQ(slurp(dir_.path() / "outside.txt"), "outside");
    EXPECT_FALSE(fs::is_symlink(images_dir() / "planted.png"));
    EXPECT_EQ(slurp(images_dir() / "planted.png"), "from the backup");
}

// A process killed at any point of the swap-in leaves its journal and pre-restore copy; settling
// them puts back the rows and the images as they were, whatever prunes ran in between.
TEST_F(Restore, KilledMidSwapIsUndoneFromItsCopy) {
    add_text("kept safe");
    add_image(6);
    const std::string archive = backup();
    add_text("newer than the backup");
    add_image(7);
    const std::string before = dump();
    // Read before any restore, since the clean-up below is given the salt that was valid then.
    // Without a vault there is none.
    const auto old_salt = read_enc_salt(*managed_state().db_conn.lock());
    for (const char* step : {"copied", "rows", "images"}) {
        SCOPED_TRACE(step);
        // The restore runs in a forked child, so the kill ends only the child, and the parent can
        // look at what is left on the disk.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Set in the child only; the parent's observer stays empty. If the step never comes,
            // the child ends with code 3 and the signal check below fails.
            swap_in_observer() = [step](std::string_view at) {
                if (at == step) {
                    ::raise(SIGKILL);
                }
            };
            (void)backup_restore(managed_state(), current_platform(), archive, std::string(kPass));
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_TRUE(fs::exists(data() / kRestoreJournalName));

        // What a passphrase change and the start-up prune would remove is kept for the undo.
        auto connection = managed_state().db_conn.lock();
        // Both clean-ups run before the undo on purpose. If one of them removed the copy that the
        // journal names, the recovery would have nothing to put back.
        purge_old_key_snapshots(*connection, data(),
                                old_salt.value_or(std::vector<std::uint8_t>{}));
        prune_pre_restore_snapshots(data());
        const auto notice = recover_restore_at_start(*connection, data(), images_dir());
        // The guard must go before dump(), which takes the connection itself.
        connection.release();
        ASSERT_TRUE(notice);
        EXPECT_TRUE(notice->starts_with("上次恢复备份没有做完，已退回恢复前的数据")) << *notice;
        // Each round ends in the state it began with, so the next step can start from the same
        // archive and the same expectation.
        EXPECT_EQ(dump(), before);
        EXPECT_FALSE(fs::exists(data() / kRestoreJournalName));
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

// A swap that failed half-way and could not put the old rows back keeps its journal: the next
// start undoes it, and until then no restore starts over it.
TEST_F(Restore, AFailedRollBackIsRetriedFromTheJournal) {
    add_text("before");
    add_image(8);
    const std::string archive = backup();
    add_text("after the backup");
    const std::string before = dump();
    // The file name of the first image in the archive, without "images/".
    const std::string blocked = entries_of(archive)[1].first.substr(7);
    fs::path hidden;
    swap_in_observer() = [&](std::string_view step) {
        if (step != "rows") {
            return;
        }
        // A folder where a backup image must go, and the database copy out of reach.
        fs::remove(images_dir() / blocked);
        fs::create_directories(images_dir() / blocked);
        for (const auto& entry : fs::directory_iterator(data())) {
            if (entry.path().filename().string().starts_with(kPreRestoreDatabasePrefix)) {
                hidden = dir_.path() / entry.path().filename();
                // Moved out of the data folder and not deleted, so the test can bring it back
                // later and let the recovery succeed.
                fs::rename(entry.path(), hidden);
            }
        }
    };
    const std::string text = refusal("backup_restore", {{"path", archive}, {"pass", kPass}});
    // The second attempt must fail because of the journal alone, not through another intervention
    // of the observer.
    swap_in_observer() = nullptr;
    EXPECT_NE(text.find("\n而且数据库回退也失败了："), std::string::npos) << text;
    ASSERT_TRUE(fs::exists(data() / kRestoreJournalName));
    // The new restore first tries to settle the old one. The copy is still missing, so it stops
    // there, before it could overwrite the journal and with it the way back.
    const std::string again = refusal("backup_restore", {{"path", archive}, {"pass", kPass}});
    EXPECT_TRUE(
        again.starts_with("上次恢复备份没有做完，也没能退回恢复前的数据：恢复前的数据库副本不见了"))
        << again;

    fs::remove(images_dir() / blocked);
    // Both obstacles are gone now: the folder no longer blocks the image name, and the database
    // copy is back under the name the journal refers to.
    fs::rename(hidden, data() / hidden.filename());
    auto connection = managed_state().db_conn.lock();
    const auto notice = recover_restore_at_start(*connection, data(), images_dir());
    connection.release();
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->starts_with("上次恢复备份没有做完，已退回恢复前的数据")) << *notice;
    // The blocked image was deleted during the swap, after its copy had been made, so a match here
    // shows that the images came back as well as the rows.
    EXPECT_EQ(dump(), before);
}

TEST_F(Restore, OnlyTheNewestPreRestoreCopySurvives) {
    fs::create_directories(data());
    for (const char* stamp : {"20260101-000000-000-0001", "20260102-000000-000-0002"}) {
        spit(data() / (std::string(kPreRestoreDatabasePrefix) + stamp), "db");
        fs::create_directories(data() / (std::string(kPreRestoreImagesPrefix) + stamp));
    }
    // The newest stamp has an images folder and no database file. The newest is found over both
    // kinds together, so the older database files go too, although no newer database exists.
    fs::create_directories(data() /
                           (std::string(kPreRestoreImagesPrefix) + "20260103-000000-000-0003"));
    // Another kind of copy, which must stay because its prefix is different.
    spit(data() / "data.db.pre-purge-x", "other");
    prune_pre_restore_snapshots(data());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data())) {
        const std::string name = entry.path().filename().string();
        if (name.find("pre-") != std::string::npos) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"data.db.pre-purge-x",
                                               "images.pre-restore-20260103-000000-000-0003"}));

    // An unfinished restore's copy stays, also when it is not the newest; a journal that cannot
    // be read keeps every copy.
    const std::string held = "20260101-000000-000-0001";
    spit(data() / (std::string(kPreRestoreDatabasePrefix) + held), "db");
    spit(data() / (std::string(kPreRestoreDatabasePrefix) + "20260104-000000-000-0004"), "db");
    // The journal names the oldest stamp as still needed. After the prune the held copy and the
    // newest one, 0104, remain, and 0103 goes as neither of the two.
    ASSERT_TRUE(write_restore_journal(data(), {held, false, RestoreStage::swapping}));
    prune_pre_restore_snapshots(data());
    EXPECT_TRUE(fs::exists(data() / (std::string(kPreRestoreDatabasePrefix) + held)));
    EXPECT_FALSE(
        fs::exists(data() / (std::string(kPreRestoreImagesPrefix) + "20260103-000000-000-0003")));
    spit(data() / kRestoreJournalName, "{not a journal");
    // A copy newer than 0104 is added, so a normal prune would now delete both 0101 and 0104. They
    // stay because the unreadable journal does not tell which copy is needed.
    spit(data() / (std::string(kPreRestoreDatabasePrefix) + "20260105-000000-000-0005"), "db");
    prune_pre_restore_snapshots(data());
    EXPECT_TRUE(fs::exists(data() / (std::string(kPreRestoreDatabasePrefix) + held)));
    EXPECT_TRUE(
        fs::exists(data() / (std::string(kPreRestoreDatabasePrefix) + "20260104-000000-000-0004")));
}

TEST(RestoreNames, PlainImageNames) {
    // Blanks, characters beyond ASCII and a leading dot are all allowed.
    for (const char* name : {"1_ab12cd34.png", "a b.png", "图.png", ".hidden"}) {
        EXPECT_TRUE(is_plain_image_name(name)) << name;
    }
    // Refused are the empty name, path separators of both kinds, a colon, control characters
    // including 0x7f, and two dots in a row anywhere, so "a..b" is refused along with "..".
    for (const char* name :
         {"", ".", "..", "../x", "a/b", "a\\b", "C:x", "a..b", "a\x01", "a\x7f"}) {
        EXPECT_FALSE(is_plain_image_name(name)) << name;
    }
}

TEST(RestoreManifest, ReadsRequiredKeysAndRefusesDuplicates) {
    // The smallest manifest that is accepted. A key missing here is optional: items_total is then
    // 0 and kdf_version is empty.
    const std::string minimal =
        R"({"format":2,"app":"x","created_at":"t","images":0,"from_encrypted":false,"note":""})";
    auto manifest = parse_manifest(minimal);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->items_total, 0);
    EXPECT_FALSE(manifest->kdf_version);
    // substr(1) drops the opening brace, so a new key can be put in front:
    // {"extra":1,"format":2,...}. An unknown key is ignored. The same trick on the next line gives
    // two "format" keys, which is refused instead of one of them being picked.
    EXPECT_TRUE(parse_manifest(R"({"extra":1,)" + minimal.substr(1)));
    EXPECT_FALSE(parse_manifest(R"({"format":1,)" + minimal.substr(1)));
    // The types are strict: a negative format, the number 0 in place of false, and an array in
    // place of an object are all refused.
    EXPECT_FALSE(parse_manifest(
        R"({"format":-1,"app":"x","created_at":"t","images":0,"from_encrypted":false,"note":""})"));
    EXPECT_FALSE(parse_manifest(
        R"({"format":2,"app":"x","created_at":"t","images":0,"from_encrypted":0,"note":""})"));
    EXPECT_FALSE(parse_manifest("[]"));
}

}  // namespace
}  // namespace tekamo
