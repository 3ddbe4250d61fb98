// The backup writer and the backup commands as the settings sheet calls them, on a real data
// folder; archives are opened with the Python reference reader.
#include "backup/commands.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "backup/archive.h"
#include "backup/writer.h"
#include "common/base64.h"
#include "crypto/sealed_field.h"
#include "store/data_dir.h"
#include "tests/backup/reference.h"
#include "tests/store/image_fixtures.h"
#include "tests/store/image_test_env.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ImageDesktop;
using testing::run_reference;
using testing::slurp;
using testing::spit;

constexpr const char* kVaultPassphrase = "vault passphrase";

// Runs the backup commands against a fresh temporary folder, with the archives going to "backups"
// inside it. The helpers work on the process-wide managed state, so SetUp resets the desktop
// before it sets the backup folder; the other way round, the reset could undo the setting.
class Backup : public ::testing::Test {
  public:  // the table rows of RefusalsComeInTheirOrder set the fixture up
    void SetUp() override {
        env_.reset(dir_.path());
        set_backup_dir(backups().string());
    }

    fs::path backups() const { return dir_.path() / "backups"; }

    // Writes straight to the settings cache, so no settings command runs. keep is the number of
    // archives that pruning after a backup leaves.
    void set_backup_dir(const std::string& folder, std::int64_t keep = 7) {
        auto settings = managed_state().settings_cache.lock();
        settings->backup_dir = folder;
        settings->backup_keep = keep;
    }

    // Calls a command that should succeed. The reply is reparsed into plain json, whose objects
    // sort their keys, so a test that cares about key order has to look at the raw reply instead.
    // A failed call is reported but does not stop the test.
    json ok(const std::string& command, json args = json::object()) {
        const Reply reply = env_.call(command, std::move(args));
        EXPECT_TRUE(reply.ok) << command << ": " << reply.value.dump();
        return json::parse(reply.value.dump());
    }

    // A refusal that is a plain string is returned as it is, and anything else as its JSON text,
    // so both can be compared with a string.
    std::string refusal(const std::string& command, json args = json::object()) {
        const Reply reply = env_.call(command, std::move(args));
        EXPECT_FALSE(reply.ok) << command;
        return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
    }

    // The connection is locked only for this statement. A failed ASSERT returns from this helper,
    // not from the test that called it.
    void exec(const std::string& sql) {
        ASSERT_TRUE(managed_state().db_conn.lock()->exec(sql)) << sql;
    }

    // Saves a generated picture through the real command, which writes a picture file and a
    // thumbnail. Different widths give different pictures.
    std::int64_t add_image(std::uint32_t width) {
        const Bytes png = testing::png_file(testing::pattern_picture(width, 9, ColorType::rgba8));
        return ok("save_image", {{"data", base64_encode(png)}})["id"].get<std::int64_t>();
    }

    // A vault set up with `kVaultPassphrase` and unlocked.
    void set_up_vault() {
        BackupSalt salt{};
        // One repeated byte makes the salt easy to recognise in the header of an archive.
        salt.fill(0x5A);
        exec("INSERT INTO settings(k, v) VALUES ('enc_salt', '" + base64_encode(salt) +
             "'), ('enc_verifier', 'enc:v2:x')");
        // The key is derived from the same passphrase and salt as the stored row, so the reference
        // reader can open the archive from the passphrase alone.
        set_vault_key(derive_backup_key(kVaultPassphrase, salt).value());
    }

    // The archive decrypted and unpacked by the Python reader: entry names, and their bytes in
    // files "unpacked/<index>".
    std::vector<std::string> open_with_reference(const std::string& archive,
                                                 const std::string& passphrase) {
        // Decryption and unpacking are separate runs, so a failure shows which layer is wrong.
        // Both write to fixed places under dir_, so a later call reuses them.
        const auto decrypted =
            run_reference({"decrypt", archive, (dir_.path() / "plain.bin").string(), passphrase},
                          dir_.path() / "python");
        EXPECT_EQ(decrypted.exit_code, 0) << decrypted.err;
        const auto unpacked = run_reference(
            {"unpack", (dir_.path() / "plain.bin").string(), (dir_.path() / "unpacked").string()},
            dir_.path() / "python");
        EXPECT_EQ(unpacked.exit_code, 0) << unpacked.err;
        return json::parse(unpacked.out).get<std::vector<std::string>>();
    }

