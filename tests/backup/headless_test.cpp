// A backup through the real program (tekamo-headless) on a data folder with every kind of item
// and images; the archive is opened by the Python reference reader. Kills at named instants of a
// restore and of a backup, then a restart.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "crypto/sealed_field.h"
#include "store/restore_journal.h"
#include "store/sqlite.h"
#include "tests/backup/reference.h"
#include "tests/store/image_fixtures.h"
#include "tests/store/temp_dir.h"
#include "tests/support/headless_process.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The program reads one command per line. dump() without an indent writes no raw line break, and a
// break inside a string is escaped: "user: alice\npassword: hunter22" stays on one line, so the
// final "\n" is the one separator.
std::string line(const std::string& command, const json& args) {
    return json{{"cmd", command}, {"args", args}}.dump() + "\n";
}

// The answers to the commands, in order (events and platform lines left out).
std::vector<json> answers(const testing::HeadlessRun& run) {
    std::vector<json> out;
    for (const std::string& text : run.lines) {
        json parsed = json::parse(text);
        // A reply is known by having the key "ok", whatever its value, so refused commands keep
        // their place in the list and callers can index by command order. A line that is not JSON
        // makes json::parse throw and the test fails.
        if (parsed.contains("ok")) {
            out.push_back(std::move(parsed));
        }
    }
    return out;
}

// Sorted, because a directory iterator gives no fixed order. Names with a leading dot and folders
// are listed too, so a hidden work folder left in the backup folder changes the count. A missing
// folder throws.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(HeadlessBackup, EveryItemTypeAndImagesRoundTripThroughThePythonReader) {
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    const fs::path backups = dir.path() / "backups";
    const Bytes png = testing::png_file(testing::pattern_picture(16, 8, ColorType::rgba8));
    // The settings command goes first: the later backup_create commands need the test's own folder
    // and the limit of two kept archives.
    std::string input =
        line("update_settings", {{"cfg", {{"backup_dir", backups.string()}, {"backup_keep", 2}}}});
    // Seven texts, each with the type passed as its hint. With the picture saved below they make
    // the eight rows that the answer and the manifest must report.
    const std::vector<std::pair<std::string, std::string>> items = {
        {"Write a haiku about {topic} in the style of a pirate", "prompt"},
        {"sk-proj-abcdefghijklmnopqrstuvwxyz0123456789", "api"},
        {"0x52908400098527886E0F7030069857D2E4169EE7", "wallet"},
        {"4111 1111 1111 1111", "card"},
        {"user: alice\npassword: hunter22", "account"},
        {"https://example.com/docs", "url"},
        {"just some text", "text"}};
    for (const auto& [content, type] : items) {
        input += line("create_item", {{"content", content}, {"typeHint", type}});
    }
    input += line("save_image", {{"data", base64_encode(png)}});
    // Three backups against a limit of two, so the last one must also remove the oldest archive.
    for (int i = 0; i < 3; ++i) {
        input += line("backup_create", {{"pass", "headless pass"}});
    }
    input += line("backup_list", json::object());
    const auto run = testing::run_headless(input, appdata);
    ASSERT_EQ(run.exit_code, 0) << run.error_output;
    const auto replies = answers(run);
    // One answer per command: 1 for the settings, 7 items, 1 picture, 3 backups and 1 list, 13 in
    // all. A missing answer would shift the indexes used below.
    ASSERT_EQ(replies.size(), 1 + items.size() + 1 + 3 + 1);
    for (const json& reply : replies) {
        ASSERT_TRUE(reply["ok"]) << reply.dump();
    }
    // The list is the last answer, so the one before it (index 11 of 13) belongs to the third and
    // newest backup.
    const json info = replies[replies.size() - 2]["value"];
    EXPECT_EQ(info["items"], 8);
    // One saved picture accounts for two image files, and this count is of files, while the item
    // count above is of rows.
    EXPECT_EQ(info["images"], 2);
    const json listed = replies.back()["value"];
    ASSERT_EQ(listed.size(), 2u);  // kept 2 of 3
    // The list runs newest first, so its head must be the backup made last.
    EXPECT_EQ(listed[0]["name"], info["name"]);
    EXPECT_EQ(names_in(backups).size(), 2u);  // no work folder stays

    // The check is done in two steps by a separate implementation: decrypt turns the archive into
    // the plain payload, then unpack writes the entries as files named 0, 1, 2 and so on, and
    // prints their names as a JSON array in the same order.
    const auto decrypted = testing::run_reference(
        {"decrypt", info["path"], (dir.path() / "plain").string(), "headless pass"},
        dir.path() / "py");
    ASSERT_EQ(decrypted.exit_code, 0) << decrypted.err;
    const auto unpacked = testing::run_reference(
        {"unpack", (dir.path() / "plain").string(), (dir.path() / "out").string()},
        dir.path() / "py");
    ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
    const auto names = json::parse(unpacked.out).get<std::vector<std::string>>();
    // Four entries: the database at 0, the two image files at 1 and 2, the manifest at 3. The loop
    // and the manifest check below rely on these positions.
    ASSERT_EQ(names.size(), 4u);
    const fs::path images = appdata / "Tekamo" / "images";
    for (std::size_t i = 1; i < 3; ++i) {
        // substr(7) drops "images/" from the entry name, which leaves the file name in the live
        // folder. The bytes must match exactly.
        EXPECT_EQ(testing::slurp(dir.path() / "out" / std::to_string(i)),
                  testing::slurp(images / names[i].substr(7)));
    }
    const json manifest = json::parse(testing::slurp(dir.path() / "out" / "3"));
    EXPECT_EQ(manifest["items_total"], 8);
    EXPECT_EQ(manifest["images"], 2);
    // No vault was set up in this run; the passphrase belongs to the archive alone.
    EXPECT_EQ(manifest["from_encrypted"], false);

    // An image file gone from the disk stops the next backup; nothing is left behind.
    for (const auto& entry : fs::directory_iterator(images)) {
        // Which of the two files goes does not matter, since the row's picture is incomplete
        // either way. The loop ends at once, so the iterator is not used after the change.
        fs::remove(entry.path());
        break;
    }
    // A new process on the same data folder. The backup folder is not given again, so it must come
    // from the settings stored by the first run.
    const auto failed =
        testing::run_headless(line("backup_create", {{"pass", "headless pass"}}), appdata);
    const auto failed_replies = answers(failed);
    ASSERT_EQ(failed_replies.size(), 1u);
    EXPECT_FALSE(failed_replies[0]["ok"]);
    EXPECT_TRUE(failed_replies[0]["error"].get<std::string>().starts_with("图片一致性校验失败"));
    // Still two: the failed backup added no archive or work folder, and it did not prune an older
    // archive either.
    EXPECT_EQ(names_in(backups).size(), 2u);
}

}  // namespace
}  // namespace tekamo

