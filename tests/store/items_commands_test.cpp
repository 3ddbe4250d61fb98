// The item commands as a page calls them: through the dispatcher, with its argument texts and
// both error forms.
#include "store/items_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include "crypto/sealed_field.h"
#include "shell/command_table.h"
#include "store/app_state.h"
#include "store/db.h"
#include "store/items.h"
#include "store/items_corpus.h"
#include "tests/store/full_disk.h"
#include "tests/store/temp_dir.h"
#include "tests/support/in_process_app.h"

namespace tekamo {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// Holds a corpus build at its first look at the key until the test lets it go.
std::promise<void> builder_inside;
// Set by the test before the hook is installed, since the builder thread reads it as soon as it is
// held.
std::shared_future<void> builder_release;
// Lets the first caller alone be held. A second set_value on the same promise would throw, and
// later key checks have nothing to wait for.
std::atomic<bool> builder_held{false};

// Runs on the thread that builds the corpus. The first call reports that the build has started and
// then blocks until the test releases it; the other calls return at once.
void hold_builder() {
    if (!builder_held.exchange(true)) {
        builder_inside.set_value();
        builder_release.wait();
    }
}

// The application state is registered once per process; every test gets a fresh database in
// it, clear flags and no vault key.
class ItemCommands : public ::testing::Test {
  protected:
    void SetUp() override { testing::use_app_state_over(dir_.path() / "data.db"); }
    // The key is process state too; without this, the next test would seal the fields it writes.
    void TearDown() override { clear_vault_key(); }

    // Takes the same way as a page's request, dispatcher and worker included, and blocks until the
    // reply is there.
    Reply call(const std::string& command, json args = json::object()) {
        return invoke_and_wait(dispatcher_, testing::command_request(command, std::move(args)));
    }

    // The success value; fails the test on an error.
    ojson ok(const std::string& command, json args = json::object()) {
        Reply reply = call(command, std::move(args));
        EXPECT_TRUE(reply.ok) << command << ": " << reply.value.dump();
        return reply.value;
    }

    // Returns the JSON text, so the two error forms stay apart: a text error keeps its quotes, as
    // in "LOCKED: ...", and an object error shows its code and message_key. Key order counts in
    // the comparison.
    std::string error(const std::string& command, json args = json::object()) {
        Reply reply = call(command, std::move(args));
        EXPECT_FALSE(reply.ok) << command;
        return reply.value.dump();
    }

    // A null hint leaves the type to detection; tests pass a type where detection would choose
    // another one.
    std::int64_t create(const std::string& content, json hint = nullptr) {
        return ok("create_item", {{"content", content}, {"typeHint", hint}})["item"]["id"]
            .get<std::int64_t>();
    }

    // Writes past the commands, to set up rows and stamps they would not produce. A failed
    // statement throws, so a test cannot go on with a setup that did not happen.
    void exec(const std::string& sql) {
        if (!managed_state().db_conn.lock()->exec(sql)) {
            throw std::runtime_error("cannot run " + sql);
        }
    }

    // Leaves a vault that is set up but whose key is not held. The values only have to be present
    // for the commands to count it as locked.
    static void configure_vault() {
        if (!managed_state().db_conn.lock()->exec(
                "INSERT INTO settings(k, v) VALUES ('enc_salt', 'AAAAAAAAAAAAAAAAAAAAAA=='), "
                "('enc_verifier', 'enc:v2:x')")) {
            throw std::runtime_error("cannot configure a vault");
        }
    }

    // Any fixed bytes would do; once the key is held, new items are stored sealed.
    static void hold_key() {
        std::array<std::uint8_t, VaultKey::kSize> bytes{};
        bytes.fill(9);
        set_vault_key(VaultKey(bytes));
    }