    // The index is the entry's position in the names from open_with_reference. Read it before
    // opening another archive, which unpacks into the same folder.
    std::string unpacked(std::size_t index) {
        return slurp(dir_.path() / "unpacked" / std::to_string(index));
    }

    // A missing folder gives an empty list: with an error code, the iterator becomes the end
    // iterator instead of throwing. Hidden entries are listed too, so a leftover work folder shows
    // up. Directory order is unspecified, hence the sort.
    std::vector<std::string> backup_folder_names() {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(backups(), ec)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    testing::TempDir dir_;
    ImageDesktop& env_ = ImageDesktop::get();
};

TEST_F(Backup, WritesAnArchiveThePythonReaderOpens) {
    for (const char* content :
         {"plain text", "https://example.com/a", "4111 1111 1111 1111", "sk-abcdefghijklmnop"}) {
        ok("create_item", {{"content", content}});
    }
    // An item in the bin is no longer active but is still a row: four texts and two images make 6
    // active items, and this one brings the total to 7.
    const std::int64_t gone = ok("create_item", {{"content", "in the bin"}})["item"]["id"];
    ok("delete_item", {{"id", gone}});
    add_image(12);
    add_image(14);

    const json info = ok("backup_create", {{"pass", "  secret pass  "}});
    std::vector<std::string> keys;
    for (const auto& [key, value] : info.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(info["items"], 6);
    EXPECT_EQ(info["images"], 4);  // each image is a picture and its thumbnail
    EXPECT_EQ(info["from_encrypted"], false);
    const std::string path = info["path"];
    EXPECT_EQ(fs::path(path).parent_path(), backups());
    EXPECT_TRUE(is_stamped_archive_name(info["name"].get<std::string>()));
    EXPECT_EQ(info["bytes"], fs::file_size(path));
    struct stat mode {};
    ASSERT_EQ(::stat(path.c_str(), &mode), 0);
    // Only the owner may read or write the archive; the mask drops the file type bits.
    EXPECT_EQ(mode.st_mode & 0777, 0600u);
    // The archive is the sole entry, so no work folder or partial file remains after a successful
    // backup.
    EXPECT_EQ(backup_folder_names(), std::vector<std::string>{info["name"]});

    // The blanks around the passphrase given to backup_create were trimmed before the key was
    // derived, so the bare words open the archive.
    const auto names = open_with_reference(path, "secret pass");
    // The database, two pictures, two thumbnails and the manifest make six entries.
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(names.front(), "data.db");
    EXPECT_EQ(names.back(), "manifest.json");
    // The range leaves out the first and last entries, since the database leads and the manifest
    // closes the archive whatever their names.
    EXPECT_TRUE(std::is_sorted(names.begin() + 1, names.end() - 1));
    for (std::size_t i = 1; i + 1 < names.size(); ++i) {
        ASSERT_TRUE(names[i].starts_with("images/"));
        // Dropping the seven characters of "images/" gives the name on disk.
        EXPECT_EQ(unpacked(i), slurp(images_dir() / names[i].substr(7))) << names[i];
    }
    const json manifest = json::parse(unpacked(5));
    EXPECT_EQ(manifest["items_active"], 6);
    EXPECT_EQ(manifest["items_total"], 7);
    EXPECT_EQ(manifest["images"], 4);
    EXPECT_EQ(manifest["created_at"], info["created_at"]);
    EXPECT_TRUE(manifest["kdf_version"].is_null());

    // The snapshot is a whole database with every row.
    spit(dir_.path() / "snapshot.db", unpacked(0));
    auto snapshot = open_database(dir_.path() / "snapshot.db");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->query_int64("SELECT COUNT(*) FROM items").value(), 7);

    const json listed = ok("backup_list");
    ASSERT_EQ(listed.size(), 1u);
    // Checked on the raw reply, because ok() would sort the keys and put "bytes" before "path".
    EXPECT_EQ(env_.call("backup_list").value[0].dump().substr(0, 9), R"({"path":")");
    EXPECT_EQ(listed[0]["bytes"], info["bytes"]);
}

// With a vault, the passphrase argument has no effect: null and an unrelated text both give an
// archive that opens with the vault passphrase. The key therefore has to be in memory, but no new
// one is derived from the argument.
TEST_F(Backup, AVaultBacksUpUnderItsOwnKeyAndSalt) {
    set_up_vault();
    ok("create_item", {{"content", "sealed text"}});
    add_image(10);
    for (const json& pass : {json(nullptr), json("ignored passphrase")}) {
        const json info = ok("backup_create", {{"pass", pass}});
        EXPECT_EQ(info["from_encrypted"], true);
        EXPECT_EQ(info["images"], 2);
        const std::string archive = slurp(info["path"].get<std::string>());
        // The salt sits at bytes 8 to 23 of the archive, in the clear, where a reader needs it
        // before it can derive the key.
        EXPECT_EQ(archive.substr(8, 16), std::string(16, '\x5A'));
        const auto names = open_with_reference(info["path"], kVaultPassphrase);
        EXPECT_EQ(json::parse(unpacked(names.size() - 1))["from_encrypted"], true);
    }
}

// The rows follow the order folder, lock, passphrase, vault. The first rows show that a blank
// folder counts as none, and "  abcde  " shows that the length is taken after trimming: nine
// characters given, five counted, six needed.
TEST_F(Backup, RefusalsComeInTheirOrder) {
    struct Case {
        std::string name;
        std::function<void(Backup&)> setup;
        json pass;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no folder", [](Backup& t) { t.set_backup_dir(""); }, "secret pass", "还没设置备份目录"},
        {"blank folder", [](Backup& t) { t.set_backup_dir(" \t "); }, "secret pass",
         "还没设置备份目录"},
        {"locked", [](Backup&) { managed_state().locked = true; }, "secret pass",
         "LOCKED: 已锁定，请先输入口令解锁"},
        {"no passphrase", [](Backup&) {}, nullptr, "库里没有开加密，请为备份设一个口令"},
        {"blank passphrase", [](Backup&) {}, "   ", "库里没有开加密，请为备份设一个口令"},
        {"five letters in spaces", [](Backup&) {}, "  abcde  ", "备份口令至少 6 个字符"},
        {"vault without its key",
         [](Backup& t) {
             t.set_up_vault();
             clear_vault_key();
         },
         nullptr, "请先解锁再备份"},
        {"salt of 12 bytes",
         [](Backup& t) {
             // Sixteen base64 characters without padding decode to 12 bytes, four short of the
             // 16-byte salt written by set_up_vault.
             t.set_up_vault();
             t.exec("UPDATE settings SET v = 'AAAAAAAAAAAAAAAA' WHERE k = 'enc_salt'");
         },
         nullptr, "加密盐长度异常"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh data folder for each row undoes what the last one did. Without the reset, the
        // row that locks the app would make the following rows fail with the LOCKED message.
        env_.reset(dir_.path() / c.name);
        set_backup_dir(backups().string());
        c.setup(*this);
        EXPECT_EQ(refusal("backup_create", {{"pass", c.pass}}), c.expected);
        // A refused backup must leave neither an archive nor a work folder; the folder itself need
        // not exist.
        EXPECT_EQ(backup_folder_names(), std::vector<std::string>{});
    }
}

// This is exactly the limit: six characters, which take 18 bytes in UTF-8.
TEST_F(Backup, SixCjkCharactersAreLongEnough) {
    EXPECT_EQ(ok("backup_create", {{"pass", "口令口令口令"}})["from_encrypted"], false);
}

TEST_F(Backup, MissingImagesStopTheBackupAndLeaveNothing) {
    // This stands for a run that was cut short and left a plain database copy behind. The next
    // backup has to clear it even when that backup is itself refused, as the empty folder listing
    // below shows.
    fs::create_directories(backups() / ".work-20200101-000000-000-0000" / "inner");
    spit(backups() / ".work-20200101-000000-000-0000" / "data.db", "stale plain copy");
    struct Case {
        std::vector<std::string> files;
        std::string listed;
    };
    for (const Case& c :
         {Case{{"x.png"}, "x.png"}, Case{{"a.png", "b.png", "c.png", "d.png", "e.png"},
                                         "a.png、b.png、c.png等共 5 个文件"}}) {
        // Without this, the file referenced by the first case would be reported missing in the
        // second as well.
        exec("DELETE FROM items");
        for (const std::string& file : c.files) {
            // The file is looked up by its last path part, so "sub/x.png" is reported as "x.png".
            // The empty thumb names no file and is not reported.
            exec("INSERT INTO items(type, meta, created_at, updated_at) VALUES ('image', '" +
                 json{{"file", "sub/" + file}, {"thumb", ""}}.dump() + "', 'now', 'now')");
        }
        // Up to three names are listed; with five missing, the message gives the first three and
        // the total.
        EXPECT_EQ(refusal("backup_create", {{"pass", "secret pass"}}),
                  "图片一致性校验失败：数据库引用的图片在磁盘上缺失（" + c.listed +
                      "），备份中止以防数据不完整");
        EXPECT_EQ(backup_folder_names(), std::vector<std::string>{});
    }
}

TEST_F(Backup, OnlyLowerCasePngFilesArePacked) {
    fs::create_directories(images_dir());
    spit(images_dir() / "A.PNG", "upper");
    spit(images_dir() / "x.png.bak", "backup copy");
    spit(images_dir() / "unreferenced.png", "loose file");
    spit(images_dir() / ".png", "no extension");
    fs::create_directories(images_dir() / "folder.png");
    // Only unreferenced.png counts. The others fail on upper case, a further suffix, a name with
    // nothing before ".png", or being a directory. An image needs no item that refers to it to be
    // packed.
    EXPECT_EQ(ok("backup_create", {{"pass", "secret pass"}})["images"], 1);

    exec(
        "INSERT INTO items(type, meta, created_at, updated_at) VALUES ('image', "
        "'{\"file\":\"A.PNG\"}', 'now', 'now')");
    // A.PNG is on disk, but a referenced file that will not be packed counts as missing, since a
    // restore from the archive could not bring it back.
    EXPECT_EQ(refusal("backup_create", {{"pass", "secret pass"}}),
              "图片一致性校验失败：数据库引用的图片在磁盘上缺失（A.PNG），备份中止以防数据不完整");
}

// A link among the images leads to someone else's file: it is counted in the answer, never
// packed, and the answer has no count when there was none.
TEST_F(Backup, LinksAmongTheImagesAreCountedNeverPacked) {
    add_image(12);
    EXPECT_FALSE(ok("backup_create", {{"pass", "secret pass"}}).contains("links_skipped"));
    spit(dir_.path() / "passwd", "root:x:0:0:root:/root:/bin/bash");
    fs::create_symlink(dir_.path() / "passwd", images_dir() / "999_x.png");
    // A link with another extension is no candidate for packing, so it is not counted and
    // links_skipped stays at 1.
    fs::create_symlink(dir_.path() / "passwd", images_dir() / "999_x.txt");
    const json info = ok("backup_create", {{"pass", "secret pass"}});
    EXPECT_EQ(info["images"], 2);
    EXPECT_EQ(info["links_skipped"], 1);
    const auto names = open_with_reference(info["path"], "secret pass");
    ASSERT_EQ(names.size(), 4u);
    // The contents are searched as well as the names, in case the target's bytes were packed under
    // another entry.
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_NE(names[i], "images/999_x.png");
        EXPECT_EQ(unpacked(i).find("root:x:0:0"), std::string::npos) << names[i];
    }
}

TEST_F(Backup, SealedMetadataIsOpenedOnlyForAVaultBackup) {
    std::array<std::uint8_t, VaultKey::kSize> bytes{};
    bytes.fill(3);
    const VaultKey key(bytes);
    // The id is given explicitly because the sealed text is bound to it: sealing and opening must
    // use the same item number and field name, here 41 and "meta".
    exec(
        "INSERT INTO items(id, type, created_at, updated_at, meta) VALUES (41, 'image', 'now', "
        "'now', '" +
        seal_field(key, item_field_aad(41, "meta"), R"({"file":"f.png","thumb":"t.png"})") + "')");
    // The connection stays locked until the test ends, so the row is inserted through exec()
    // first, which takes the same lock.
    auto connection = managed_state().db_conn.lock();
    // With the flag off, sealed metadata is passed over and names no files; with it on, the key
    // opens it and both names are found.
    EXPECT_EQ(referenced_image_files(*connection, key, false).value(), std::set<std::string>{});
    EXPECT_EQ(referenced_image_files(*connection, key, true).value(),
              (std::set<std::string>{"f.png", "t.png"}));
    bytes.fill(4);
    // A key that does not fit is an error, not an empty set; skipping the item would let a backup
    // finish without its images.
    EXPECT_EQ(referenced_image_files(*connection, VaultKey(bytes), true).error(),
              "条目 #41 的图片元数据解密失败，备份中止");
}

TEST_F(Backup, PruningKeepsTheNewestStampedArchives) {
    fs::create_directories(backups());
    const std::vector<std::string> stamped = {
        "塔卡墨-20260101-080000-000-0001.tkmbak", "塔卡墨-20260102-080000-000-0002.tkmbak",
        "塔卡墨-20260103-080000-000-0003.tkmbak", "塔卡墨-20260104-080000-000-0004.tkmbak",
        "塔卡墨-20260105-080000-000-0005.tkmbak"};
    for (const std::string& name : stamped) {
        spit(backups() / name, "x");
    }
    spit(backups() / "mine.tkmbak", "x");
    spit(backups() / "notes.txt", "x");
    // Keeping 0 means no pruning: the five stamped archives and the two other files are still
    // there.
    prune_local_backups(backups(), 0, stamped[4]);
    EXPECT_EQ(backup_folder_names().size(), 7u);

    // Three stamped archives are kept and two deleted. "mine.tkmbak" has no stamp, so it is listed
    // last but neither counted nor deleted; "notes.txt" is not listed.
    prune_local_backups(backups(), 3, stamped[4]);
    std::vector<std::string> listed;
    for (const json& entry : ok("backup_list")) {
        listed.push_back(entry["name"]);
    }
    EXPECT_EQ(listed,
              (std::vector<std::string>{stamped[4], stamped[3], stamped[2], "mine.tkmbak"}));

    // Here pruning runs as part of backup_create. With keep at 1, the new archive takes the only
    // place and the three older stamped ones go.
    set_backup_dir(backups().string(), 1);
    const json info = ok("backup_create", {{"pass", "secret pass"}});
    // The stamped name sorts last because its first UTF-8 byte is above the ASCII range, and
    // strings compare as unsigned bytes.
    EXPECT_EQ(backup_folder_names(),
              (std::vector<std::string>{"mine.tkmbak", "notes.txt", info["name"]}));
}

// Archives stamped ahead of this clock (a copy from a machine whose clock ran ahead, or files
// planted in a shared folder) are neither counted nor deleted: the new archive and this user's
// newest earlier ones stay.
TEST_F(Backup, PruningKeepsTheNewArchiveBesideFutureStampedOnes) {
    fs::create_directories(backups());
    const std::vector<std::string> earlier = {"塔卡墨-20260101-080000-000-0001.tkmbak",
                                              "塔卡墨-20260102-080000-000-0002.tkmbak",
                                              "塔卡墨-20260103-080000-000-0003.tkmbak"};
    const std::vector<std::string> future = {"塔卡墨-20991231-235959-001-0001.tkmbak",
                                             "塔卡墨-20991231-235959-002-0002.tkmbak",
                                             "塔卡墨-20991231-235959-003-0003.tkmbak"};
    for (const std::string& name : earlier) {
        spit(backups() / name, "x");
    }
    for (const std::string& name : future) {
        spit(backups() / name, "fake!");
    }
    set_backup_dir(backups().string(), 3);
    const json info = ok("backup_create", {{"pass", "secret pass"}});
    // Keeping 3 leaves the new archive and the two newest earlier ones, so only earlier[0] is
    // gone. If the 2099 names were counted, they would fill the three places and the new backup
    // would be the one deleted.
    EXPECT_EQ(backup_folder_names(), (std::vector<std::string>{earlier[1], earlier[2], info["name"],
                                                               future[0], future[1], future[2]}));
    std::vector<std::string> listed;
    for (const json& entry : ok("backup_list")) {
        listed.push_back(entry["name"]);
    }
    EXPECT_NE(std::find(listed.begin(), listed.end(), info["name"]), listed.end());
    // Opening the archive proves that the file still there under this name is the complete new
    // one.
    EXPECT_EQ(open_with_reference(info["path"], "secret pass").back(), "manifest.json");
}

// In a shared folder, files of another user are neither deleted nor counted among those kept.
TEST_F(Backup, PruningLeavesOtherUsersFilesAlone) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "handing a file to another user needs root";
    }
    fs::create_directories(backups());
    const std::vector<std::string> mine = {"塔卡墨-20260101-080000-000-0001.tkmbak",
                                           "塔卡墨-20260102-080000-000-0002.tkmbak"};
    const std::vector<std::string> theirs = {"塔卡墨-20260103-080000-000-0003.tkmbak",
                                             "塔卡墨-20260104-080000-000-0004.tkmbak",
                                             "塔卡墨-20991231-235959-001-0001.tkmbak"};
    for (const std::string& name : mine) {
        spit(backups() / name, "x");
    }
    for (const std::string& name : theirs) {
        spit(backups() / name, "fake!");
        // The owner is changed after writing, so the file on disk belongs to a user other than the
        // one running the test.
        ASSERT_EQ(::chown((backups() / name).c_str(), 65534, 65534), 0) << std::strerror(errno);
    }
    set_backup_dir(backups().string(), 2);
    const json info = ok("backup_create", {{"pass", "secret pass"}});
    // Two places go to the new archive and mine[1]. If the other user's files were counted,
    // theirs[1] would take the second place and mine[1] would be deleted.
    EXPECT_EQ(backup_folder_names(),
              (std::vector<std::string>{mine[1], theirs[0], theirs[1], info["name"], theirs[2]}));
}

