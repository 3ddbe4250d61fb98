/*
 * Checks the in-memory search over item rows against answers worked out by simpler means. A test
 * describes its rows as Row values, input_of() turns them into the inputs that put() takes, and
 * search() answers with a total and the first keys in list order, which ids_of() reduces to ids.
 * The random tests compare with a plain std::string find, and with a map that receives the same
 * writes as the corpus. The last test follows the process-wide count of locked bytes, so it
 * measures against the value found at its start.
 */
#include "store/search_corpus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/unicode.h"
#include "store/locked_buffer.h"

namespace tekamo {
namespace {

TEST(FindInText, AgreesWithAPlainFindAtEveryStartAndBlockEdge) {
    // A fixed seed, so a failing round comes back on the next run.
    std::mt19937 random(5);
    // A small alphabet, so that needles occur often and near the ends of the blocks read at once.
    const std::string alphabet = "ab\xE6\x95\xB0";
    for (int round = 0; round < 3000; ++round) {
        std::string text(std::uniform_int_distribution<std::size_t>(0, 90)(random), 'a');
        for (char& c : text) {
            // Picks single bytes, not characters: the three bytes of 数 are mixed freely, so most
            // texts with them are not valid UTF-8. The search must agree byte by byte all the
            // same.
            c = alphabet[random() % alphabet.size()];
        }
        std::string needle(std::uniform_int_distribution<std::size_t>(1, 6)(random), 'a');
        for (char& c : needle) {
            c = alphabet[random() % alphabet.size()];
        }
        // Runs up to one past the end, where nothing may be found or read. The steps of 1 to 7
        // make the starts fall at varying offsets in a block.
        for (std::size_t from = 0; from <= text.size() + 1; from += 1 + random() % 7) {
            EXPECT_EQ(find_in_text(text, from, needle), std::string_view(text).find(needle, from))
                << text << " / " << needle << " from " << from;
        }
    }
    // An empty needle is found at the start position while that lies within the text or at its
    // end. Position 4 is past the end of "abc", so it gives npos, as std::string_view does.
    EXPECT_EQ(find_in_text("abc", 0, ""), 0U);
    EXPECT_EQ(find_in_text("abc", 4, ""), std::string_view::npos);
}

// Owns the strings that a CorpusRowInput only views. The defaults let a test name just the members
// it cares about; in fields, the title comes first and the content second.
struct Row {
    std::int64_t id;
    bool pinned = false;
    std::string time = "t1";
    std::string type = "text";
    bool unindexed = false;
    std::array<std::string, 5> fields{};
};

// The input views the row's strings, so the row must outlive it. A temporary row is fine inside
// one put(input_of({...})) expression, but an input kept in a variable needs a named row.
CorpusRowInput input_of(const Row& row) {
    CorpusRowInput input;
    input.id = row.id;
    input.pinned = row.pinned;
    input.time = row.time;
    input.type = row.type;
    input.unindexed = row.unindexed;
    for (std::size_t i = 0; i < row.fields.size(); ++i) {
        input.fields[i] = row.fields[i];
    }
    return input;
}

std::vector<std::int64_t> ids_of(const CorpusMatches& matches) {
    std::vector<std::int64_t> ids;
    for (const CorpusKey& key : matches.first) {
        ids.push_back(key.id);
    }
    return ids;
}

// A failed search is recorded and answered with no matches, so the caller goes on to its own
// comparisons.
CorpusMatches must_search(const SearchCorpus& corpus, const CorpusSearch& search) {
    auto matches = corpus.search(search);
    if (!matches) {
        ADD_FAILURE() << matches.error().message;
        return {};
    }
    return *matches;
}

TEST(SearchCorpus, MatchesEachLowerCasedFieldButNeverAcrossTwo) {
    SearchCorpus corpus(false, 1);
    ASSERT_TRUE(corpus.put(input_of({.id = 1, .fields = {"Title AB", "cd", "{}", "", ""}})));
    ASSERT_TRUE(corpus.put(input_of({.id = 2, .fields = {"", "ΟΔΟΣ", "", "İzmir", "note"}})));
    struct Case {
        const char* needle;
        std::vector<std::int64_t> ids;
    };
    // The needles are already in lower case. İ lower-cases to i followed by a combining dot
    // (U+0307), hence the needle for İzmir. The byte FF cannot occur in UTF-8, so it must simply
    // match nothing.
    const Case cases[] = {
        {"title ab", {1}},
        {"bcd", {}},  // the end of the title and the start of the content
        {"abcd", {}},
        {"{}", {1}},
        {"\u03bf\u03b4\u03bf\u03c3", {}},  // a final sigma lower-cases to ς, not σ
        {"\u03bf\u03b4\u03bf\u03c2", {2}},
        {"i\u0307zmir", {2}},
        {"note", {2}},
        {"\xFF", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ids_of(must_search(corpus, {.needle = c.needle})), c.ids) << c.needle;
    }
}

TEST(SearchCorpus, AnswersTheFirstResultsAfterTheCursorInListOrderAndCountsAll) {
    SearchCorpus corpus(false, 3);
    // List order is pinned first, then later time, then higher id. For "x" that gives 1 (pinned),
    // 3 and 2 (both t3), 6 and 4 (both t2); row 5 holds only "y".
    const std::vector<Row> rows = {
        {.id = 1, .pinned = true, .time = "t1", .fields = {"x"}},
        {.id = 2, .time = "t3", .fields = {"x"}},
        {.id = 3, .time = "t3", .type = "card", .unindexed = true, .fields = {"x"}},
        {.id = 4, .time = "t2", .fields = {"x"}},
        {.id = 5, .time = "t9", .fields = {"y"}},
        {.id = 6, .time = "t2", .type = "card", .unindexed = true, .fields = {"x"}},
    };
    for (const Row& row : rows) {
        ASSERT_TRUE(corpus.put(input_of(row)));
    }
    struct Case {
        const char* label;
        CorpusSearch search;
        std::int64_t total;
        std::vector<std::int64_t> first;
    };
    // total counts all matches, whatever the cursor and keep: after the cursor at row 3 it is
    // still 5, while first holds just 2 and 6. A cursor with pinned 7 ranks above every row, so
    // the answer starts with row 1.
    const Case cases[] = {
        {"all", {.needle = "x", .keep = 10}, 5, {1, 3, 2, 6, 4}},
        {"first two", {.needle = "x", .keep = 2}, 5, {1, 3}},
        {"after a cursor",
         {.needle = "x", .after = CorpusCursor{0, "t3", 3}, .keep = 2},
         5,
         {2, 6}},
        {"after every pinned", {.needle = "x", .after = CorpusCursor{7, "", 0}, .keep = 1}, 5, {1}},
        {"of a type", {.needle = "x", .type = "card", .keep = 10}, 2, {3, 6}},
        {"of no such type", {.needle = "x", .type = "none", .keep = 10}, 0, {}},
        {"unindexed only", {.needle = "x", .unindexed_only = true, .keep = 10}, 2, {3, 6}},
        {"empty needle", {.needle = "", .keep = 1}, 6, {1}},
    };
    for (const Case& c : cases) {
        const CorpusMatches matches = must_search(corpus, c.search);
        EXPECT_EQ(matches.total, c.total) << c.label;
        EXPECT_EQ(ids_of(matches), c.first) << c.label;
    }
    // Among the ids the full-text index gave: only rows it may hold, the text tested when asked.
    const std::vector<std::int64_t> ids = {1, 3, 4, 5, 99};
    // Id 99 is not in the corpus and row 3 is unindexed, so both are passed over. Without the text
    // test, row 5 is taken on the index's word and comes second by its time t9.
    auto among = corpus.search_among(ids, {.needle = "x", .keep = 10}, false);
    ASSERT_TRUE(among);
    EXPECT_EQ(ids_of(*among), (std::vector<std::int64_t>{1, 5, 4}));
    // Now the text is tested as well, and row 5 drops out because it holds "y".
    among = corpus.search_among(ids, {.needle = "x", .keep = 10}, true);
    ASSERT_TRUE(among);
    EXPECT_EQ(ids_of(*among), (std::vector<std::int64_t>{1, 4}));
}

TEST(SearchCorpus, ABrokenRowFailsTheSearchesThatWouldTestIt) {
    SearchCorpus corpus(false, 1);
    ASSERT_TRUE(corpus.put(input_of({.id = 1, .fields = {"x"}})));
    const Row broken_row{.id = 2, .type = "card", .unindexed = true};  // the input views it
    CorpusRowInput broken = input_of(broken_row);
    // The row carries the error met on reading it in place of text, and put() still accepts it.
    // Since nobody can say whether it matches, a search that reaches it must fail rather than
    // return a count that may be short.
    broken.broken = DbError{20, "invalid UTF-8 in column 2 (title)"};
    ASSERT_TRUE(corpus.put(broken));
    EXPECT_FALSE(corpus.search({.needle = "x"}));
    EXPECT_FALSE(corpus.search({.needle = "x", .unindexed_only = true}));
    EXPECT_EQ(corpus.search({.needle = "x", .type = "card"}).error().message,
              "invalid UTF-8 in column 2 (title)");
    // The broken row is a card, so a search limited to type text does not reach it and succeeds.
    EXPECT_TRUE(corpus.search({.needle = "x", .type = "text"}));
    corpus.remove(2);
    EXPECT_EQ(must_search(corpus, {.needle = "x"}).total, 1);
}

// Rows put, replaced and removed at random (shards refill and compact) answer as a plain model of
// the same rows does, and so do parts built apart and joined.
TEST(SearchCorpus, KeepsAnsweringLikeItsRowsThroughManyWrites) {
    std::mt19937 random(11);
    const std::vector<std::string> words = {"alpha", "Beta", "数据", "gamma", "ΟΔΟΣ", "x"};
    // Gives zero to three words, each followed by a space, so empty fields occur too.
    const auto text = [&] {
        std::string out;
        for (int i = random() % 4; i > 0; --i) {
            out += words[random() % words.size()] + " ";
        }
        return out;
    };
    std::map<std::int64_t, Row> model;
    SearchCorpus corpus(true, 2);
    std::vector<SearchCorpus> parts;
    parts.emplace_back(true, 1);
    parts.emplace_back(true, 1);
    // 4000 steps over 300 ids touch each id about 13 times, so most puts replace a row and many
    // removals find one.
    for (int step = 0; step < 4000; ++step) {
        const std::int64_t id = random() % 300;
        if (random() % 4 == 0) {
            corpus.remove(id);
            model.erase(id);
            continue;
        }
        // The last field is up to 199 letters z, which occur in none of the words: it varies the
        // size of the rows without adding matches.
        Row row{.id = id,
                .pinned = random() % 5 == 0,
                .time = "t" + std::to_string(random() % 9),
                .type = random() % 3 == 0 ? "card" : "text",
                .fields = {text(), text(), "{}", text(), std::string(random() % 200, 'z')}};
        row.unindexed = row.type == "card";
        ASSERT_TRUE(corpus.put(input_of(row)));
        model[id] = row;
    }
    for (const auto& [id, row] : model) {
        // Each id goes to one part only, by even or odd, so the joined corpus holds no row twice.
        ASSERT_TRUE(parts[static_cast<std::size_t>(id) % 2].put(input_of(row)));
    }
    const SearchCorpus joined = SearchCorpus::join(std::move(parts));
    EXPECT_EQ(corpus.rows(), model.size());
    EXPECT_EQ(joined.rows(), model.size());
    for (const std::string& word : words) {
        const std::string needle = lowercase_full(word);
        // Sorting these (pinned, time, id) tuples in descending order gives the corpus's list
        // order.
        std::vector<std::pair<std::tuple<int, std::string, std::int64_t>, std::int64_t>> expected;
        for (const auto& [id, row] : model) {
            for (const std::string& field : row.fields) {
                if (lowercase_full(field).find(needle) != std::string::npos) {
                    expected.push_back({{row.pinned ? 1 : 0, row.time, row.id}, row.id});
                    // A row counts once, however many of its fields match.
                    break;
                }
            }
        }
        std::ranges::sort(expected, std::greater{});
        std::vector<std::int64_t> first;
        for (std::size_t i = 0; i < std::min<std::size_t>(expected.size(), 20); ++i) {
            first.push_back(expected[i].second);
        }
        // The cast gives both pointers one type, which the braced list needs: corpus is not const,
        // joined is.
        for (const SearchCorpus* searched : {static_cast<const SearchCorpus*>(&corpus), &joined}) {
            const CorpusMatches matches = must_search(*searched, {.needle = needle, .keep = 20});
            EXPECT_EQ(matches.total, static_cast<std::int64_t>(expected.size())) << word;
            EXPECT_EQ(ids_of(matches), first) << word;
        }
    }
    EXPECT_GT(corpus.memory().locked, 0U);
}

TEST(SearchCorpus, ASecretCorpusHoldsItsTextLockedUntilDropped) {
    // Other buffers may already be locked in this process, so the checks compare with this value
    // and not with 0.
    const std::size_t before = locked_buffer_bytes();
    {
        SearchCorpus corpus(true, 1);
        ASSERT_TRUE(corpus.put(input_of({.id = 1, .fields = {"4111 1111 1111 1111"}})));
        EXPECT_GT(locked_buffer_bytes(), before);
        // clear() must release the locked memory at once, not when the corpus is destroyed, and
        // leave the corpus ready for new rows.
        corpus.clear();
        EXPECT_EQ(locked_buffer_bytes(), before);
        ASSERT_TRUE(corpus.put(input_of({.id = 1, .fields = {"sk-secret"}})));
    }
    EXPECT_EQ(locked_buffer_bytes(), before);
    SearchCorpus plain(false, 1);
    ASSERT_TRUE(plain.put(input_of({.id = 1, .fields = {"text"}})));
    // A corpus made with false keeps its text in ordinary memory, so the count does not move.
    EXPECT_EQ(locked_buffer_bytes(), before);
}

}  // namespace
}  // namespace tekamo