namespace tekamo {
namespace {

TEST(HeadlessStart, KeepsOnlyTheNewestPreRestoreCopy) {
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    const fs::path data = appdata / "Tekamo";
    fs::create_directories(data);
    for (const char* stamp :
         {"20260101-000000-000-0001", "20260102-000000-000-0002", "20260103-000000-000-0003"}) {
        // A copy is a pair with one stamp: a database file and an images folder. The stamps begin
        // with date and time, so sorting them as text puts them in order of age.
        testing::spit(data / (std::string("data.db.pre-restore-") + stamp), "copy");
        fs::create_directories(data / (std::string("images.pre-restore-") + stamp));
    }
    // No command is sent. The pruning has to happen as part of starting up.
    const auto run = testing::run_headless("", appdata);
    ASSERT_EQ(run.exit_code, 0) << run.error_output;
    std::vector<std::string> copies;
    // The program creates files of its own in this folder at start, so only names of pre-restore
    // copies are compared.
    for (const std::string& name : names_in(data)) {
        if (name.find(".pre-restore-") != std::string::npos) {
            copies.push_back(name);
        }
    }
    EXPECT_EQ(copies, (std::vector<std::string>{"data.db.pre-restore-20260103-000000-000-0003",
                                                "images.pre-restore-20260103-000000-000-0003"}));
}

// What killed runs leave goes at the next start, by its exact names only, and a link with such a
// name goes as a link.
TEST(HeadlessStart, RemovesTheLeftoversOfKilledRuns) {
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    const fs::path data = appdata / "Tekamo";
    fs::create_directories(data);
    // This copy is the newest and only one, so the pruning leaves it alone. Its name also forms
    // one of the leftovers below, which must go while the copy itself stays.
    const std::string copy = "data.db.pre-restore-20260103-000000-000-0003";
    const std::vector<std::string> leftovers{"restore-journal.tmp.1767225600123456789",
                                             "location.tmp.42", copy + "-journal"};
    // Near misses of the names above: a letter after the digits, no digits at all, something after
    // the digits, and another beginning. A looser match, by prefix for instance, would delete one
    // of these.
    const std::vector<std::string> kept{copy, "restore-journal.tmp.12a", "location.tmp.",
                                        "location.tmp.7.bak", "my-location.tmp.3"};
    for (const std::string& name : leftovers) {
        testing::spit(data / name, "left");
    }
    for (const std::string& name : kept) {
        testing::spit(data / name, "keep");
    }
    const fs::path outside = dir.path() / "outside.txt";
    testing::spit(outside, "not ours");
    // The link's own name fits the pattern for removal, while its target is a file outside the
    // data folder.
    fs::create_symlink(outside, data / "restore-journal.tmp.5");

    const auto run = testing::run_headless("", appdata);
    ASSERT_EQ(run.exit_code, 0) << run.error_output;
    for (const std::string& name : leftovers) {
        // symlink_status looks at the name itself. Plain exists() follows links, so a link that
        // stayed behind with its target gone would count as absent.
        EXPECT_FALSE(fs::exists(fs::symlink_status(data / name))) << name;
    }
    for (const std::string& name : kept) {
        EXPECT_TRUE(fs::exists(data / name)) << name;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "restore-journal.tmp.5")));
    // The target still has its text, so the removal took the link and did not reach through it.
    EXPECT_EQ(testing::read_whole_file(outside), "not ours");
}

}  // namespace
}  // namespace tekamo