    testing::TempDir dir_;
    // Declared before the dispatcher, which keeps its address: members are destroyed in reverse
    // order, so the pool outlives its user.
    WorkerPool workers_{1};
    Dispatcher dispatcher_{command_table(), &workers_, nullptr, registered_sources()};
};

TEST_F(ItemCommands, CreateDetectsOrTakesAUserTypeAndRefusesBlankContent) {
    EXPECT_EQ(error("create_item", {{"content", " \n\t "}}),
              R"({"code":"INVALID_ARGUMENT","message_key":"内容为空"})");
    // The refused content left no row behind.
    EXPECT_EQ(ok("stats"), 0);
    struct Case {
        const char* content;
        json hint;
        const char* type;
        bool secret;
    };
    // A hint of text or card is taken as it stands. With auto, image or a wrongly cased Card the
    // content decides, and plain words become text. The secret mark follows the resulting type:
    // the same digits are secret as a card and not as text.
    const Case cases[] = {
        {"4111 1111 1111 1111", nullptr, "card", true},
        {"4111 1111 1111 1111", "text", "text", false},
        {"just some words", "card", "card", true},
        {"just some words", "auto", "text", false},
        {"just some words", "image", "text", false},
        {"just some words", "Card", "text", false},
    };
    for (const Case& c : cases) {
        const ojson saved = ok("create_item", {{"content", c.content}, {"typeHint", c.hint}});
        EXPECT_EQ(saved["item"]["type"], c.type) << c.content << " " << c.hint;
        EXPECT_EQ(saved["item"]["secret"], c.secret) << c.content << " " << c.hint;
        // The hash returned to the page is that of the content exactly as it was sent.
        EXPECT_EQ(saved["saved_hash"], content_hash(c.content));
    }
    // A missing argument is answered in the text form, even by a command whose own errors are
    // objects.
    EXPECT_EQ(error("create_item", {{"typeHint", "text"}}),
              R"("invalid args `content` for command `create_item`: command create_item missing )"
              R"(required key content")");
}

TEST_F(ItemCommands, GetAndStatsAnswerTextErrorsAndSeeTheRecycleBin) {
    const std::int64_t kept = create("kept");
    const std::int64_t binned = create("binned");
    // Puts the item into the recycle bin directly: stats then counts one item of two, while
    // get_item still finds the binned one.
    exec("UPDATE items SET deleted_at = '2024-01-01T00:00:00.000Z' WHERE id = " +
         std::to_string(binned));
    EXPECT_EQ(ok("stats"), 1);
    EXPECT_EQ(ok("get_item", {{"id", binned}})["deleted_at"], "2024-01-01T00:00:00.000Z");
    EXPECT_EQ(ok("get_item", {{"id", kept}})["content"], "kept");
    // This flag stops reads as well as writes. Both commands that read answer with text,
    // create_item with an object.
    managed_state().locked = true;
    EXPECT_EQ(error("get_item", {{"id", kept}}), R"("LOCKED: 已锁定，请先输入口令解锁")");
    EXPECT_EQ(error("stats"), R"("LOCKED: 已锁定，请先输入口令解锁")");
    EXPECT_EQ(error("create_item", {{"content", "x"}}),
              R"({"code":"LOCKED","message_key":"已锁定，请先输入口令解锁"})");
    // The locked flag is still set, so this also shows that a database being moved is reported
    // ahead of the lock.
    managed_state().db_switching = true;
    EXPECT_EQ(error("list_items"),
              R"({"code":"DB_SWITCHING","message_key":"数据库正在迁移位置，请稍候重试"})");
}

// An id that no item has is answered in the program's words with its code, in the command's
// own error form; the database's "no rows" never reaches the page.
TEST_F(ItemCommands, AMissingItemIsNotFoundInEveryCommand) {
    // The table is not empty, so the answers below come from the id and not from a lack of rows.
    create("some item");
    const std::string object = R"({"code":"ITEM_NOT_FOUND","message_key":"条目 -7 不存在"})";
    const std::string text = R"("ITEM_NOT_FOUND: 条目 -7 不存在")";
    const std::pair<const char*, json> object_answers[] = {
        {"update_item", {{"patch", {{"note", "n"}}}}},
        {"update_title", {{"title", "t"}}},
        {"update_content", {{"content", "c"}}},
        {"set_item_type", {{"kind", "text"}}},
        {"set_pinned", {{"pinned", true}}},
        {"record_use", json::object()},
        {"split_api_item", json::object()},
    };
    // Each pair is copied, so the id can be added to the arguments although the table is const.
    for (auto [command, args] : object_answers) {
        args["id"] = -7;
        EXPECT_EQ(error(command, args), object) << command;
    }
    for (const char* command : {"get_item", "image_data_url", "copy_image", "open_image"}) {
        EXPECT_EQ(error(command, {{"id", -7}}), text) << command;
    }
    // This command calls the id itemId, so it cannot share the loop above.
    EXPECT_EQ(error("open_sticky_window", {{"itemId", -7}}), text);
    // The one answer here that comes as text without the code in front.
    EXPECT_EQ(error("delete_item", {{"id", -7}}), R"("条目 -7 不存在")");
}

