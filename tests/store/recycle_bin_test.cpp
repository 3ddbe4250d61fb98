// The recycle bin and its purge, as the main page calls them, with the confirmation clock set
// by the test.
#include "store/recycle_bin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "crypto/sealed_field.h"
#include "store/data_dir.h"
#include "store/items.h"
#include "store/purge.h"
#include "store/vault_key.h"
#include "tests/store/image_test_env.h"

namespace tekamo {
namespace {

// The refusal's text; empty when the call succeeded.
template <class T>
std::string error_text(const std::expected<T, std::string>& result) {
    // error() may only be read when the expected holds no value, so success is split off first. A
    // test that awaits a refusal then fails on a plain comparison of strings.
    return result ? std::string() : result.error();
}

using nlohmann::json;
using std::chrono::steady_clock;
using testing::ImageDesktop;

// Drives the bin in two ways that share managed_state(). ok() and refusal() send commands with
// JSON arguments, while purge() and issue_at() call the functions beneath them, so that a test can
// pass its own clock. exec(), count() and put_image_row() go straight to the database, to set up
// or check what the commands do not show.
class RecycleBin : public ::testing::Test {
  protected:
    // env_ refers to an instance the fixture does not own, so each test first points it at its own
    // folder.
    void SetUp() override { env_.reset(dir_.path()); }

    // The reply goes through text and back, so that tests hold a plain json, whose objects compare
    // without regard to key order. A refused call is recorded as a failure but does not stop the
    // test: the refusal's value is returned in place of the answer.
    json ok(const std::string& command, json args = json::object()) {
        const Reply reply = env_.call(command, std::move(args));
        EXPECT_TRUE(reply.ok) << command << ": " << reply.value.dump();
        return json::parse(reply.value.dump());
    }

    // A bare string is returned without its JSON quotes, ready to compare with the message. Any
    // other value is dumped, so a failed comparison shows what came instead.
    std::string refusal(const std::string& command, json args = json::object()) {
        const Reply reply = env_.call(command, std::move(args));
        EXPECT_FALSE(reply.ok) << command;
        return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
    }

    std::int64_t create(const std::string& content) {
        return ok("create_item", {{"content", content}})["item"]["id"].get<std::int64_t>();
    }

    // Goes through the delete command, which discards an outstanding confirmation, so call it
    // before asking for a token.
    std::int64_t trashed(const std::string& content) {
        const std::int64_t id = create(content);
        ok("delete_item", {{"id", id}});
        return id;
    }

    // Writes behind the commands' back: a confirmation already issued stays in place, unlike after
    // delete_item. The ASSERT leaves only this helper; the calling test goes on.
    void exec(const std::string& sql) {
        ASSERT_TRUE(managed_state().db_conn.lock()->exec(sql)) << sql;
    }

    // value() throws when the query fails, so a mistyped query fails the test instead of passing
    // as a count of 0.
    std::int64_t count(const std::string& sql) {
        return managed_state().db_conn.lock()->query_int64(sql).value();
    }

    // A confirmation issued at `at` over the bin as it is now.
    std::string issue_at(steady_clock::time_point at) {
        // The connection's lock is a temporary that ends with this statement, so it is not held
        // while the confirmation is issued.
        auto ids = read_trashed_ids(*managed_state().db_conn.lock());
        return issue_purge_confirmation(managed_state(), ids.value(), at);
    }

    // ids has three forms: nullopt and an empty list both ask for the whole bin, a filled list for
    // just those items. The error text passes through unchanged, and the answer is turned into a
    // plain json as in ok().
    std::expected<json, std::string> purge(std::string_view token,
                                           std::optional<std::vector<std::int64_t>> ids,
                                           steady_clock::time_point now = steady_clock::now()) {
        auto result = purge_deleted(managed_state(), current_platform(), ids, token, now);
        if (!result) {
            return std::unexpected(result.error());
        }
        return json::parse(result->dump());
    }

    // Takes the lines gathered so far, so call env_.take_lines() first to leave out events of
    // earlier steps. Lines without an "event" key are skipped.
    std::vector<std::string> event_names() {
        std::vector<std::string> names;
        for (const json& line : env_.take_lines()) {
            if (line.contains("event")) {
                names.push_back(line["event"].get<std::string>());
            }
        }
        return names;
    }