// A folder that does not exist and a blank setting both give an empty list, not an error.
TEST_F(Backup, ListOfNoFolderIsEmpty) {
    EXPECT_EQ(ok("backup_list"), json::array());  // folder not made yet
    set_backup_dir("   ");
    EXPECT_EQ(ok("backup_list"), json::array());
}

TEST_F(Backup, WarnsForTheDataFolderAndBelowOnly) {
    const fs::path data = images_dir().parent_path();
    fs::create_directories(data / "inside");
    // The sibling's path begins with the same text as the data folder, so a plain prefix
    // comparison would warn for it by mistake; the comparison has to go by path parts.
    fs::create_directories(data.string() + "-sibling");
    const std::string warning = "这个文件夹在数据目录里面（" + fs::canonical(data).string() +
                                "）。备份能正常做、也能正常恢复，但数据盘坏了备份会跟着一起没——"
                                "想更保险就换一块盘";
    struct Case {
        std::string path;
        json expected;
    };
    // Blanks around the path are trimmed, ".." is resolved, and a folder not made yet is still
    // recognised as lying inside. A parent or sibling of the data folder gives null.
    for (const Case& c :
         {Case{data.string(), warning}, Case{"  " + data.string() + "  ", warning},
          Case{(data / "inside").string(), warning}, Case{(data / "not-yet").string(), warning},
          Case{(data / "inside" / "..").string(), warning},
          Case{data.parent_path().string(), nullptr}, Case{data.string() + "-sibling", nullptr}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ok("backup_dir_warn", {{"path", c.path}}), c.expected);
    }
    EXPECT_EQ(refusal("backup_dir_warn"),
              "invalid args `path` for command `backup_dir_warn`: command backup_dir_warn missing "
              "required key path");
}