// A write the disk has no room for is refused in the program's words, not SQLite's.
TEST_F(ItemCommands, AFullDiskRefusesWritesInTheProgramsWords) {
    // Stored while there is still room, so that there is something to change and to read later.
    const std::int64_t id = create("stored before the disk filled");
    const testing::FullDisk full;
    // Opens the same file again, now with the full disk in place. The item from before is still in
    // it.
    testing::use_app_state_over(dir_.path() / "data.db");
    const std::string refused = R"({"code":"INTERNAL_ERROR","message_key":)"
                                R"("数据所在的磁盘已没有剩余空间（No space left on device）"})";
    EXPECT_EQ(error("create_item", {{"content", "new"}}), refused);
    EXPECT_EQ(error("update_content", {{"id", id}, {"content", "changed"}}), refused);
    // Reading still works, and the refused update left the old content whole.
    EXPECT_EQ(ok("get_item", {{"id", id}})["content"], "stored before the disk filled");
    // Closes the database while the full disk is still in place: `full` ends with this body,
    // before the fixture's members do.
    managed_state().db_conn.lock()->close();
}

// Unlike the locked flag, which also stops get_item and stats, a vault without its key still lets
// them answer. The item was stored before the vault, so its content is plain and can be shown.
TEST_F(ItemCommands, AConfiguredVaultWithoutItsKeyRefusesWritesButNotReads) {
    const std::int64_t id = create("before the vault");
    configure_vault();
    const std::string locked = R"({"code":"LOCKED","message_key":"已锁定，请先输入口令解锁"})";
    EXPECT_EQ(error("create_item", {{"content", "x"}}), locked);
    EXPECT_EQ(error("set_pinned", {{"id", id}, {"pinned", true}}), locked);
    EXPECT_EQ(error("record_use", {{"id", id}}), locked);
    EXPECT_EQ(ok("stats"), 1);
    EXPECT_EQ(ok("get_item", {{"id", id}})["content"], "before the vault");
}

TEST_F(ItemCommands, ADamagedSealedFieldIsReadEmptyAndTheItemCannotBeChanged) {
    // Must come before the items are made, or their content would be stored in the clear and there
    // would be no sealed text to move.
    hold_key();
    const std::int64_t id = create("sealed content");
    const std::string other = std::to_string(create("another"));
    // The other item's sealed content, moved into this item's note, does not open here.
    exec("UPDATE items SET note = (SELECT content FROM items WHERE id = " + other +
         ") WHERE id = " + std::to_string(id));
    // The read succeeds in spite of the damage: the field that does not open comes back empty, the
    // others are intact, and field_status names the item, the field and the kind of failure.
    const ojson item = ok("get_item", {{"id", id}});
    EXPECT_EQ(item["note"], "");
    EXPECT_EQ(item["content"], "sealed content");
    EXPECT_EQ(item["field_status"].dump(),
              R"([{"item_id":)" + std::to_string(id) + R"(,"field":"note","kind":"auth_failed"}])");
    // The details carry the same three facts as field_status, with the keys in another order,
    // which matters because the texts are compared.
    const std::string refused = R"({"code":"ITEM_INTEGRITY_FAILED","details":[{"field":"note",)"
                                R"("item_id":)" +
                                std::to_string(id) +
                                R"(,"kind":"auth_failed"}],"message_key":"item_integrity_failed"})";
    // The refusal covers the whole item: a pin, a use or a title does not touch the note, and even
    // a patch that would replace the damaged note is turned away.
    EXPECT_EQ(error("set_pinned", {{"id", id}, {"pinned", true}}), refused);
    EXPECT_EQ(error("record_use", {{"id", id}}), refused);
    EXPECT_EQ(error("update_title", {{"id", id}, {"title", "t"}}), refused);
    EXPECT_EQ(error("update_item", {{"id", id}, {"patch", {{"note", "n"}}}}), refused);
}