// Kills at named instants of a restore's swap and of a backup (TEKAMO_KILL_AT), then a restart of
// the real program on the same folders.
namespace tekamo {
namespace {

constexpr const char* kBackupPass = "headless pass";
constexpr std::string_view kKilled = "killed";

// Sets TEKAMO_KILL_AT for the programs started while it lives.
class KillAt {
  public:
    // The variable is put into this process's environment, from which a program started later
    // inherits it. The last argument replaces a value that is already set.
    explicit KillAt(const std::string& point) { ::setenv("TEKAMO_KILL_AT", point.c_str(), 1); }
    // Not copyable: the first copy to die would unset the variable while the other still stands
    // for it.
    KillAt(const KillAt&) = delete;
    KillAt& operator=(const KillAt&) = delete;
    // Tests put the object in an inner block, so the variable is gone before the restart.
    // Otherwise the restarted program would run with the kill point still set.
    ~KillAt() { ::unsetenv("TEKAMO_KILL_AT"); }
};

// Checks with EXPECT, so one refused command does not hide the others. With no answers the loop
// passes without a check, which is why callers also compare the number of answers.
std::vector<json> answers_ok(const testing::HeadlessRun& run) {
    const auto replies = answers(run);
    for (const json& reply : replies) {
        EXPECT_TRUE(reply["ok"]) << reply.dump();
    }
    return replies;
}

// Looks only at the lines in start_lines. A line without the key "platform" gets the default ""
// and is passed over.
std::vector<json> dialogs_of(const testing::HeadlessRun& run) {
    std::vector<json> found;
    for (const std::string& text : run.start_lines) {
        json parsed = json::parse(text);
        if (parsed.value("platform", "") == "message-dialog") {
            found.push_back(std::move(parsed));
        }
    }
    return found;
}

// The item rows and the image files (name and digest): what must be old or new as a whole.
std::string data_state(const fs::path& data) {
    std::string state;
    // Opened read-only, so looking at the state cannot change it, and a missing database is
    // reported as a failure instead of being created empty.
    auto connection = Connection::open((data / "data.db").string(), SQLITE_OPEN_READONLY);
    EXPECT_TRUE(connection);
    if (connection) {
        // quote() keeps NULL apart from an empty text (NULL against '') and writes blobs as hex,
        // so two different rows do not give the same line. A NULL in the unquoted type makes the
        // whole line NULL, shown below as "?".
        auto rows = connection->prepare(
            "SELECT quote(id) || '|' || type || '|' || quote(content) || '|' || quote(meta) || '|' "
            "|| quote(deleted_at) FROM items ORDER BY id");
        // A failed step ends the loop just like the last row does, because both give false here.
        while (rows && rows->step().value_or(false)) {
            state += std::string(rows->column_text(0).value_or("?")) + "\n";
        }
    }
    std::vector<std::string> images;
    std::error_code ec;
    // With the error code, a missing images folder gives an empty list, not an exception.
    for (const auto& entry : fs::directory_iterator(data / "images", ec)) {
        // Name and digest together: a file that carries the right name with the other state's
        // bytes still shows up as a difference.
        images.push_back(entry.path().filename().string() + " " +
                         content_hash(testing::slurp(entry.path())));
    }
    std::sort(images.begin(), images.end());
    for (const std::string& image : images) {
        state += image + "\n";
    }
    return state;
}

// The journal and the work folders of a restore must be gone after a recovery. Pre-restore copies
// are not listed, since the newest one is allowed to stay.
std::vector<std::string> leftover_names(const fs::path& data) {
    std::vector<std::string> names;
    for (const std::string& name : names_in(data)) {
        if (name == kRestoreJournalName || name.starts_with(".restore-")) {
            names.push_back(name);
        }
    }
    return names;
}

// The width sets the size and is also the last argument of the pattern, so pictures of different
// widths differ and their files can be told apart.
std::string png_base64(std::uint32_t width) {
    return base64_encode(
        testing::png_file(testing::pattern_picture(width, 5, ColorType::rgba8, width)));
}

struct RestoreScene {
    fs::path appdata;
    fs::path data;
    std::string archive;
    std::string old_state;  // the live data when the restore starts
    std::string new_state;  // the data the archive holds
};

// Two rows and two pictures backed up, then a row and a picture more.
RestoreScene restore_scene(const fs::path& root) {
    RestoreScene scene{root / "appdata", root / "appdata" / "Tekamo", "", "", ""};
    std::string input =
        line("update_settings", {{"cfg", {{"backup_dir", (root / "backups").string()}}}});
    input += line("create_item", {{"content", "kept row"}});
    input += line("create_item", {{"content", "4111 1111 1111 1111"}, {"typeHint", "card"}});
    input += line("save_image", {{"data", png_base64(11)}});
    input += line("save_image", {{"data", png_base64(13)}});
    input += line("backup_create", {{"pass", kBackupPass}});
    const auto first = answers_ok(testing::run_headless(input, scene.appdata));
    // Six answers: the settings, two rows, two pictures and the backup.
    EXPECT_EQ(first.size(), 6u);
    // back() on an empty vector is undefined behaviour, so a run without answers gives an empty
    // path after the failed check above.
    scene.archive = first.empty() ? "" : first.back()["value"].value("path", "");
    // Read after the program has ended and before more data is added, so this is what the archive
    // contains.
    scene.new_state = data_state(scene.data);
    input = line("create_item", {{"content", "added after the backup"}});
    input += line("save_image", {{"data", png_base64(17)}});
    EXPECT_EQ(answers_ok(testing::run_headless(input, scene.appdata)).size(), 2u);
    scene.old_state = data_state(scene.data);
    // If both states were equal, the tests could not tell a roll-back from a finished restore.
    EXPECT_NE(scene.old_state, scene.new_state);
    return scene;
}

TEST(HeadlessRestore, AKillInTheSwapLeavesTheOldDataOrTheNewAfterTheRestart) {
    // Both texts are compared as beginnings of the dialog's text, so the program may add details
    // after them.
    const std::string rolled_back = "上次恢复备份没有做完，已退回恢复前的数据";
    const std::string finished = "上次恢复备份在收尾时中断了，备份已经完整恢复";
    struct Case {
        std::string point;
        bool new_data;
        std::string notice;
    };
    // The stage decides the outcome. A kill up to and including the moving of images must lead
    // back to the old data. Once only the removal of the journal is left, the new data is complete
    // and must stay.
    for (const Case& c : {Case{"restore-before-database-swap", false, rolled_back},
                          Case{"restore-between-database-and-images", false, rolled_back},
                          Case{"restore-moving-images#2", false, rolled_back},
                          Case{"restore-before-journal-removal", true, finished}}) {
        SCOPED_TRACE(c.point);
        // Each case gets its own folder and builds its scene anew, so a journal or copy from one
        // kill cannot influence the next.
        testing::TempDir dir;
        const RestoreScene scene = restore_scene(dir.path());
        {
            // The inner block limits the kill point to this one run; the restart after it must run
            // through.
            const KillAt kill(c.point);
            const auto killed = testing::run_headless(
                line("backup_restore", {{"path", scene.archive}, {"pass", kBackupPass}}),
                scene.appdata);
            // A death by signal is reported as the negative signal number, -9 for SIGKILL. A
            // restore that is merely refused, or one that misses the kill point and ends normally,
            // therefore does not pass.
            ASSERT_EQ(killed.exit_code, -SIGKILL) << kKilled << killed.error_output;
        }
        // The journal is what the next start works from. Without it here, the kill came outside
        // the guarded part and the case would prove nothing.
        ASSERT_TRUE(fs::exists(scene.data / kRestoreJournalName));

        // Started without commands: the recovery must run by itself at start.
        const auto restarted = testing::run_headless("", scene.appdata);
        ASSERT_EQ(restarted.exit_code, 0) << restarted.error_output;
        const auto notices = dialogs_of(restarted);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0]["title"], "塔卡墨 - 恢复备份中断提示");
        EXPECT_EQ(notices[0]["level"], "warning");
        EXPECT_TRUE(notices[0]["text"].get<std::string>().starts_with(c.notice))
            << notices[0]["text"];
        // The rows and the images are compared as one text, so a mix of old rows and new images
        // matches neither state.
        EXPECT_EQ(data_state(scene.data), c.new_data ? scene.new_state : scene.old_state);
        EXPECT_EQ(leftover_names(scene.data), std::vector<std::string>{});