TEST_F(Backup, PickerAnswersTheChoiceAndOpensNothingWhileLocked) {
    {
        // The inner scope releases the desktop's mutex before the commands run, since they use the
        // same desktop.
        std::lock_guard lock(env_.desktop().mutex);
        // The answers are used up in order, one for each picker: an absolute path is returned,
        // while a cancelled dialog and a relative path both become null.
        env_.desktop().folder_answers = {std::string("/media/disk/backups"), std::nullopt,
                                         std::string("relative")};
    }
    EXPECT_EQ(ok("pick_backup_dir", {{"title", "Choose a backup folder"}}), "/media/disk/backups");
    EXPECT_EQ(ok("pick_backup_dir", {{"title", "选择备份文件夹"}}), nullptr);
    EXPECT_EQ(ok("pick_backup_dir"), nullptr);
    managed_state().locked = true;
    EXPECT_EQ(refusal("pick_backup_dir"), "LOCKED: 已锁定，请先输入口令解锁");
    // Three pickers shown, none while locked, each under the title the page gave.
    std::vector<std::string> titles;
    for (const json& line : env_.take_lines()) {
        titles.push_back(line.at("title"));
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Choose a backup folder", "选择备份文件夹", ""}));
    // The app is still locked here, so an error about the title shows that arguments are checked
    // before the lock. rfind with position 0 tests for a prefix only.
    EXPECT_EQ(refusal("pick_backup_dir", {{"title", 7}}).rfind("invalid args `title`", 0), 0u);
}

}  // namespace
}  // namespace tekamo