TEST_F(ItemCommands, EditsChangeOnlyTheirFieldsAndNoChangeKeepsTheStamp) {
    const std::int64_t id = create("some text here");
    // No real clock produces this stamp, so any write that renews it shows, however soon it
    // follows the creation.
    exec("UPDATE items SET updated_at = 'before' WHERE id = " + std::to_string(id));
    // Nothing to write: the stamp stays.
    EXPECT_EQ(ok("update_item", {{"id", id}, {"patch", json::object()}})["item"]["updated_at"],
              "before");
    // A null in the patch means no change to that field, not an instruction to clear it.
    EXPECT_EQ(ok("update_item", {{"id", id}, {"patch", {{"note", nullptr}}}})["item"]["updated_at"],
              "before");
    // The type is trimmed first and then equals the current one, so nothing is written.
    EXPECT_EQ(ok("set_item_type", {{"id", id}, {"kind", " text "}})["item"]["updated_at"],
              "before");

    // A key the command does not know is passed over; the note beside it is still saved.
    ojson saved = ok("update_item", {{"id", id}, {"patch", {{"note", "a note"}, {"other", 1}}}});
    EXPECT_EQ(saved["item"]["note"], "a note");
    EXPECT_NE(saved["item"]["updated_at"], "before");
    // The hash belongs to the content, also when the edit was to another field.
    EXPECT_EQ(saved["saved_hash"], content_hash("some text here"));

    EXPECT_EQ(ok("update_title", {{"id", id}, {"title", "  spaced  "}})["item"]["title"], "spaced");
    // A title of blanks is not stored; a title made from the content takes its place. The patch
    // form below follows the same rule.
    EXPECT_EQ(ok("update_title", {{"id", id}, {"title", "   "}})["item"]["title"],
              "some text here");
    EXPECT_EQ(ok("update_item", {{"id", id}, {"patch", {{"title", " \t"}}}})["item"]["title"],
              "some text here");

    // Content keeps its leading spaces, unlike a title. The title of this text item also stays as
    // it was and is not remade from the new body.
    saved = ok("update_content", {{"id", id}, {"content", "  padded body"}});
    EXPECT_EQ(saved["item"]["content"], "  padded body");
    EXPECT_EQ(saved["item"]["title"], "some text here");
    EXPECT_EQ(saved["saved_hash"], content_hash("  padded body"));
    const std::string blank = R"({"code":"INVALID_ARGUMENT","message_key":"内容不能为空"})";
    EXPECT_EQ(error("update_content", {{"id", id}, {"content", "  "}}), blank);
    EXPECT_EQ(error("update_item", {{"id", id}, {"patch", {{"content", " "}}}}), blank);
    // A wrong JSON type fails while the arguments are read, so the answer is text and not the
    // object form used for a blank value.
    EXPECT_EQ(error("update_item", {{"id", id}, {"patch", {{"note", 5}}}}),
              R"("invalid args `patch` for command `update_item`: invalid type: number, expected )"
              R"(a string for key note")");
}

TEST_F(ItemCommands, RetypingSetsMetaAndSecretAndRefusesWhatCannotBeThatType) {
    const std::int64_t text = create("plain words");
    // The hint keeps this address a text item, so the change to wallet further down is a real one.
    const std::int64_t address = create("0x52908400098527886E0F7030069857D2E4169EE7", "text");
    const std::int64_t two = create(
        "0x52908400098527886E0F7030069857D2E4169EE7 0x8617E340B3D01FA5F11F306F4090FD50E238070D",
        "text");
    // Names are compared with their case, and image and the empty name are refused. Here an
    // unsuitable type is an error, where create_item falls back to detection.
    for (const char* kind : {"Card", "image", ""}) {
        EXPECT_EQ(error("set_item_type", {{"id", text}, {"kind", kind}}),
                  std::string(R"({"code":"INVALID_ARGUMENT","message_key":"不支持的类型：)") +
                      kind + R"("})");
    }
    ojson card = ok("set_item_type", {{"id", text}, {"kind", " card "}});
    EXPECT_EQ(card["item"]["type"], "card");
    EXPECT_EQ(card["item"]["secret"], true);
    // The secret mark is taken away again with the type; it does not stick from the time as a
    // card.
    EXPECT_EQ(ok("set_item_type", {{"id", text}, {"kind", "text"}})["item"]["secret"], false);

    // Becoming a wallet fills meta from the address, which is why the content has to be exactly
    // one address, as the next two refusals show.
    const ojson wallet = ok("set_item_type", {{"id", address}, {"kind", "wallet"}});
    EXPECT_EQ(wallet["item"]["type"], "wallet");
    EXPECT_FALSE(wallet["item"]["meta"].empty());
    EXPECT_EQ(
        error("set_item_type", {{"id", two}, {"kind", "wallet"}}),
        R"({"code":"INVALID_ARGUMENT","message_key":"这条内容不是单个钱包地址，不能设为钱包类型"})");
    // The item is a wallet by now; as the text item it was at first, it would have no such rule.
    EXPECT_EQ(error("update_content", {{"id", address}, {"content", "not an address"}}),
              R"({"code":"INVALID_ARGUMENT","message_key":"钱包条目的内容必须仍是一个地址"})");

    // Set by SQL because set_item_type refuses image and create_item does not take it as a hint.
    exec("UPDATE items SET type = 'image' WHERE id = " + std::to_string(two));
    EXPECT_EQ(error("set_item_type", {{"id", two}, {"kind", "text"}}),
              R"({"code":"INVALID_ARGUMENT","message_key":"图片条目不能改类型"})");
    EXPECT_EQ(error("update_content", {{"id", two}, {"content", "x"}}),
              R"({"code":"INVALID_ARGUMENT","message_key":"图片条目不能改正文"})");
}

