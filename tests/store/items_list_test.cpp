/*
 * Checks the parsing of list cursors, the building of index match expressions and the compact JSON
 * check against tables of cases, then checks whole result pages against a second, simpler
 * implementation kept here. For the pages, RandomItems fills a temporary database,
 * expect_same_pages_for_random_queries picks searches, filters and page sizes, and
 * expect_same_pages follows the cursors of query_item_page while reference_page answers the same
 * query with plain SQL and matching in memory. The vault key is state outside the connection:
 * tests with sealed items set it before filling and clear it at their end. The random generators
 * have fixed seeds, so a failure can be repeated.
 */
#include "store/items_list.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include "crypto/sealed_field.h"
#include "store/db.h"
#include "store/items_match.h"
#include "store/vault_key.h"
#include "tests/store/temp_dir.h"

namespace tekamo {
namespace {

using nlohmann::json;

// The time holds colons of its own, so the pinned number ends at the first colon and the id starts
// after the last; whatever lies between is taken as it is, even when empty.
TEST(ListCursor, ReadsPinnedTimeAndIdSplitAtTheFirstAndLastColon) {
    struct Case {
        const char* text;
        std::optional<std::tuple<int, std::string, std::int64_t>> expected;
    };
    // "255:a:b:c:+9" gives 255, "a:b:c" and 9, while "1:single" fails because its first and last
    // colon are the same one. The pinned number must fit 0 to 255 and the id a signed 64-bit
    // integer: 9223372036854775808 is one too large. One leading plus is accepted in both numbers,
    // but a sign without digits, a doubled sign or a trailing space is not.
    const Case cases[] = {
        {"1:2024-01-02T03:04:05.000Z:42", {{1, "2024-01-02T03:04:05.000Z", 42}}},
        {"+1:t:-5", {{1, "t", -5}}},
        {"0::7", {{0, "", 7}}},
        {"255:a:b:c:+9", {{255, "a:b:c", 9}}},
        {"no colon", std::nullopt},
        {"1:single", std::nullopt},
        {"x:t:1", std::nullopt},
        {"256:t:1", std::nullopt},
        {"-1:t:1", std::nullopt},
        {"+:t:1", std::nullopt},
        {":t:1", std::nullopt},
        {"1:t:", std::nullopt},
        {"1:t:+-5", std::nullopt},
        {"1:t:9223372036854775808", std::nullopt},
        {"1:t:5 ", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto cursor = parse_list_cursor(c.text);
        // Has to be fatal: the lines below read c.expected, which is empty when only the parser
        // found a cursor.
        ASSERT_EQ(cursor.has_value(), c.expected.has_value()) << c.text;
        if (cursor) {
            EXPECT_EQ(cursor->pinned, std::get<0>(*c.expected)) << c.text;
            EXPECT_EQ(cursor->time, std::get<1>(*c.expected)) << c.text;
            EXPECT_EQ(cursor->id, std::get<2>(*c.expected)) << c.text;
        }
    }
}

TEST(MatchExpression, QuotedPrefixTermsOfLetterAndDigitRuns) {
    struct Case {
        const char* search;
        // Empty when the search has no letter or digit, as there is then no term to give the
        // index.
        std::optional<std::string> expression;
        // Tells the caller that the index alone cannot decide: the terms of "foo-bar" also fit a
        // text with "bar foo", so the matched rows must be checked against the text. White space
        // does not set it, not even the wide space U+3000.
        bool punctuation;
    };
    const Case cases[] = {
        {"foo-bar 2024", R"("foo"* "bar"* "2024"*)", true},
        {"foo bar", R"("foo"* "bar"*)", false},
        {"--", std::nullopt, true},
        {"  \u3000", std::nullopt, false},
        {"café", R"("café"*)", false},
        {"a\"b", R"("a"* "b"*)", true},
    };
    for (const Case& c : cases) {
        const MatchExpression match = build_match_expression(c.search);
        EXPECT_EQ(match.expression, c.expression) << c.search;
        EXPECT_EQ(match.punctuation, c.punctuation) << c.search;
    }
}

// The check may err in one direction only. Refusing a text that would round-trip is allowed, but
// accepting one that changes when parsed and written again is a failure.
TEST(CompactJson, AcceptsOnlyTextsThatWritingBackLeavesUnchanged) {
    const char* texts[] = {
        R"({})",
        R"([])",
        R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
        R"({"b":1,"a":2})",
        R"({"a":1, "b":2})",
        R"({"a":1.5})",
        R"({"a":1e2})",
        R"({"a":-0})",
        R"({"a":-12})",
        R"({"a":007})",
        R"({"a":"\u00e9"})",
        R"({"a":"\u001f"})",
        R"({"a":"\u000a"})",
        R"({"a":"\n\t\"\\"})",
        R"({"a":"\/"})",
        R"({"a":"é中"})",
        R"({"a\n":1})",
        R"({"a":1,"a":2})",
        R"("text")",
        R"(123456789012345678)",
        R"(1234567890123456789)",
        R"({"a":1} )",
        "not json",
        "",
        R"({"a":"\u001F"})",
    };
    for (const char* text : texts) {
        // With the last argument false a broken text gives a discarded value instead of an
        // exception, so "not json" and the empty text go through the same comparison as the rest.
        const json parsed = json::parse(text, nullptr, false);
        const bool round_trips = !parsed.is_discarded() && parsed.dump() == text;
        const CompactJsonCheck check = check_compact_json(text);
        // Never canonical when writing it back changes it; the common shapes are recognised.
        EXPECT_TRUE(!check.canonical || round_trips) << text;
    }
    // Without these two, a check that refused everything would pass the loop above.
    EXPECT_TRUE(check_compact_json(R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})").canonical);
    EXPECT_TRUE(check_compact_json(R"({"a":"\n\t\"\\\u001f"})").canonical);
    // The shape needs both an array under "groups" and the number 2 under "schema"; each of the
    // two refusals below changes just one of them.
    EXPECT_TRUE(check_compact_json(R"({"groups":[],"schema":2})").current_api_shape);
    EXPECT_FALSE(check_compact_json(R"({"groups":{},"schema":2})").current_api_shape);
    EXPECT_FALSE(check_compact_json(R"({"groups":[],"schema":3})").current_api_shape);
}

// ---- Pages against the straightforward statements ----

Connection open_list_database(const std::filesystem::path& path) {
    auto connection = open_database(path);
    if (!connection) {
        // The fatal test macros only work in functions that return void, so the helpers that
        // return a value throw instead, and the test framework reports that as a failure.
        throw std::runtime_error(connection.error().message);
    }
    return std::move(*connection);
}

// Parameters are bound in order, the first to ?1. The statement must select the columns of
// kItemColumns in their own order, because row_to_item gets nothing but the statement.
std::vector<Item> all_rows(Connection& db, const std::string& sql,
                           std::initializer_list<SqlParam> params) {
    auto statement = db.prepare(sql);
    if (!statement || !statement->bind_all(params)) {
        throw std::runtime_error("cannot prepare " + sql);
    }
    std::vector<Item> items;
    while (*statement->step()) {
        items.push_back(*row_to_item(*statement));
    }
    return items;
}

// The id makes this a total order. Without it, items with equal pins and times could change places
// between two statements, and a cursor would no longer mark one exact position.
constexpr const char* kOrder =
    " ORDER BY pinned DESC, COALESCE(last_used_at, created_at) DESC, id DESC";
const std::string kColumns(kItemColumns);

// The same order as kOrder, written as a strict comparison: after the cursor 0:T:40, an unpinned
// item with time T and id 39 comes later, while id 40 itself does not, so the last item of one
// page is not repeated on the next. A pinned number of 7 puts every item after the cursor, as
// items have 0 or 1.
bool comes_after(const Item& item, const ListCursor& cursor) {
    const int pinned = item.pinned ? 1 : 0;
    if (pinned != cursor.pinned) {
        return pinned < cursor.pinned;
    }
    if (item.list_time() != cursor.time) {
        return item.list_time() < cursor.time;
    }
    return item.id < cursor.id;
}

// Every result of a search, in order, by the plain statements: the join with the index and a
// sort, or every live row read and matched.
std::vector<Item> reference_results(Connection& db, const ListQuery& query, ListPath path) {
    const std::string& type = query.type_filter;
    auto matches = [&](const Item& item) { return item_matches_query(item, query.search); };
    // The rows arrive in list order and are only filtered, so no sort is needed. An empty type
    // makes the ?1 condition true for each row.
    if (path == ListPath::scan) {
        std::vector<Item> results;
        for (Item& item : all_rows(
                 db,
                 "SELECT " + kColumns +
                     " FROM items WHERE deleted_at IS NULL AND (?1 = '' OR type = ?1)" + kOrder,
                 {type})) {
            if (matches(item)) {
                results.push_back(std::move(item));
            }
        }
        return results;
    }
    // The index path needs a search with at least one letter or digit, because the expression is
    // read below without a check.
    const MatchExpression match = build_match_expression(query.search);
    // Puts the table name before each column, since a bare name could be ambiguous in the join
    // with items_fts: "id, type" becomes "items.id, items.type". When no comma is left, the rest
    // is taken whole and the loop ends.
    std::string indexed_columns;
    for (std::string_view rest = kItemColumns; !rest.empty();) {
        const std::size_t comma = rest.find(", ");
        indexed_columns +=
            (indexed_columns.empty() ? "items." : ", items.") + std::string(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? "" : rest.substr(comma + 2);
    }
    // Secret rows and the four sensitive types are kept out here whatever the index holds on them;
    // they are read and matched separately below, so no item can appear twice.
    std::vector<Item> results = all_rows(
        db,
        "SELECT " + indexed_columns +
            " FROM items JOIN items_fts ON items_fts.rowid = items.id WHERE items.deleted_at IS "
            "NULL AND (?1 = '' OR items.type = ?1) AND items.secret = 0 AND items.type NOT IN "
            "('api','wallet','card','account') AND items_fts MATCH ?2 ORDER BY items.pinned DESC, "
            "COALESCE(items.last_used_at, items.created_at) DESC, items.id DESC",
        {type, *match.expression});
    // The index has matched words, not the characters between them: for "foo-bar" it also returns
    // "bar foo", which this removes.
    if (match.punctuation) {
        std::erase_if(results, [&](const Item& item) { return !matches(item); });
    }
    // The exact complement of the condition in the join: a row belongs here if it is secret or of
    // one of the four types. A change to one condition must be made in the other too.
    std::vector<Item> secrets = all_rows(
        db,
        "SELECT " + kColumns +
            " FROM items WHERE deleted_at IS NULL AND (?1 = '' OR type = ?1) AND (secret != 0 OR "
            "type IN ('api','wallet','card','account'))" +
            kOrder,
        {type});
    std::erase_if(secrets, [&](const Item& item) { return !matches(item); });
    // Both lists are in order on their own, but joined end to end they are not. With no secret
    // match, the order from the join already stands.
    if (!secrets.empty()) {
        results.insert(results.end(), secrets.begin(), secrets.end());
        sort_list_items(results);
    }
    return results;
}

ItemPage reference_page(Connection& db, const ListQuery& query, ListPath path) {
    ItemPage page;
    std::vector<Item> rows;
    if (path == ListPath::browse) {
        // The total counts all live items of the type and ignores the cursor, so it is the same on
        // each page.
        page.total = *db.query_int64(
            query.type_filter.empty()
                ? "SELECT COUNT(*) FROM items WHERE deleted_at IS NULL"
                : "SELECT COUNT(*) FROM items WHERE deleted_at IS NULL AND type = '" +
                      query.type_filter + "'");
        // One row more than the page holds shows whether another page follows, without a second
        // query.
        const std::int64_t wanted = static_cast<std::int64_t>(query.limit) + 1;
        if (!query.cursor) {
            rows = all_rows(db,
                            "SELECT " + kColumns +
                                " FROM items WHERE deleted_at IS NULL AND (?1 = '' OR type = ?1)" +
                                kOrder + " LIMIT ?2",
                            {query.type_filter, wanted});
        } else {
            const ListCursor& c = *query.cursor;
            // The SQL form of comes_after: lower pin, or same pin and earlier time, or same pin
            // and time and smaller id.
            rows = all_rows(
                db,
                "SELECT " + kColumns +
                    " FROM items WHERE deleted_at IS NULL AND (?1 = '' OR type = ?1) AND ("
                    "pinned < ?2 OR (pinned = ?2 AND COALESCE(last_used_at, created_at) < ?3) OR "
                    "(pinned = ?2 AND COALESCE(last_used_at, created_at) = ?3 AND id < ?4))" +
                    kOrder + " LIMIT ?5",
                {query.type_filter, static_cast<std::int64_t>(c.pinned), c.time, c.id, wanted});
        }
    } else {
        std::vector<Item> results = reference_results(db, query, path);
        // Taken from all matches before the cursor and the limit cut them down.
        page.total = static_cast<std::int64_t>(results.size());
        for (Item& item : results) {
            // Stops at limit + 1 rows, the same surplus that the browse statements ask for.
            if (rows.size() > query.limit) {
                break;
            }
            if (!query.cursor || comes_after(item, *query.cursor)) {
                rows.push_back(std::move(item));
            }
        }
    }
    // With a limit of 3 and 4 rows found, the fourth is dropped and the cursor is made from the
    // third, so the next page begins with the dropped row. A last page that is exactly full gets
    // no cursor.
    if (rows.size() > query.limit) {
        rows.resize(query.limit);
        page.cursor = format_list_cursor(rows.back());
    }
    page.items = std::move(rows);
    return page;
}

// Random items of every type with shared times, pins, the recycle bin, words in several
// scripts and cases, and meta texts that are not stored compact.
class RandomItems {
  public:
    explicit RandomItems(unsigned seed) : random_(seed) {}

    void fill(Connection& db, int count, bool seal) {
        for (int i = 0; i < count; ++i) {
            store(db, seal);
        }
    }

    std::string word() { return pick(kWords); }

  private:
    // Many words are near twins, to separate the ways of matching: they differ in case, as "alpha"
    // and "Alphabet" do at their start, in spelling, as "STRASSE" and "straße", or only in word
    // order and punctuation, as "foo-bar" and "bar foo".
    static constexpr const char* kWords[] = {
        "alpha",   "Alphabet", "beta",    "gamma", "delta-x", "DELTA", "naïve",  "café",
        "STRASSE", "straße",   "ΟΔΟΣ",    "οδος",  "İzmir",   "中文",  "数据库", "カタカナ",
        "한국어",  "2024",     "foo-bar", "x",     "rare42",  "Ω",     "K",      "bar foo"};
    static constexpr const char* kTypes[] = {"text", "prompt", "url",    "api",
                                             "card", "wallet", "account"};

    template <std::size_t N>
    const char* pick(const char* const (&options)[N]) {
        // Both bounds are inclusive, hence N - 1.
        return options[std::uniform_int_distribution<std::size_t>(0, N - 1)(random_)];
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }

    // May return an empty text. About one separator in five is a hyphen, so words also meet with
    // punctuation between them.
    std::string words(int most) {
        std::string text;
        const int n = std::uniform_int_distribution<int>(0, most)(random_);
        for (int i = 0; i < n; ++i) {
            text += (i == 0 ? "" : chance(0.8) ? " " : "-") + std::string(pick(kWords));
        }
        return text;
    }

    // Types that are not sensitive always get "{}"; the others get it about three times in ten.
    std::string meta_text(bool sensitive) {
        if (!sensitive || chance(0.3)) {
            return "{}";
        }
        const std::string w = word();
        // Cases 0 and 5 are written compact by the library. The others are a spaced text, keys out
        // of sorted order, escapes that would be written back as plain letters, and a text that is
        // no JSON at all.
        switch (std::uniform_int_distribution<int>(0, 5)(random_)) {
            case 0:
                return json{{"label", w}, {"n", 5}}.dump();
            case 1:
                return "{ \"label\" : \"" + w + "\" }";
            case 2:
                return R"({"z":1,"a":")" + w + "\"}";
            case 3:
                return R"({"e":"\u00e9\u0130","f":1.5})";
            case 4:
                return "not json " + w;
            default:
                return json{{"schema", 1}, {"base_url", w}}.dump();
        }
    }

    // Only four different times exist, so ties are frequent and the order often rests on the id.
    std::string time() {
        return "2024-01-0" + std::to_string(std::uniform_int_distribution<int>(1, 4)(random_)) +
               "T00:00:00.000Z";
    }

    void store(Connection& db, bool seal) {
        const std::string type = pick(kTypes);
        const bool sensitive =
            type == "api" || type == "card" || type == "wallet" || type == "account";
        std::string content = words(4);
        if (type == "api" && chance(0.5)) {
            content += "\nbase_url: https://api.example.com/v1\napi_key: sk-abcdef0123456789abcd";
        }
        auto insert = db.prepare(
            "INSERT INTO items(type, title, content, meta, tags, pinned, secret, last_used_at, "
            "created_at, updated_at, note, deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
            "?9, ?10, ?11)");
        const std::string title = words(2);
        const std::string meta = meta_text(sensitive);
        const std::string tags = chance(0.2) ? words(1) : "";
        const std::string note = chance(0.2) ? words(2) : "";
        const std::string created = time();
        // Last use and deletion start as null and are replaced below for some items. One in ten
        // items of the other types is secret as well, so the secret flag is tested apart from the
        // type.
        auto bound = insert->bind_all({type, title, content, meta, tags, chance(0.2) ? 1 : 0,
                                       sensitive || chance(0.1) ? 1 : 0, SqlParam(nullptr), created,
                                       note, SqlParam(nullptr)});
        // Binding again replaces the null, which works because the statement has not run yet.
        // Items left without a last use are ordered by their creation time.
        if (chance(0.4)) {
            bound = insert->bind_text(8, time());
        }
        if (chance(0.1)) {
            bound = insert->bind_text(11, "2024-02-01T00:00:00.000Z");
        }
        if (!bound || !insert->run()) {
            throw std::runtime_error("cannot store a random item");
        }
        if (!seal) {
            return;
        }
        // Sealing takes the row's id, which exists only after the insert, so the plain row is
        // written first and then overwritten. The id must be read on this connection before it
        // inserts another row. Tags and note stay plain.
        const std::int64_t id = db.last_insert_rowid();
        auto sealed =
            db.prepare("UPDATE items SET title = ?1, content = ?2, meta = ?3 WHERE id = ?4");
        // One in ten has its title sealed for another item: it reads as damaged.
        const std::string title_sealed = seal_item_field(chance(0.1) ? id + 1 : id, "title", title);
        if (!sealed->bind_all({title_sealed, seal_item_field(id, "content", content),
                               seal_item_field(id, "meta", meta), id}) ||
            !sealed->run()) {
            throw std::runtime_error("cannot seal a random item");
        }
    }

    std::mt19937 random_;
};

// Follows the cursors from the first page to the last, comparing every page with the reference,
// and checks that the pages together hold every result once, in order.
void expect_same_pages(Connection& db, ListQuery query, ListPath path) {
    const std::string context = "search '" + query.search + "' type '" + query.type_filter +
                                "' limit " + std::to_string(query.limit);
    std::vector<std::int64_t> seen;
    // Kept as text and parsed again for each page, so the writing and the reading of cursors are
    // tested together.
    std::optional<std::string> cursor;
    for (int page_number = 0;; ++page_number) {
        // A cursor that fails to advance would otherwise loop for ever. The tests store fewer than
        // 200 items, so even pages of one item stay far below this bound.
        ASSERT_LT(page_number, 1000) << context;
        query.cursor = cursor ? parse_list_cursor(*cursor) : std::nullopt;
        auto page = query_item_page(db, query, path);
        ASSERT_TRUE(page) << context << ": " << page.error().message;
        const ItemPage expected = reference_page(db, query, path);
        // Comparing the JSON covers all that a page writes out, not just the ids.
        ASSERT_EQ(item_page_to_json(*page).dump(), item_page_to_json(expected).dump())
            << context << " page " << page_number;
        for (const Item& item : page->items) {
            seen.push_back(item.id);
        }
        if (!page->cursor) {
            break;
        }
        cursor = page->cursor;
    }
    std::vector<std::int64_t> all;
    if (path == ListPath::browse) {
        // A limit above any number of items stored here turns the reference into one page with
        // everything.
        ListQuery everything = query;
        everything.cursor.reset();
        everything.limit = 100000;
        for (const Item& item : reference_page(db, everything, path).items) {
            all.push_back(item.id);
        }
    } else {
        for (const Item& item : reference_results(db, query, path)) {
            all.push_back(item.id);
        }
    }
    // Each page was compared for the same cursor on both sides, so a gap or a repeat at a page
    // boundary could agree with the reference; the whole sequence of ids shows it.
    EXPECT_EQ(seen, all) << context;
}

void expect_same_pages_for_random_queries(Connection& db, RandomItems& items, bool key_held) {
    std::mt19937 random(7);
    // The empty type means no filter, and "none" is a type that no item has, for pages without
    // items.
    const std::vector<std::string> types = {"", "text", "card", "api", "none"};
    const std::vector<std::size_t> limits = {1, 3, 9, 50};
    std::vector<std::string> searches = {"", "a", "al", "alpha", "ALPHA", "straße", "strasse",
                                         "οδος", "i̇zmir", "数据", "foo-bar", "bar foo", "2024",
                                         "rare42", "label", "\"n\":5", "k", "schema", "é",
                                         // Led by punctuation, as a mail domain is: the index
                                         // finds its words, the text decides.
                                         "-x", "-bar", "@中文"};
    for (int i = 0; i < 6; ++i) {
        searches.push_back(items.word());
    }
    // Counts how often each path was tested, for the checks at the end.
    std::map<ListPath, int> runs;
    for (std::size_t i = 0; i < searches.size(); ++i) {
        // Each search with two of the type filters, in turn, and a random page size.
        for (const std::string& type : {types[i % types.size()], types[(i + 2) % types.size()]}) {
            // The search is lowered here because the query is built directly, without
            // normalize_list_request. The filters are those at i and i + 2, modulo 5: the first
            // search runs with "" and "card", the second with "text" and "api", the fifth with
            // "none" and "text".
            ListQuery query{.search = lowercase_full(searches[i]),
                            .type_filter = type,
                            .limit = limits[random() % limits.size()]};
            const ListPath path = choose_list_path(db, query, key_held);
            ++runs[path];
            expect_same_pages(db, query, path);
            // Such a search must also page correctly when its rows are scanned. Each path is held
            // to its own reference, not to the other path, as matching by index terms and by text
            // can give different results.
            if (path == ListPath::index) {
                ++runs[ListPath::scan];
                expect_same_pages(db, query, ListPath::scan);
            }
        }
    }
    // Cursors that no page gave: a time between the stored ones and a pinned number above 1.
    for (const char* cursor : {"0:2024-01-02T12:00:00.000Z:40", "1:2024-01-03T00:00:00.000Z:9",
                               "7:zzz:1", "0:2024-01-03T00:00:00.000Z:1000000"}) {
        for (const std::string& search :
             {std::string(), std::string("alpha"), std::string("中文")}) {
            // These cursors need not belong to a stored item: paging has to continue from the
            // position they describe.
            ListQuery query{.search = search, .cursor = parse_list_cursor(cursor), .limit = 5};
            const ListPath path = choose_list_path(db, query, key_held);
            auto page = query_item_page(db, query, path);
            ASSERT_TRUE(page);
            EXPECT_EQ(item_page_to_json(*page).dump(),
                      item_page_to_json(reference_page(db, query, path)).dump())
                << cursor << " " << search;
        }
    }
    // Guards against a run that passes because the random data never reached a path. The index
    // path is demanded only when no key is held.
    EXPECT_GT(runs[ListPath::browse], 0);
    EXPECT_GT(runs[ListPath::scan], 0);
    if (!key_held) {
        EXPECT_GT(runs[ListPath::index], 0);
    }
}

TEST(ListPages, EveryPathPagesLikeThePlainStatements) {
    testing::TempDir dir;
    Connection db = open_list_database(dir / "data.db");
    RandomItems items(1);
    items.fill(db, 160, false);
    expect_same_pages_for_random_queries(db, items, false);

    // Writes, some by another connection, between searches: the pages follow them.
    Connection other = open_list_database(dir / "data.db");
    // The changes build on one another. They add the searched word to secret rows, move rows
    // between the indexed and the separately matched group in both directions, put some in the
    // recycle bin, flip pins (1 - pinned turns 0 into 1 and back) and delete rows.
    for (const char* change :
         {"UPDATE items SET content = content || ' alpha' WHERE id % 5 = 0 AND secret != 0",
          "UPDATE items SET type = 'text', secret = 0 WHERE id % 7 = 0",
          "UPDATE items SET type = 'card', secret = 1 WHERE id % 11 = 0",
          "UPDATE items SET deleted_at = 'x' WHERE id % 13 = 0",
          "UPDATE items SET pinned = 1 - pinned, last_used_at = '2024-01-09T00:00:00.000Z' "
          "WHERE id % 3 = 0",
          "DELETE FROM items WHERE id % 17 = 0"}) {
        ASSERT_TRUE(other.exec(change)) << change;
        ListQuery query{.search = "alpha", .limit = 9};
        // The path is set by hand so that each change is tested against the index; "alpha" has the
        // letters that path needs.
        expect_same_pages(db, query, ListPath::index);
        query.type_filter = "card";
        expect_same_pages(db, query, ListPath::index);
    }
    items.fill(other, 20, false);
    expect_same_pages_for_random_queries(db, items, false);
}

// Inside a write transaction of the connection's own the rows are read instead of the corpus
// (a rollback would leave it ahead of the file): those paths page alike too.
TEST(ListPages, SearchesThatReadTheRowsPageLikeThePlainStatements) {
    testing::TempDir dir;
    Connection db = open_list_database(dir / "data.db");
    RandomItems items(3);
    items.fill(db, 120, false);
    // IMMEDIATE takes the write lock at once, so this counts as a write transaction although the
    // searches inside it write nothing.
    ASSERT_TRUE(db.exec("BEGIN IMMEDIATE"));
    expect_same_pages_for_random_queries(db, items, false);
    ASSERT_TRUE(db.exec("ROLLBACK"));

    std::array<std::uint8_t, VaultKey::kSize> bytes{};
    bytes.fill(4);
    set_vault_key(VaultKey(bytes));
    // The key must be set by now, as filling seals the fields. The 120 plain items are still
    // there, so the searches that follow meet plain and sealed rows together.
    items.fill(db, 60, true);
    ASSERT_TRUE(db.exec("BEGIN IMMEDIATE"));
    expect_same_pages_for_random_queries(db, items, true);
    ASSERT_TRUE(db.exec("ROLLBACK"));
    // The key would otherwise outlive this test and be held in those that run after it in the same
    // process.
    clear_vault_key();
}

TEST(ListPages, SealedItemsPageLikeThePlainStatements) {
    testing::TempDir dir;
    Connection db = open_list_database(dir / "data.db");
    std::array<std::uint8_t, VaultKey::kSize> bytes{};
    bytes.fill(3);
    set_vault_key(VaultKey(bytes));
    RandomItems items(2);
    items.fill(db, 100, true);
    // The last argument must agree with whether the key is really held, since it is what
    // choose_list_path decides by.
    expect_same_pages_for_random_queries(db, items, true);
    clear_vault_key();
}

}  // namespace
}  // namespace tekamo