        // Told once: the next start is quiet.
        EXPECT_TRUE(dialogs_of(testing::run_headless("", scene.appdata)).empty());
    }
}

// The case that lost pictures: a vault, a kill while the images move, a restart, then a
// passphrase change (which removes copies sealed with the old key). Every picture a row names is
// there and opens under the new passphrase.
TEST(HeadlessRestore, APassphraseChangeAfterAKilledSwapLosesNoPicture) {
    testing::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    const fs::path data = appdata / "Tekamo";
    // With "remember" false the key is not kept for the next process, so each later run has to
    // begin with unlock_vault.
    const json unlock = {{"pass", "vault pass one"}, {"remember", false}};
    std::string input =
        line("update_settings", {{"cfg", {{"backup_dir", (dir.path() / "backups").string()}}}});
    // The vault is switched on before any picture is saved, so pictures and backup are all made
    // under its key.
    input += line("enable_encryption", {{"pass", "vault pass one"}, {"remember", false}});
    for (std::uint32_t width : {11u, 13u, 15u}) {
        input += line("save_image", {{"data", png_base64(width)}});
    }
    // No passphrase is given here, nor to the restore below: with the vault open, its own key
    // serves for the archive.
    input += line("backup_create", json::object());
    const auto made = answers_ok(testing::run_headless(input, appdata));
    ASSERT_EQ(made.size(), 6u);
    const std::string archive = made.back()["value"]["path"];
    // A fourth picture that the archive lacks. If the restore were not undone, this one would be
    // missing at the end.
    input = line("unlock_vault", unlock) + line("save_image", {{"data", png_base64(19)}});
    ASSERT_EQ(answers_ok(testing::run_headless(input, appdata)).size(), 2u);
    // Taken just before the killed restore: the file names that must be there again after the
    // roll-back.
    const std::vector<std::string> old_images = names_in(data / "images");
    {
        const KillAt kill("restore-moving-images#3");
        const auto killed = testing::run_headless(
            line("unlock_vault", unlock) + line("backup_restore", {{"path", archive}}), appdata);
        ASSERT_EQ(killed.exit_code, -SIGKILL) << kKilled << killed.error_output;
    }

    // One process does it all in order: the roll-back at start, the unlocking, then the change of
    // passphrase. The roll-back has to come first, because the change removes copies under the old
    // key, and the missing pictures may exist only in such a copy.
    input = line("unlock_vault", unlock) +
            line("change_passphrase",
                 {{"old", "vault pass one"}, {"new", "vault pass two"}, {"remember", false}}) +
            line("list_items", json::object());
    const auto changed = testing::run_headless(input, appdata);
    ASSERT_EQ(changed.exit_code, 0) << changed.error_output;
    // The one dialog shows that this start found the unfinished restore.
    EXPECT_EQ(dialogs_of(changed).size(), 1u);
    const auto replies = answers_ok(changed);
    ASSERT_EQ(replies.size(), 3u);
    // The passphrase change seals the pictures anew but keeps their file names, so the list must
    // be the same as before the kill.
    EXPECT_EQ(names_in(data / "images"), old_images);
    input = line("unlock_vault", {{"pass", "vault pass two"}, {"remember", false}});
    std::size_t pictures = 0;
    for (const json& item : replies[2]["value"]["items"]) {
        if (item["type"] == "image") {
            // Copying a picture makes the program open it. Each copy runs in a new process
            // unlocked with the new passphrase, so a file missing or still under the old key gives
            // a refusal.
            input += line("copy_image", {{"id", item["id"]}});
            ++pictures;
        }
    }
    // Three pictures from before the backup and one after it. Without this count an empty list
    // would pass, since no copy would then be tried.
    EXPECT_EQ(pictures, 4u);
    const auto copied = answers_ok(testing::run_headless(input, appdata));
    EXPECT_EQ(copied.size(), pictures + 1);
}