TEST_F(ItemCommands, ParsingTheFieldsAgainRemakesAMadeTitleAndKeepsAWrittenOne) {
    auto title_of = [](const ojson& saved) { return saved["item"]["title"]; };
    const std::int64_t made = create("user: alice  password: Hunter2!");
    EXPECT_EQ(ok("get_item", {{"id", made}})["title"], "账号 (alice)");
    // The stored title is the one the old content gives, so it counts as made and follows the new
    // user name.
    EXPECT_EQ(title_of(ok("update_content", {{"id", made}, {"content", "user: bob  password: x"}})),
              "账号 (bob)");

    // A row whose title and user name took in the password still counts as made.
    exec(R"(UPDATE items SET title = '账号 (bob  password: x)', )"
         R"(meta = '{"service":"","username":"bob  password: x"}' WHERE id = )" +
         std::to_string(made));
    // The stored title does not match what the content gives now, but it does match the user name
    // kept in meta. That is enough for it to be made anew, without the password.
    EXPECT_EQ(title_of(ok("update_content", {{"id", made}, {"content", "user: bob  password: y"}})),
              "账号 (bob)");

    const std::int64_t written = create("user: carol  password: pw1");
    // A title the user wrote differs from the made one, so new content must leave it alone.
    ok("update_title", {{"id", written}, {"title", "Forum"}});
    EXPECT_EQ(
        title_of(ok("update_content", {{"id", written}, {"content", "user: dan  password: pw1"}})),
        "Forum");

    // As text, the title is the content itself. Each change of type makes the title again in the
    // manner of the new type, there and back.
    const std::int64_t retyped = create("user: erin  password: pw2", "text");
    EXPECT_EQ(title_of(ok("set_item_type", {{"id", retyped}, {"kind", "account"}})), "账号 (erin)");
    EXPECT_EQ(title_of(ok("set_item_type", {{"id", retyped}, {"kind", "text"}})),
              "user: erin  password: pw2");
}

TEST_F(ItemCommands, PinAndUseMoveTheItemInTheList) {
    const std::int64_t first = create("first");
    const std::int64_t second = create("second");
    // Gives the items different days built from their ids, 1 and 2, so their order does not hang
    // on how fast the test ran. This works for ids of one digit. The stamp 'u' shows later which
    // commands renew it.
    exec("UPDATE items SET created_at = '2024-01-0' || id || 'T00:00:00.000Z', updated_at = 'u'");
    const auto order = [&] {
        std::vector<std::int64_t> ids;
        const ojson page = ok("list_items");
        for (const auto& item : page["items"]) {
            ids.push_back(item["id"].get<std::int64_t>());
        }
        return ids;
    };
    // With nothing pinned or used, the newer item comes first.
    EXPECT_EQ(order(), (std::vector<std::int64_t>{second, first}));
    ojson pinned = ok("set_pinned", {{"id", first}, {"pinned", true}});
    EXPECT_EQ(pinned["item"]["pinned"], true);
    EXPECT_NE(pinned["item"]["updated_at"], "u");
    EXPECT_EQ(order(), (std::vector<std::int64_t>{first, second}));
    const ojson unpinned = ok("set_pinned", {{"id", first}, {"pinned", false}});
    const ojson used = ok("record_use", {{"id", first}});
    EXPECT_EQ(used["item"]["use_count"], 1);
    // A use is counted and dated but is no edit, so the stamp from the unpinning stays.
    EXPECT_EQ(used["item"]["updated_at"], unpinned["item"]["updated_at"]);
    EXPECT_TRUE(used["item"]["last_used_at"].is_string());
    EXPECT_EQ(ok("record_use", {{"id", first}})["item"]["use_count"], 2);
    // The pin is gone and the item is the older one; its recent use is what keeps it in front.
    EXPECT_EQ(order(), (std::vector<std::int64_t>{first, second}));
}