    // Only works out the path and creates nothing, so a test can first put a file or a link in the
    // folder's place.
    std::filesystem::path snapshots() { return resolve_data_dir().path / "snapshots"; }

    // A configured vault whose key is held.
    void with_vault() {
        // The two rows are inserted by hand, without setting a passphrase; the key itself comes
        // from hold_test_key(). Tests that call this end with clear_vault_key(), so the key is not
        // left held for whatever runs next.
        exec(
            "INSERT INTO settings(k, v) VALUES ('enc_salt', 'AAAAAAAAAAAAAAAAAAAAAA=='), "
            "('enc_verifier', 'enc:v2:x')");
        testing::hold_test_key();
    }

    // An image row with its fields sealed when a key is held, as the intake stores them.
    void put_image_row(std::int64_t id, const std::string& content, const std::string& meta,
                       bool deleted) {
        // Inserting directly lets a test choose the id and the exact names in meta. Both fields
        // are sealed for this id and field name, so a sealed value cannot be moved to another row
        // or column.
        auto connection = managed_state().db_conn.lock();
        auto statement = connection->prepare(
            "INSERT INTO items(id, type, content, meta, created_at, updated_at, deleted_at) "
            "VALUES (?1, 'image', ?2, ?3, 'a', 'a', ?4)");
        ASSERT_TRUE(statement);
        // Any text in deleted_at puts the row in the bin, so "b" is enough; null leaves the item
        // live.
        ASSERT_TRUE(statement->bind_all({id, seal_item_field(id, "content", content),
                                         seal_item_field(id, "meta", meta),
                                         deleted ? SqlParam("b") : SqlParam(nullptr)}));
        ASSERT_TRUE(statement->run());
    }