// Everything under `folder` (links not followed) that holds plain data: a database, a payload, a
// password from the items.
std::vector<std::string> plain_files(const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    // The error code form ends the walk on a failure instead of throwing, so a missing folder
    // simply gives an empty list.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // is_regular_file follows links, so a link to a file passes it; the second test takes such
        // links out.
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) {
            continue;
        }
        const std::string bytes = testing::slurp(it->path());
        // The length 16 is given because the SQLite header ends in a zero byte, which a string
        // built from the bare literal would lose. The first two tests look at the start of the
        // file, the password is searched for anywhere in it.
        if (bytes.starts_with(std::string("SQLite format 3\0", 16)) ||
            bytes.starts_with("TKMPAY") || bytes.find("hunter22") != std::string::npos) {
            found.push_back(fs::relative(it->path(), folder).string());
        }
    }
    return found;
}

TEST(HeadlessBackup, AKilledBackupLeavesNoPlainCopyAfterTheRestart) {
    // At each of the three points the backup is under way but not finished.
    for (const char* point :
         {"backup-snapshot-written", "backup-payload-written", "backup-archive-checked"}) {
        SCOPED_TRACE(point);
        testing::TempDir dir;
        const fs::path appdata = dir.path() / "appdata";
        const fs::path backups = dir.path() / "backups";
        std::string input = line("update_settings", {{"cfg", {{"backup_dir", backups.string()}}}});
        input += line("create_item",
                      {{"content", "user: alice\npassword: hunter22"}, {"typeHint", "account"}});
        input += line("save_image", {{"data", png_base64(9)}});
        ASSERT_EQ(answers_ok(testing::run_headless(input, appdata)).size(), 3u);
        // Not the program's own: a folder of another name, and a link of the right name.
        fs::create_directories(backups / ".work-notes");
        // The note contains the password on purpose. plain_files must report it in each check,
        // which shows that the search enters hidden folders and that the clean-up spares the
        // user's files.
        testing::spit(backups / ".work-notes" / "keep", "hunter22 in a note of the user");
        fs::create_directories(dir.path() / "elsewhere");
        testing::spit(dir.path() / "elsewhere" / "precious", "precious");
        // A clean-up that followed this link would delete "precious" in the other folder. The name
        // has the form of a work folder, so the name alone cannot protect it.
        fs::create_directory_symlink(dir.path() / "elsewhere",
                                     backups / ".work-20200101-000000-000-0000");
        {
            const KillAt kill(point);
            const auto killed =
                testing::run_headless(line("backup_create", {{"pass", kBackupPass}}), appdata);
            ASSERT_EQ(killed.exit_code, -SIGKILL) << kKilled << killed.error_output;
        }
        const std::vector<std::string> user_note = {".work-notes/keep"};
        // The comparison goes through string_view because == on two char pointers compares
        // addresses. At the first point a plain snapshot may still be on the disk, so the check
        // waits for the restart.
        if (std::string_view(point) != "backup-snapshot-written") {
            // Past the snapshot, nothing plain ever had a name.
            EXPECT_EQ(plain_files(backups), user_note);
        }

        const auto restarted = testing::run_headless("", appdata);
        ASSERT_EQ(restarted.exit_code, 0) << restarted.error_output;
        EXPECT_EQ(plain_files(backups), user_note);
        // Just the two planted names remain: no work folder and no archive, even when the kill
        // came after the archive had been checked.
        EXPECT_EQ(names_in(backups),
                  (std::vector<std::string>{".work-20200101-000000-000-0000", ".work-notes"}));
        EXPECT_EQ(testing::slurp(dir.path() / "elsewhere" / "precious"), "precious");
    }
}

}  // namespace
}  // namespace tekamo