TEST_F(ItemCommands, ListLimitsCursorAndGeneration) {
    // More rows than the largest page holds, with ids 1 to 205 and one common time, so that the id
    // alone settles the order.
    for (int i = 0; i < 205; ++i) {
        exec("INSERT INTO items(content, created_at, updated_at) VALUES ('n" + std::to_string(i) +
             "', '2024-01-01T00:00:00.000Z', 'u')");
    }
    struct Case {
        json limit;
        std::size_t size;
    };
    // No limit gives 50; 0 is raised to 1 and 500 lowered to 200. The total counts all the rows,
    // whatever the page size.
    for (const Case& c : {Case{nullptr, 50}, Case{0, 1}, Case{500, 200}, Case{3, 3}}) {
        const ojson page = ok("list_items", {{"limit", c.limit}});
        EXPECT_EQ(page["items"].size(), c.size) << c.limit;
        EXPECT_EQ(page["total"], 205);
        EXPECT_EQ(page["generation"], 0);
    }
    // The number comes back as it was sent, and 0 stands in when there is none.
    EXPECT_EQ(ok("list_items", {{"generation", 7}})["generation"], 7);
    // Same time everywhere: the larger id first, and the cursor goes on from there.
    const ojson first = ok("list_items", {{"limit", 2}});
    // The page holds 205 and 204, and the cursor names the time and id of its last row, so the
    // next page begins at 203.
    EXPECT_EQ(first["cursor"], "0:2024-01-01T00:00:00.000Z:204");
    const ojson next = ok("list_items", {{"limit", 2}, {"cursor", first["cursor"]}});
    EXPECT_EQ(next["items"][0]["id"], 203);
    // A cursor that cannot be read starts the list from the top again and is no error.
    EXPECT_EQ(ok("list_items", {{"limit", 2}, {"cursor", "garbage"}})["items"][0]["id"], 205);
    // Whole numbers out of range are adjusted, but a fraction, a negative number or a string is
    // refused. The round brackets matter: json{50.5} would make an array.
    for (const json& bad : {json(50.5), json(-1), json("7")}) {
        EXPECT_TRUE(error("list_items", {{"limit", bad}})
                        .starts_with(R"("invalid args `limit` for command `list_items`: )"))
            << bad;
    }
}

TEST_F(ItemCommands, ASearchMergesSecretAndPlainItemsInListOrder) {
    const std::int64_t plain_old = create("token of the old note");
    // The secret item lies between the two plain ones in time, so a search that listed one kind
    // after the other would not give the order expected below.
    const std::int64_t card = create("4111 1111 1111 1111 token", "card");
    const std::int64_t plain_new = create("a newer token note");
    exec("UPDATE items SET created_at = '2024-01-0' || id || 'T00:00:00.000Z'");
    // The use moves the oldest item to the front; the rest follow by day, the newer note and then
    // the card.
    ok("record_use", {{"id", plain_old}});
    for (const char* query : {"TOKEN", "token", "ToKe"}) {
        // The total is three although the page holds two. The cursor must carry on across both
        // kinds and bring the card, and it is null once nothing is left.
        const ojson page = ok("list_items", {{"query", query}, {"limit", 2}});
        EXPECT_EQ(page["total"], 3) << query;
        ASSERT_EQ(page["items"].size(), 2u) << query;
        EXPECT_EQ(page["items"][0]["id"], plain_old) << query;
        EXPECT_EQ(page["items"][1]["id"], plain_new) << query;
        const ojson rest =
            ok("list_items", {{"query", query}, {"limit", 2}, {"cursor", page["cursor"]}});
        ASSERT_EQ(rest["items"].size(), 1u) << query;
        EXPECT_EQ(rest["items"][0]["id"], card) << query;
        EXPECT_TRUE(rest["cursor"].is_null()) << query;
    }
    EXPECT_EQ(ok("list_items", {{"query", "token"}, {"typeFilter", "card"}})["total"], 1);
    // "all" is no type of its own; it switches the filter off.
    EXPECT_EQ(ok("list_items", {{"query", "token"}, {"typeFilter", "all"}})["total"], 3);
    EXPECT_EQ(ok("list_items", {{"query", "  "}})["total"], 3);  // blanks browse
}

TEST_F(ItemCommands, ASearchTextPastItsBoundIsRefused) {
    create("a note");
    // 1000 characters but 1002 bytes, as the last one takes three in UTF-8. It is accepted, so the
    // bound counts characters. One more letter is refused, and so is a text of 1,048,576.
    const std::string longest = std::string(999, 'a') + "字";
    EXPECT_EQ(ok("list_items", {{"query", longest}})["total"], 0);
    for (const std::string& query : {longest + "b", std::string(1 << 20, 'a')}) {
        EXPECT_EQ(error("list_items", {{"query", query}}),
                  R"({"code":"INVALID_ARGUMENT","message_key":"搜索内容过长，最多 1000 个字符"})");
    }
}

// Right after the first page (or an unlock) the corpus is still being built: a search then is
// answered from the rows at once, along either path, and the same once the corpus is in place.
TEST_F(ItemCommands, ASearchDuringACorpusBuildIsAnsweredWithoutWaitingForIt) {
    // The contents run from "word 1" to "word 300" and share one time, so the ids decide their
    // order.
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
        "INSERT INTO items(type, title, content, meta, created_at, updated_at) "
        "SELECT 'text', '', 'word ' || i, '{}', '2024-01-01T00:00:00.000Z', "
        "'2024-01-01T00:00:00.000Z' FROM n");
    // "word 7" matches 7 and 70 to 79, 11 rows. "7" alone matches 19 numbers in each of the three
    // hundreds, 57 rows.
    const std::pair<const char*, int> searches[] = {{"word 7", 11}, {"7", 57}};
    // A promise can be fulfilled once, so each run needs a new one.
    builder_inside = {};
    builder_held = false;
    std::promise<void> release;
    builder_release = release.get_future().share();
    // Must be in place before the build starts, or the build could pass its key check without
    // being held.
    set_corpus_key_check_hook(hold_builder);
    warm_search_corpus(*managed_state().db_conn.lock());
    // From here on the build is known to be under way and stuck, so the searches below do fall
    // inside it.
    builder_inside.get_future().wait();
    // Runs on a thread of its own so the wait can have a limit; called directly, a search that
    // waited for the build would hang the test. The replies are collected here and checked later
    // on the main thread.
    auto during_build = std::async(std::launch::async, [&] {
        std::vector<Reply> replies;
        for (const auto& [query, total] : searches) {
            replies.push_back(call("list_items", {{"query", query}}));
        }
        return replies;
    });
    // Only a guard: before the build is let go, nothing but the rows can answer.
    const bool answered =
        during_build.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    // Comes before any ASSERT can leave the test: the future from std::async waits for its thread
    // when destroyed, and that thread could be waiting for the build.
    release.set_value();
    set_corpus_key_check_hook(nullptr);
    // After this the corpus is in place, so the searches in the loop below are answered with it
    // and can be compared with the earlier replies.
    wait_for_search_builds();
    ASSERT_TRUE(answered) << "the search waited for the corpus build";
    const std::vector<Reply> replies = during_build.get();
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const auto& [query, total] = searches[i];
        ASSERT_TRUE(replies[i].ok) << query << ": " << replies[i].value.dump();
        EXPECT_EQ(replies[i].value["total"], total) << query;
        // Equal totals would not be enough; the items and their order must agree too.
        EXPECT_EQ(ok("list_items", {{"query", query}})["items"], replies[i].value["items"])
            << query;
    }
}

}  // namespace
}  // namespace tekamo