    testing::TempDir dir_;
    ImageDesktop& env_ = ImageDesktop::get();
};

TEST_F(RecycleBin, DeletingTwiceAnswersTheFirstTimeAndLeavesUpdatedAt) {
    const std::int64_t id = create("a note");
    const json first = ok("delete_item", {{"id", id}});
    EXPECT_EQ(first["id"], id);
    ASSERT_TRUE(first["deleted_at"].is_string());
    const std::string updated = ok("get_item", {{"id", id}})["updated_at"].get<std::string>();
    // Drops the lines of the create and of the first delete, so that event_names() below sees only
    // what the second delete announces.
    env_.take_lines();
    const json second = ok("delete_item", {{"id", id}});
    EXPECT_EQ(second["deleted_at"], first["deleted_at"]);
    EXPECT_EQ(ok("get_item", {{"id", id}})["updated_at"], updated);
    EXPECT_EQ(event_names(), std::vector<std::string>{"items-changed"});
    // stats counts live items only, so the trashed note gives 0; the restore test below gets 1.
    EXPECT_EQ(ok("stats"), 0);
}

TEST_F(RecycleBin, RestoreBringsTheItemBackAndRestoringALiveItemChangesNothing) {
    const std::int64_t id = trashed("a note");
    const json restored = ok("restore_item", {{"id", id}});
    // deleted_at is present and null in the answer, not left out.
    EXPECT_EQ(restored, (json{{"id", id}, {"deleted_at", nullptr}}));
    EXPECT_EQ(ok("stats"), 1);
    // Read after the real restore, which may itself change updated_at; only the second, idle
    // restore must leave it alone.
    const std::string updated = ok("get_item", {{"id", id}})["updated_at"].get<std::string>();
    EXPECT_EQ(ok("restore_item", {{"id", id}})["deleted_at"], nullptr);
    EXPECT_EQ(ok("get_item", {{"id", id}})["updated_at"], updated);
}

TEST_F(RecycleBin, AMissingIdIsNamedInTheRefusal) {
    for (const char* command : {"delete_item", "restore_item"}) {
        EXPECT_EQ(refusal(command, {{"id", 42}}), "条目 42 不存在") << command;
    }
}

// The item exists and one flag is set at a time, so each refusal can come only from its own gate
// and not from a missing id.
TEST_F(RecycleBin, GatesAnswerInTheirTextForm) {
    const std::int64_t id = create("a note");
    managed_state().db_switching = true;
    EXPECT_EQ(refusal("delete_item", {{"id", id}}), "DB_SWITCHING: 数据库正在迁移位置，请稍候重试");
    EXPECT_EQ(refusal("list_deleted"), "DB_SWITCHING: 数据库正在迁移位置，请稍候重试");
    managed_state().db_switching = false;
    managed_state().locked = true;
    EXPECT_EQ(refusal("restore_item", {{"id", id}}), "LOCKED: 已锁定，请先输入口令解锁");
}

TEST_F(RecycleBin, PagesFollowTheCursorAndEveryPageHasAFreshToken) {
    for (const char* content : {"one", "two", "three"}) {
        trashed(content);
    }
    create("live");
    std::vector<std::string> contents;
    std::vector<std::string> tokens;
    // A limit of 0 is raised to 1, so three trashed items come as three pages of one item. total
    // stays 3 on each page, and the live item is not counted.
    json page = ok("list_deleted", {{"limit", 0}});
    for (;;) {
        ASSERT_EQ(page["items"].size(), 1u);
        EXPECT_EQ(page["total"], 3);
        EXPECT_TRUE(page["items"][0]["deleted_at"].is_string());
        const std::string token = page["confirm_token"].get<std::string>();
        EXPECT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
        tokens.push_back(token);
        contents.push_back(page["items"][0]["content"].get<std::string>());
        // The last page is known by its null cursor, so the loop ends without asking for an empty
        // fourth page.
        if (page["cursor"].is_null()) {
            break;
        }
        // Stops the test when the cursor does not come to an end, which would otherwise loop
        // forever.
        ASSERT_LE(contents.size(), 3u);
        page = ok("list_deleted", {{"limit", 0}, {"cursor", page["cursor"]}});
    }
    // Deleted within one millisecond, items order by id among equal times.
    EXPECT_EQ(contents, (std::vector<std::string>{"three", "two", "one"}));
    EXPECT_NE(tokens[0], tokens[1]);
    // Each page replaced the confirmation of the page before, so the first page's token no longer
    // matches.
    EXPECT_EQ(refusal("purge_deleted", {{"confirmToken", tokens.front()}}),
              "CONFIRM_REQUIRED: 确认令牌不匹配，请重新确认");
    // Exactly as many items as the limit leaves nothing for a next page, so no cursor is given.
    EXPECT_EQ(ok("list_deleted", {{"limit", 3}})["cursor"], nullptr);
    // A cursor that cannot be split at a colon is ignored and the listing starts from the top, so
    // all three items come back.
    EXPECT_EQ(ok("list_deleted", {{"cursor", "no colon"}})["items"].size(), 3u);
}

TEST_F(RecycleBin, AnEmptyBinListsNothingButStillATokenAndPurgesNothing) {
    const json page = ok("list_deleted");
    EXPECT_EQ(page["items"], json::array());
    EXPECT_EQ(page["total"], 0);
    EXPECT_EQ(page["cursor"], nullptr);
    EXPECT_EQ(page["confirm_token"].get<std::string>().size(), 64u);
    // With nothing in the bin the purge answers before it checks the token, so even "anything"
    // passes. Null ids mean the whole bin, and since no row would go, no snapshot is taken and its
    // folder is not created.
    EXPECT_EQ(ok("purge_deleted", {{"ids", nullptr}, {"confirmToken", "anything"}}),
              (json{{"purged", 0}, {"snapshot_path", ""}}));
    EXPECT_FALSE(std::filesystem::exists(snapshots()));
}

TEST_F(RecycleBin, ATokenPassesAtExactlyTenMinutesAndNotAMillisecondLater) {
    const std::int64_t id = trashed("old");
    const steady_clock::time_point issued = steady_clock::now();
    const std::string token = issue_at(issued);
    // 600,001 ms is one millisecond past the limit. The late attempt comes first on purpose: the
    // same token is then accepted at 600 s, which shows that the refusal did not use it up.
    auto late = purge(token, std::nullopt, issued + std::chrono::milliseconds(600'001));
    EXPECT_EQ(error_text(late), "CONFIRM_REQUIRED: 确认令牌已过期（超过10分钟），请重新确认");
    auto in_time = purge(token, std::nullopt, issued + std::chrono::seconds(600));
    ASSERT_TRUE(in_time) << in_time.error();
    EXPECT_EQ((*in_time)["purged"], 1);
    // The row itself is gone, not just marked as deleted.
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE id = " + std::to_string(id)), 0);
}

TEST_F(RecycleBin, OnlyTheLatestTokenOfAValidConfirmationIsAccepted) {
    const std::int64_t id = trashed("old");
    const std::string earlier = ok("list_deleted")["confirm_token"].get<std::string>();
    const std::string newer = ok("list_deleted")["confirm_token"].get<std::string>();
    // A confirmation exists but belongs to the newer token, hence "does not match". The refusals
    // further down say "missing or void", because by then no confirmation is left at all.
    EXPECT_EQ(refusal("purge_deleted", {{"confirmToken", earlier}}),
              "CONFIRM_REQUIRED: 确认令牌不匹配，请重新确认");
    // A delete after the listing discards the confirmation.
    create("live");
    ok("restore_item", {{"id", id}});
    ok("delete_item", {{"id", id}});
    EXPECT_EQ(refusal("purge_deleted", {{"confirmToken", newer}}),
              "CONFIRM_REQUIRED: 确认令牌缺失或已失效，请重新确认");
    const std::string token = ok("list_deleted")["confirm_token"].get<std::string>();
    EXPECT_EQ(ok("purge_deleted", {{"confirmToken", token}})["purged"], 1);
    // Something must be in the bin here, since an empty one purges nothing without looking at the
    // token. This delete also discards any confirmation, just as the one above did.
    trashed("another");
    EXPECT_EQ(refusal("purge_deleted", {{"confirmToken", token}}),
              "CONFIRM_REQUIRED: 确认令牌缺失或已失效，请重新确认");
}

TEST_F(RecycleBin, TheBinMustStillBeWhatWasConfirmed) {
    const std::int64_t first = trashed("first");
    const std::int64_t later = create("later");
    const std::string token = ok("list_deleted")["confirm_token"].get<std::string>();
    // Trashed behind the confirmation's back, as a split does.
    exec("UPDATE items SET deleted_at = '2030-01-01T00:00:00.000Z' WHERE id = " +
         std::to_string(later));
    // An empty list asks for the whole bin. The token was issued over {first}, but the bin now
    // holds {first, later}, so the purge would remove an item the user did not confirm.
    EXPECT_EQ(error_text(purge(token, std::vector<std::int64_t>{})),
              "CONFIRM_REQUIRED: 回收站内容已变动，请重新确认清空");
    // Naming the ids does not help: later was not among the confirmed ones, so the selection as a
    // whole is refused and first stays too.
    EXPECT_EQ(error_text(purge(token, std::vector<std::int64_t>{first, later})),
              "CONFIRM_REQUIRED: 选中的条目已发生变动或不在当前回收站中");
    // The token survived both refusals. The id given twice is accepted: the answer is 2, the
    // number of ids asked for, while one row goes and only later is left.
    auto twice = purge(token, std::vector<std::int64_t>{first, first});
    ASSERT_TRUE(twice) << twice.error();
    EXPECT_EQ((*twice)["purged"], 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 1);
}

TEST_F(RecycleBin, SixPurgesKeepFiveRegisteredCopiesBesideAPinnedOne) {
    // Six rounds give six copies. The first is pinned, which leaves five unpinned, just the number
    // kept. Had the pinned one counted towards the five, or been open to pruning, one of the six
    // files would be gone.
    for (int round = 0; round < 6; ++round) {
        trashed("round " + std::to_string(round));
        const std::string token = ok("list_deleted")["confirm_token"].get<std::string>();
        const json purged = ok("purge_deleted", {{"confirmToken", token}});
        ASSERT_EQ(purged["purged"], 1);
        ASSERT_TRUE(std::filesystem::is_regular_file(purged["snapshot_path"].get<std::string>()));
        if (round == 0) {
            // After the first purge the registry holds a single row, so the update needs no WHERE.
            exec("UPDATE snapshot_registry SET pinned = 1");
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM snapshot_registry WHERE pinned = 0"), 5);
    EXPECT_EQ(count("SELECT COUNT(*) FROM snapshot_registry WHERE pinned = 1"), 1);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(snapshots()), {}), 6);
    auto statement = managed_state().db_conn.lock()->prepare(
        "SELECT path, kind, created_by, salt_fingerprint FROM snapshot_registry");
    ASSERT_TRUE(statement);
    // A failing step ends the loop just as the last row does.
    while (statement->step().value_or(false)) {
        EXPECT_TRUE(std::string(statement->column_text(0).value())
                        .starts_with((snapshots() / "data.db.pre-purge-").string()));
        EXPECT_EQ(statement->column_text(1), "pre-purge");
        EXPECT_EQ(statement->column_text(2), "system:purge_deleted");
        // No vault is set up in this test, so the registered fingerprint is the one that
        // salt_fingerprint gives for an empty argument.
        EXPECT_EQ(statement->column_text(3), salt_fingerprint({}));
    }
}

TEST_F(RecycleBin, PruningLeavesFilesOutsideItsOwnSnapshotsFolder) {
    const std::filesystem::path elsewhere = dir_.path() / "another-folder-copy";
    std::ofstream(elsewhere) << "copy";
    // Dated 2000, unpinned and of the purge's own kind and creator, this row is the first
    // candidate for pruning. Only its path, outside the snapshots folder, sets it apart.
    exec("INSERT INTO snapshot_registry(path, kind, created_at, created_by) VALUES ('" +
         elsewhere.string() + "', 'pre-purge', '2000-01-01', 'system:purge_deleted')");
    for (int round = 0; round < 5; ++round) {
        trashed("round " + std::to_string(round));
        ok("purge_deleted", {{"confirmToken", ok("list_deleted")["confirm_token"]}});
    }
    // Five purges make six rows with the planted one, and pruning takes the registry back to five.
    // The row may go, but the file it names must stay.
    EXPECT_EQ(count("SELECT COUNT(*) FROM snapshot_registry"), 5);
    EXPECT_TRUE(std::filesystem::exists(elsewhere));
}

TEST_F(RecycleBin, ABlockedSnapshotsFolderStopsThePurgeAndTheTokenStaysGood) {
    trashed("keep me for now");
    // A plain file with the folder's name makes creating the folder fail.
    std::ofstream(resolve_data_dir().path / "snapshots") << "in the way";
    const std::string token = ok("list_deleted")["confirm_token"].get<std::string>();
    const std::string refused = refusal("purge_deleted", {{"confirmToken", token}});
    EXPECT_TRUE(refused.starts_with("创建快照目录失败: ")) << refused;
    // The snapshot comes before any row is deleted, so when it cannot be made the bin is left as
    // it was.
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 1);
    std::filesystem::remove(resolve_data_dir().path / "snapshots");
    // Once the folder can be created, the same token works; the user need not confirm again after
    // a failure on disk.
    EXPECT_EQ(ok("purge_deleted", {{"confirmToken", token}})["purged"], 1);
}

TEST_F(RecycleBin, ImageFilesGoOnlyWhenNoOtherImageNamesThem) {
    // With the vault on the rows are sealed, so the names can only be compared once opened.
    for (const bool vault : {false, true}) {
        SCOPED_TRACE(vault ? "vault on" : "no vault");
        // Each pass gets its own folder, so rows and files of the first pass cannot affect the
        // second. images_dir() is asked only after this.
        env_.reset(dir_.path() / (vault ? "sealed" : "plain"));
        if (vault) {
            with_vault();
        }
        const auto folder = images_dir();
        for (const char* name : {"1_shared.png", "1_shared-t.png", "2_own.png", "2_own-t.png",
                                 "3_kept.png", "3_kept-t.png", "4_lent-t.png"}) {
            std::ofstream(folder / name) << "png";
        }
        // Rows 1 and 2 name the same two files. Row 1 is purged, but row 2 is live, so both files
        // must stay.
        put_image_row(1, "1_shared.png", R"({"file":"1_shared.png","thumb":"1_shared-t.png"})",
                      true);
        put_image_row(2, "1_shared.png", R"({"file":"1_shared.png","thumb":"1_shared-t.png"})",
                      false);
        // Rows 3 and 4 share the thumbnail 2_own-t.png and are purged together. Neither may count
        // as another user of it, so it goes along with 2_own.png. Row 4 has no "file" in its meta,
        // which must not stop the purge.
        put_image_row(3, "2_own.png", R"({"file":"2_own.png","thumb":"2_own-t.png"})", true);
        put_image_row(4, "x", R"({"thumb":"2_own-t.png"})", true);
        // Still in the bin but not purged: what it names stays.
        put_image_row(5, "3_kept.png", R"({"file":"3_kept.png","thumb":"3_kept-t.png"})", true);
        // A thumbnail named by a kept item goes with no other file.
        put_image_row(6, "6_gone.png", R"({"file":"6_gone.png","thumb":"4_lent-t.png"})", true);
        // 6_gone.png and 7_b.png are never written to disk, so purging row 6 also shows that an
        // image file already absent is no error.
        put_image_row(7, "7_b.png", R"({"file":"7_b.png","thumb":"4_lent-t.png"})", false);
        // Rows put in directly are part of the confirmation only when they are there before the
        // listing, so the token is asked for last.
        const std::string token = ok("list_deleted")["confirm_token"].get<std::string>();
        EXPECT_EQ(ok("purge_deleted",
                     {{"ids", json::array({1, 3, 4, 6})}, {"confirmToken", token}})["purged"],
                  4);
        for (const char* kept :
             {"1_shared.png", "1_shared-t.png", "3_kept.png", "3_kept-t.png", "4_lent-t.png"}) {
            EXPECT_TRUE(std::filesystem::exists(folder / kept)) << kept;
        }
        EXPECT_FALSE(std::filesystem::exists(folder / "2_own.png"));
        EXPECT_FALSE(std::filesystem::exists(folder / "2_own-t.png"));
        clear_vault_key();
    }
}

TEST_F(RecycleBin, AnImageRowThatDoesNotOpenKeepsEveryFile) {
    with_vault();
    const auto folder = images_dir();
    for (const char* name : {"1_a.png", "1_a-t.png"}) {
        std::ofstream(folder / name) << "png";
    }
    put_image_row(1, "1_a.png", R"({"file":"1_a.png","thumb":"1_a-t.png"})", true);
    // Sealed under another key: it may name the same file, nobody can tell.
    std::array<std::uint8_t, VaultKey::kSize> other{};
    // Row 2 must be sealed under a key other than the held one, so it goes in through exec();
    // put_image_row() would seal it with the held key and it would open.
    other.fill(7);
    exec(
        "INSERT INTO items(id, type, content, meta, created_at, updated_at) VALUES (2, 'image', '" +
        seal_field(VaultKey(other), item_field_aad(2, "content"), "1_a.png") +
        "', '{}', 'a', 'a')");
    const std::string token = ok("list_deleted")["confirm_token"].get<std::string>();
    // The row is purged all the same; only the removal of files is held back, because the
    // unreadable live row 2 might still need them.
    EXPECT_EQ(ok("purge_deleted", {{"confirmToken", token}})["purged"], 1);
    EXPECT_TRUE(std::filesystem::exists(folder / "1_a.png"));
    EXPECT_TRUE(std::filesystem::exists(folder / "1_a-t.png"));
    clear_vault_key();
}

TEST_F(RecycleBin, ASnapshotsLinkIsRefusedAndNothingIsWrittenWhereItPoints) {
    trashed("keep me for now");
    const std::filesystem::path elsewhere = dir_.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    // The target exists and is empty, so a purge that followed the link would succeed and leave
    // its copy there.
    std::filesystem::create_directory_symlink(elsewhere, snapshots());
    const std::string token = ok("list_deleted")["confirm_token"].get<std::string>();
    const std::string refused = refusal("purge_deleted", {{"confirmToken", token}});
    // The message names the link's own path, not the folder it points to.
    EXPECT_EQ(refused,
              "创建快照目录失败: " + snapshots().string() + " 是一个链接，不会写到它指向的地方");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM snapshot_registry"), 0);
    // remove() takes away the link itself and leaves its target alone. The token is still good, as
    // after the blocked folder above.
    std::filesystem::remove(snapshots());
    EXPECT_EQ(ok("purge_deleted", {{"confirmToken", token}})["purged"], 1);
}

TEST_F(RecycleBin, MalformedPurgeArgumentsAreRefusedBeforeAnything) {
    // With an item in the bin, the count at the end can show that none of the refused calls purged
    // anything.
    trashed("x");
    // In turn: an id that is not whole, an id given as text, a token that is not text, and no
    // token at all. Only the start of the message is compared, as the rest depends on the
    // argument.
    for (const json& args : {json{{"ids", json::array({1.5})}, {"confirmToken", "t"}},
                             json{{"ids", json::array({"1"})}, {"confirmToken", "t"}},
                             json{{"confirmToken", 5}}, json{{"ids", json::array()}}}) {
        EXPECT_TRUE(refusal("purge_deleted", args).starts_with("invalid args")) << args.dump();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 1);
}

}  // namespace
}  // namespace tekamo
