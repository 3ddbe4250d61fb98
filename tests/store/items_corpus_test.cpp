#include "store/items_corpus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/items.h"
#include "store/items_list.h"
#include "store/locked_buffer.h"
#include "store/vault_key.h"
#include "tests/store/temp_dir.h"

namespace tekamo {
namespace {

Connection open_or_throw(const std::filesystem::path& path) {
    auto connection = open_database(path);
    if (!connection) {
        throw std::runtime_error(connection.error().message);
    }
    return std::move(*connection);
}

std::int64_t add(Connection& db, std::string_view type, std::string_view content) {
    auto saved =
        insert_item(db, type, "", content, nlohmann::json::object(), is_sensitive_item_type(type));
    if (!saved) {
        throw std::runtime_error(saved.error().message);
    }
    return saved->item.id;
}

// The ids of the first page and the total of a search, as the list answers it.
std::pair<std::vector<std::int64_t>, std::int64_t> search(Connection& db, std::string_view text) {
    ListRequest request;
    request.query = std::string(text);
    const ListQuery query = normalize_list_request(request);
    auto page = query_item_page(db, query, choose_list_path(db, query, vault_key_held()));
    if (!page) {
        throw std::runtime_error(page.error().message);
    }
    std::vector<std::int64_t> ids;
    for (const Item& item : page->items) {
        ids.push_back(item.id);
    }
    return {ids, page->total};
}

CorpusFigures figures(Connection& db) {
    auto found = search_corpus_figures(db);
    if (!found) {
        throw std::runtime_error("no corpus");
    }
    return *found;
}

// Uses, pins and edits, also by another connection, cost the next search the rows written and
// no whole build.
TEST(ItemsCorpus, AWriteCostsTheNextSearchOnlyTheRowsWritten) {
    testing::TempDir dir;
    Connection db = open_or_throw(dir / "data.db");
    std::vector<std::int64_t> cards;
    for (int i = 0; i < 40; ++i) {
        add(db, "text", "note " + std::to_string(i));
        cards.push_back(add(db, "card", "4111 1111 1111 " + std::to_string(1000 + i)));
    }
    EXPECT_EQ(search(db, "4111").second, 40);
    ASSERT_EQ(figures(db).builds, 1U);
    ASSERT_EQ(figures(db).rows_read, 0U);

    ASSERT_TRUE(mark_item_used(db, cards[5]));
    EXPECT_EQ(search(db, "4111").first.front(), cards[5]);
    ASSERT_TRUE(update_item_pinned(db, cards[7], true));
    EXPECT_EQ(search(db, "4111").first.front(), cards[7]);
    ItemPatch patch;
    patch.note = "zebra";
    ASSERT_TRUE(update_item_fields(db, cards[9], patch));
    EXPECT_EQ(search(db, "zebra").first, std::vector<std::int64_t>{cards[9]});
    Connection other = open_or_throw(dir / "data.db");
    ASSERT_TRUE(other.exec("DELETE FROM items WHERE id = " + std::to_string(cards[9])));
    EXPECT_EQ(search(db, "zebra").second, 0);

    EXPECT_EQ(figures(db).builds, 1U);
    EXPECT_EQ(figures(db).rows_read, 4U);
}

// A search inside a write transaction of the connection's own reads the rows: after a rollback
// the corpus holds nothing of what was written and rolled back.
TEST(ItemsCorpus, AWriteTransactionOfItsOwnLeavesTheCorpusAlone) {
    testing::TempDir dir;
    Connection db = open_or_throw(dir / "data.db");
    const std::int64_t id = add(db, "text", "plain words");
    EXPECT_EQ(search(db, "zebra").second, 0);
    ASSERT_TRUE(db.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(db.exec("UPDATE items SET content = 'zebra' WHERE id = " + std::to_string(id)));
    EXPECT_EQ(search(db, "zebra").second, 1);
    ASSERT_TRUE(db.exec("ROLLBACK"));
    EXPECT_EQ(search(db, "zebra").second, 0);
    EXPECT_EQ(search(db, "words").second, 1);
}

TEST(ItemsCorpus, AWarmedCorpusIsBuiltBeforeTheFirstSearch) {
    testing::TempDir dir;
    {
        Connection writer = open_or_throw(dir / "data.db");
        for (int i = 0; i < 30; ++i) {
            add(writer, i % 3 == 0 ? "account" : "text", "user" + std::to_string(i));
        }
    }
    Connection db = open_or_throw(dir / "data.db");
    std::promise<void> after;
    warm_search_corpus(db, [&] { after.set_value(); });
    after.get_future().wait();
    wait_for_search_corpus(db);
    EXPECT_EQ(figures(db).rows, 30U);
    EXPECT_EQ(search(db, "user1").second, 11);
    EXPECT_EQ(figures(db).builds, 1U);
}

// The start-up holds its warm-up until the first list page is answered: nothing is read before
// the release, one release builds once, and a hold whose connection has closed is let go.
TEST(ItemsCorpus, AHeldWarmUpStartsOnlyWhenReleased) {
    testing::TempDir dir;
    {
        Connection writer = open_or_throw(dir / "data.db");
        for (int i = 0; i < 12; ++i) {
            add(writer, "text", "user" + std::to_string(i));
        }
    }
    Connection db = open_or_throw(dir / "data.db");
    std::promise<void> after;
    hold_search_warmup(db, [&] { after.set_value(); });
    EXPECT_FALSE(search_corpus_figures(db).has_value());
    release_held_search_warmup();
    after.get_future().wait();
    release_held_search_warmup();
    EXPECT_EQ(figures(db).rows, 12U);
    EXPECT_EQ(figures(db).builds, 1U);

    std::atomic<bool> closed_ran = false;
    {
        Connection closing = open_or_throw(dir / "data.db");
        hold_search_warmup(closing, [&] { closed_ran = true; });
    }
    release_held_search_warmup();
    wait_for_search_builds();
    EXPECT_FALSE(closed_ran);
}

// Sealed text is opened into locked memory while the key is held; clearing the key zeroes and
// drops it at once, and searches then answer as the rows read without the key do.
TEST(ItemsCorpus, ClearingTheKeyDropsTheOpenedTextAtOnce) {
    testing::TempDir dir;
    Connection db = open_or_throw(dir / "data.db");
    std::array<std::uint8_t, VaultKey::kSize> bytes{};
    bytes.fill(9);
    set_vault_key(VaultKey(bytes));
    const std::size_t before = locked_buffer_bytes();
    add(db, "card", "4111 1111 1111 1111");
    add(db, "text", "sealed words");
    ASSERT_TRUE(
        db.exec("INSERT INTO items(type, title, content, created_at, updated_at) "
                "VALUES ('text', '', 'plain words', 't', 't')"));
    EXPECT_EQ(search(db, "words").second, 2);
    EXPECT_EQ(search(db, "4111").second, 1);
    EXPECT_GT(locked_buffer_bytes(), before);

    clear_vault_key();
    EXPECT_EQ(locked_buffer_bytes(), before);
    EXPECT_EQ(search(db, "words").second, 1);
    EXPECT_EQ(search(db, "4111").second, 0);
    EXPECT_EQ(locked_buffer_bytes(), before);
}

std::atomic<int> key_checks{0};

// Clears the key at a build's first look at it, as a lock does before the corpora hear of it.
void lock_at_first_key_check() {
    if (key_checks.fetch_add(1) == 0) {
        vault_key_state().clear();
    }
}

// A lock during a build (ahead of use or in a search) or a catch-up stops it at its next look:
// nothing more is opened with the old key, nothing opened is kept, and the search answers as
// the locked vault does.
TEST(ItemsCorpus, ALockStopsABuildOrCatchUpUnderWay) {
    testing::TempDir dir;
    std::array<std::uint8_t, VaultKey::kSize> bytes{};
    bytes.fill(7);
    const std::size_t before = locked_buffer_bytes();
    constexpr std::int64_t kRows = 700;  // a few looks' worth
    set_vault_key(VaultKey(bytes));
    {
        Connection writer = open_or_throw(dir / "data.db");
        for (std::int64_t i = 0; i < kRows; ++i) {
            add(writer, "text", "sealed words " + std::to_string(i));
        }
    }
    enum class Way { search_build, catch_up, warm_build };
    for (const Way way : {Way::search_build, Way::catch_up, Way::warm_build}) {
        SCOPED_TRACE(static_cast<int>(way));
        set_vault_key(VaultKey(bytes));
        Connection db = open_or_throw(dir / "data.db");
        if (way == Way::catch_up) {
            ASSERT_EQ(search(db, "sealed").second, kRows);
            ASSERT_TRUE(db.exec("UPDATE items SET use_count = use_count + 1"));
        }
        key_checks = 0;
        set_corpus_key_check_hook(lock_at_first_key_check);
        if (way == Way::warm_build) {
            std::promise<void> after;
            warm_search_corpus(db, [&] { after.set_value(); });
            after.get_future().wait();
        } else {
            EXPECT_EQ(search(db, "sealed").second, 0);
        }
        set_corpus_key_check_hook(nullptr);
        EXPECT_EQ(key_checks.load(), 1);
        EXPECT_FALSE(search_corpus_figures(db).has_value());
        EXPECT_EQ(locked_buffer_bytes(), before);
        clear_vault_key();
        wait_for_search_corpus(db);
        EXPECT_EQ(search(db, "sealed").second, 0);
    }
}

// The exit and crash paths zero every locked corpus; a later search builds again and is right.
TEST(ItemsCorpus, DroppingAllCorporaLeavesThemToBeBuiltAgain) {
    testing::TempDir dir;
    Connection db = open_or_throw(dir / "data.db");
    add(db, "text", "alpha");
    EXPECT_EQ(search(db, "alpha").second, 1);
    drop_search_corpora();
    add(db, "text", "alpha beta");
    EXPECT_EQ(search(db, "alpha").second, 2);
    EXPECT_EQ(figures(db).builds, 2U);
}

}  // namespace
}  // namespace tekamo
