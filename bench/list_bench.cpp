// The item list and its search at 10,000 and 100,000 items (and 1,000,000 with
// TEKAMO_BENCH_MILLION=1), without and with a vault: browse pages, searches for five kinds of
// text, the search right after a use, a pin and an edit, the first search of a fresh start (or
// of an unlock) as the user waits for it, creating and pinning, and a pin and a use as commands.
//
// Each figure stands beside plain SQLite doing the same in the same run through its own sqlite3
// calls, never through our wrapper: browsing by the page's own statement; a search as one LIKE
// scan of the same rows with the results sorted; with a vault, where no statement can match
// sealed text, the rows read and every sealed field opened (the floor of any search that reads
// them). The commands stand beside their store call. The memory the search corpus holds is
// printed beside the text it holds.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/item_generator.h"
#include "common/base64.h"
#include "crypto/sealed_field.h"
#include "ipc/dispatcher.h"
#include "shell/command_table.h"
#include "store/app_state.h"
#include "store/db.h"
#include "store/items.h"
#include "store/items_corpus.h"
#include "store/items_list.h"

namespace {

using namespace tekamo;
namespace fs = std::filesystem;

// Three descending keys: pinned items first, then the last use (or the creation time of an item
// that has not been used), then the id, which breaks ties so that the order is total and a cursor
// marks one exact place. The leading space matters, because the text is appended straight after a
// WHERE clause.
constexpr const char* kListOrder =
    " ORDER BY pinned DESC, COALESCE(last_used_at, created_at) DESC, id DESC";
const std::string kSelectItems = "SELECT " + std::string(kItemColumns) + " FROM items";

struct Config {
    std::size_t count;
    bool vault;
    // The label keys the opened libraries and forms part of the benchmark names under which main
    // registers and print_summary looks up results, so two configurations must not share one.
    // Example: 10000 items with a vault give "10000/vault".
    std::string label() const { return std::to_string(count) + "/" + (vault ? "vault" : "plain"); }
};

// The bytes are fixed so that the key open_and_scan builds for itself equals the one use_key and
// time_first_search install. With differing keys the tag check in open_and_scan would fail.
VaultKey bench_key() {
    std::array<std::uint8_t, VaultKey::kSize> bytes{};
    bytes.fill(42);
    return VaultKey(bytes);
}

void must(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(what);
    }
}

// One generated database per configuration, made on first use and kept for the run.
class Library {
  public:
    // Callers may keep the returned reference while other configurations are opened: the map holds
    // a pointer to each connection, so a later insertion does not move it. The benchmarks call
    // this before their timed loop, which keeps the generation out of the figures.
    static Connection& open(const Config& config) {
        Library& library = instance();
        auto& slot = library.open_[config.label()];
        if (!slot) {
            slot = std::make_unique<Connection>(library.make(config));
        }
        // The held key belongs to the process, not to a connection, and plain and vault
        // configurations take turns. A connection found in the map therefore still needs the key
        // state put right before use.
        use_key(config);
        return *slot;
    }
    // Opening first makes sure the file exists and is filled before another connection is opened
    // on it. It also leaves the key state matching the configuration.
    static fs::path path(const Config& config) {
        open(config);
        return instance().file_of(config);
    }
    // Only a change of the key is written: each write drops every search corpus.
    static void use_key(const Config& config) {
        if (config.vault && !vault_key_held()) {
            set_vault_key(bench_key());
        } else if (!config.vault && vault_key_held()) {
            clear_vault_key();
        }
    }
    ~Library() {
        // The connections are closed before their files are deleted. The error_code form of
        // remove_all keeps a failed clean-up from throwing out of the destructor.
        open_.clear();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

  private:
    static Library& instance() {
        static Library library;
        return library;
    }
    Library() {
        // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer, and
        // the string holds the real folder name afterwards.
        std::string pattern = (fs::temp_directory_path() / "tekamo-list-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("no temporary folder");
        }
        folder_ = pattern;
    }
    fs::path file_of(const Config& config) const {
        return folder_ /
               (std::to_string(config.count) + (config.vault ? "-vault.db" : "-plain.db"));
    }

    Connection make(const Config& config) {
        auto connection = open_database(file_of(config));
        if (!connection) {
            throw std::runtime_error(connection.error().message);
        }
        // The generator receives the connection, the count and the vault flag but no key, so the
        // key state is set before it runs.
        use_key(config);
        if (config.vault) {
            // Present vault rows keep the full-text index empty, as with a real vault.
            (void)connection->exec(
                "INSERT INTO settings(k, v) VALUES ('enc_salt', 'AAAAAAAAAAAAAAAAAAAAAA=='), "
                "('enc_verifier', 'enc:v2:x')");
        }
        // Progress goes to stderr, which keeps it out of the result tables on stdout.
        std::fprintf(stderr, "generating %s ...\n", config.label().c_str());
        bench::ItemGenerator(7).fill(*connection, config.count, config.vault);
        (void)connection->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        return std::move(*connection);
    }

    fs::path folder_;
    std::map<std::string, std::unique_ptr<Connection>> open_;
};

// ---- Plain SQLite through its own calls ----

class RawStatement {
  public:
    RawStatement(sqlite3* db, const std::string& sql) {
        // If preparing fails, must throws out of the constructor and the destructor does not run.
        // Nothing leaks, because SQLite sets the statement pointer to null on an error.
        must(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr) == SQLITE_OK, "prepare");
    }
    ~RawStatement() { sqlite3_finalize(statement_); }
    RawStatement(const RawStatement&) = delete;
    RawStatement& operator=(const RawStatement&) = delete;
    sqlite3_stmt* get() const { return statement_; }
    // SQLITE_TRANSIENT makes SQLite take its own copy, so a caller may pass a temporary such as
    // the "%" + term + "%" of like_scan. Indexes start at 1, matching ?1, ?2 and ?3.
    void bind(int index, const std::string& text) {
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
    }
    void bind(int index, std::int64_t value) { sqlite3_bind_int64(statement_, index, value); }

  private:
    sqlite3_stmt* statement_ = nullptr;
};

// Steps to the end, touching every text column as a reader of the rows would.
std::size_t step_all(RawStatement& statement) {
    // The sum gives callers a value to hand to DoNotOptimize, so the reading cannot be dropped as
    // unused. A NULL column adds 0, and a number adds the length of its text form.
    std::size_t bytes = 0;
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        for (int column = 0; column < sqlite3_column_count(statement.get()); ++column) {
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), column));
        }
    }
    return bytes;
}

// Every live item whose fields hold the term as written (LIKE folds ASCII case), in list order.
std::size_t like_scan(sqlite3* db, const std::string& term) {
    // One bound pattern serves all five columns because ?1 is repeated. The term enters the
    // pattern as it is, so it should hold neither % nor _, which LIKE reads as wildcards. No LIMIT
    // is set: each match is read and sorted.
    RawStatement statement(db, kSelectItems +
                                   " WHERE deleted_at IS NULL AND (title LIKE ?1 OR content LIKE "
                                   "?1 OR meta LIKE ?1 OR tags LIKE ?1 OR note LIKE ?1)" +
                                   kListOrder);
    statement.bind(1, "%" + term + "%");
    return step_all(statement);
}

// Every live row read and each sealed field opened (one cipher set-up for all) and searched as
// it opened, without lower-casing: what any search must at least do to read sealed rows.
std::size_t open_and_scan(sqlite3* db, const std::string& term) {
    // The result counts matching fields, not items: a term found in both the title and the note of
    // one item adds 2. The rows are not sorted, unlike in like_scan.
    RawStatement statement(db,
                           "SELECT id, title, content, meta, tags, note FROM items WHERE "
                           "deleted_at IS NULL");
    const VaultKey key = bench_key();
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    // The cipher and the expanded key are set once here. The later init call for each field passes
    // null for both and changes the nonce alone, which spares a key set-up per field.
    must(
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), nullptr) == 1,
        "cipher");
    // The names follow the order of the selected columns after id, so result column 1 is
    // kColumns[0]. They feed the authenticated data below, so changing one order without the other
    // would make opening fail.
    static const char* const kColumns[] = {"title", "content", "meta", "tags", "note"};
    std::size_t found = 0;
    // The buffer lives outside the loops so that its memory is reused from field to field, which
    // keeps allocation cost out of this floor figure.
    std::vector<unsigned char> plain;
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        const std::int64_t id = sqlite3_column_int64(statement.get(), 0);
        for (int column = 1; column <= 5; ++column) {
            // The text is fetched before its size so that the size is that of the UTF-8 form. A
            // NULL column gives a null pointer and size 0, hence an empty view. The view is valid
            // until the next step.
            const auto* text =
                reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), column));
            const std::string_view stored(
                text, static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), column)));
            // A field without the seven-character prefix is stored as plain text and is searched
            // directly. The same seven characters are cut off below before decoding.
            if (!stored.starts_with("enc:v2:")) {
                found += stored.find(term) != std::string_view::npos;
                continue;
            }
            auto sealed = base64_decode(stored.substr(7));
            // The decoded bytes are a 12-byte nonce, the ciphertext and a 16-byte tag, so 28 bytes
            // is the least a sealed field can have, and that means an empty text. Example: 128
            // decoded bytes hold 100 bytes of text. Undecodable or shorter values are passed over.
            if (!sealed || sealed->size() < 28) {
                continue;
            }
            // The item id and the column name are authenticated along with the text, so a sealed
            // value copied to another row or column does not open.
            const std::string aad = item_field_aad(id, kColumns[column - 1]);
            const int size = static_cast<int>(sealed->size() - 28);
            // The 16 spare bytes keep data() from being null even for an empty text. A null output
            // pointer is how the EVP calls recognise authenticated data, as in the call just
            // below.
            plain.resize(static_cast<std::size_t>(size) + 16);
            int out = 0;
            // GCM needs this order: nonce, authenticated data, ciphertext, expected tag, final
            // check. The nonce length is not set, so the default of 12 bytes applies, which is why
            // the ciphertext starts at offset 12.
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, sealed->data());
            EVP_DecryptUpdate(ctx.get(), nullptr, &out,
                              reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size()));
            EVP_DecryptUpdate(ctx.get(), plain.data(), &out, sealed->data() + 12, size);
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, sealed->data() + 12 + size);
            // The final call is where the tag is compared, so the decrypted bytes count as genuine
            // only after it. A mismatch throws and ends the measurement instead of counting as
            // "not found".
            must(EVP_DecryptFinal_ex(ctx.get(), plain.data() + out, &out) == 1, "open");
            found += std::string_view(reinterpret_cast<const char*>(plain.data()),
                                      static_cast<std::size_t>(size))
                         .find(term) != std::string_view::npos;
        }
    }
    return found;
}

std::size_t plain_search(sqlite3* db, const Config& config, const std::string& term) {
    return config.vault ? open_and_scan(db, term) : like_scan(db, term);
}

// ---- Ours ----

std::size_t page_bytes(Connection& db, const ListQuery& query) {
    // This takes the same steps for browsing and searching: choose a path from the query and the
    // key state, run it, and turn the page into JSON. Serialising is thus part of the measured
    // time, and the size returned keeps the work from being optimised away.
    const ListPath path = choose_list_path(db, query, vault_key_held());
    auto page = query_item_page(db, query, path);
    must(page.has_value(), "page failed");
    return item_page_to_json(*page).dump().size();
}

std::size_t search_page(Connection& db, const std::string& term) {
    ListRequest request;
    request.query = term;
    return page_bytes(db, normalize_list_request(request));
}

// The cursor after the first thousand items: what twenty pages of scrolling give.
ListCursor deep_cursor(Connection& db) {
    // OFFSET 999 skips 999 rows and returns the 1000th, the last item of twenty pages of 50. The
    // library must hold at least 1000 live items. Comparing pinned with 0 reduces it to 0 or 1,
    // which fits the cursor's one-byte field.
    auto statement = db.prepare(
        "SELECT pinned != 0, COALESCE(last_used_at, created_at), id FROM "
        "items WHERE deleted_at IS NULL" +
        std::string(kListOrder) + " LIMIT 1 OFFSET 999");
    must(statement && *statement->step(), "no deep cursor");
    return {static_cast<std::uint8_t>(statement->column_int64(0)),
            std::string(*statement->column_text(1)), statement->column_int64(2)};
}

std::int64_t first_secret_id(Connection& db) {
    // MIN over no rows is NULL, so the library must contain a live secret item. Taking the lowest
    // id gives our run and the baseline the same row to write to.
    return *db.query_int64("SELECT MIN(id) FROM items WHERE secret != 0 AND deleted_at IS NULL");
}

// ---- What is measured ----

void browse_first(benchmark::State& state, Config config, std::string) {
    Connection& db = Library::open(config);
    for (auto _ : state) {
        benchmark::DoNotOptimize(page_bytes(db, {.limit = 50}));
    }
}

void browse_first_baseline(benchmark::State& state, Config config, std::string) {
    Connection& db = Library::open(config);
    for (auto _ : state) {
        // LIMIT 51 is the page's 50 items plus one, enough to tell whether more follow. The
        // statement is prepared in each round, so its preparation is part of the figure.
        RawStatement statement(
            db.handle(), kSelectItems + " WHERE deleted_at IS NULL" + kListOrder + " LIMIT 51");
        benchmark::DoNotOptimize(step_all(statement));
    }
}

void browse_cursor(benchmark::State& state, Config config, std::string) {
    Connection& db = Library::open(config);
    const ListCursor cursor = deep_cursor(db);
    for (auto _ : state) {
        benchmark::DoNotOptimize(page_bytes(db, {.cursor = cursor, .limit = 50}));
    }
}

// The cursor as one condition over the three keys, the way it reads most naturally.
void browse_cursor_baseline(benchmark::State& state, Config config, std::string) {
    Connection& db = Library::open(config);
    const ListCursor cursor = deep_cursor(db);
    for (auto _ : state) {
        // All keys sort downwards, so "after the cursor" means smaller. For a cursor at pinned 0,
        // time T and id 500, the rows that follow are unpinned ones with a time before T, or with
        // time T and an id below 500. For a pinned cursor, the first condition adds all the
        // unpinned rows.
        RawStatement statement(db.handle(),
                               kSelectItems +
                                   " WHERE deleted_at IS NULL AND (pinned < ?1 OR (pinned = ?1 AND "
                                   "COALESCE(last_used_at, created_at) < ?2) OR (pinned = ?1 AND "
                                   "COALESCE(last_used_at, created_at) = ?2 AND id < ?3))" +
                                   kListOrder + " LIMIT 51");
        statement.bind(1, std::int64_t{cursor.pinned});
        statement.bind(2, cursor.time);
        statement.bind(3, cursor.id);
        benchmark::DoNotOptimize(step_all(statement));
    }
}

void search(benchmark::State& state, Config config, std::string term) {
    Connection& db = Library::open(config);
    (void)search_page(db, term);  // the corpus is in place
    for (auto _ : state) {
        benchmark::DoNotOptimize(search_page(db, term));
    }
}

void search_baseline(benchmark::State& state, Config config, std::string term) {
    Connection& db = Library::open(config);
    for (auto _ : state) {
        benchmark::DoNotOptimize(plain_search(db.handle(), config, term));
    }
}

// A write to a secret item right before each search (the next search must not pay for it beyond
// reading that row again); beside the same write and the plain search.
using Write = std::function<void(Connection&, std::int64_t, std::size_t)>;

// Each key serves as the operation's name in the report and as the argument by which the measuring
// functions find the write again. A name that is not in the table makes at() throw.
const std::map<std::string, Write>& writes() {
    static const std::map<std::string, Write> table = {
        {"search_after_use", [](Connection& db, std::int64_t id,
                                std::size_t) { must(mark_item_used(db, id).has_value(), "use"); }},
        {"search_after_pin",
         [](Connection& db, std::int64_t id, std::size_t round) {
             // Rounds count from 1, so the first write unpins, the second pins, and so on.
             // Consecutive writes in a run thus store different values.
             must(update_item_pinned(db, id, round % 2 == 0).has_value(), "pin");
         }},
        {"search_after_edit",
         [](Connection& db, std::int64_t id, std::size_t round) {
             ItemPatch patch;
             // The round number makes each note differ from the one before it in the run, so the
             // edit changes the text the next search has to see.
             patch.note = "edited note " + std::to_string(round);
             must(update_item_fields(db, id, patch).has_value(), "edit");
         }},
    };
    return table;
}

void search_after_write(benchmark::State& state, Config config, std::string operation) {
    Connection& db = Library::open(config);
    const std::int64_t id = first_secret_id(db);
    const Write& write = writes().at(operation);
    (void)search_page(db, bench::kRareTerm);
    std::size_t round = 0;
    for (auto _ : state) {
        // The write is inside the timed loop, here and in the baseline, so both figures are the
        // same store write plus a search. The gap between them comes from the searching.
        write(db, id, ++round);
        benchmark::DoNotOptimize(search_page(db, bench::kRareTerm));
    }
}

void search_after_write_baseline(benchmark::State& state, Config config, std::string operation) {
    Connection& db = Library::open(config);
    const std::int64_t id = first_secret_id(db);
    const Write& write = writes().at(operation);
    std::size_t round = 0;
    for (auto _ : state) {
        write(db, id, ++round);
        benchmark::DoNotOptimize(plain_search(db.handle(), config, bench::kRareTerm));
    }
}

// A fresh start as the user meets it: the connection opened, the first list page answered (which
// lets the corpus build start), and at once a search that reads every text (a CJK term), both
// through the list command. A start with a vault lists nothing until the unlock, so there the
// clock starts at the unlock (after the key derivation). Beside it: the first page, and the
// build until it was in place.
struct FirstSearchTimes {
    double page_ms = 0;
    // This runs from the release of the held build to its end. The search may be under way during
    // that time, so the first page and the build need not add up to the total.
    double built_ms = 0;
    double total_ms = 0;
};

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The application state is registered once per process. Later calls swap the connection inside it
// under its lock, so the returned reference stays the same and the commands see the new database.
AppState& app_state_with(Connection connection) {
    if (registered_app_state() == nullptr) {
        must(register_app_state(std::make_unique<AppState>(Settings{}, std::move(connection),
                                                           std::array<std::uint8_t, 32>{}, false)),
             "state");
    } else {
        *managed_state().db_conn.lock() = std::move(connection);
    }
    return managed_state();
}

void list_or_throw(AppState& app, std::optional<std::string> query) {
    ListRequest request;
    request.query = std::move(query);
    must(list_items(app, request).has_value(), "list");
}

FirstSearchTimes time_first_search(const fs::path& file, const Config& config) {
    // Dropping the key first makes the later set_vault_key a real unlock and discards the search
    // corpora left from earlier rounds.
    if (config.vault) {
        clear_vault_key();
    }
    FirstSearchTimes times;
    // For a plain library the time includes opening the database. With a vault this start is
    // replaced just before the key is set, so there the opening is left out.
    auto start = Clock::now();
    auto db = open_database(file);
    must(db.has_value(), "open");
    AppState& app = app_state_with(std::move(*db));
    if (config.vault) {
        start = Clock::now();
        set_vault_key(bench_key());
    }
    // The callback below refers to this local promise, so it must have run before the function
    // returns. Waiting on the future further down ensures that.
    std::promise<Clock::time_point> built;
    // The build is held before the first page is listed, because that listing would otherwise set
    // it off and its work could slip into page_ms.
    hold_search_warmup(*app.db_conn.lock(), [&] { built.set_value(Clock::now()); });
    list_or_throw(app, std::nullopt);
    times.page_ms = ms_between(start, Clock::now());
    const auto build_start = Clock::now();
    release_held_search_warmup();
    std::future<Clock::time_point> build_end = built.get_future();
    // The search is issued straight after the release, without waiting for the build, since the
    // user would not wait either. total_ms is taken before build_end.get() blocks, so waiting for
    // the build's end is not charged to the search.
    list_or_throw(app, std::string(bench::kCjkTerm));
    times.total_ms = ms_between(start, Clock::now());
    times.built_ms = ms_between(build_start, build_end.get());
    // The builds must be finished before the connection is replaced with an empty one. That
    // replacement lets the next round open the file afresh.
    wait_for_search_builds();
    *app.db_conn.lock() = Connection();
    return times;
}

void first_search(benchmark::State& state, Config config, std::string) {
    const fs::path file = Library::path(config);
    FirstSearchTimes sum;
    for (auto _ : state) {
        const FirstSearchTimes times = time_first_search(file, config);
        // The library expects seconds, so 50 ms is passed as 0.05. Reporting the time by hand
        // leaves the preparation and the final waiting out of the figure.
        state.SetIterationTime(times.total_ms / 1e3);
        sum.page_ms += times.page_ms;
        sum.built_ms += times.built_ms;
    }
    // The sums are divided by the number of rounds, so each counter is an average for one fresh
    // start. With the three rounds set in main, a sum of 90 ms is shown as 30.
    const auto mean = [&](double total) {
        return benchmark::Counter(total / static_cast<double>(state.iterations()));
    };
    state.counters["page_ms"] = mean(sum.page_ms);
    state.counters["built_ms"] = mean(sum.built_ms);
}

void first_search_baseline(benchmark::State& state, Config config, std::string) {
    const fs::path file = Library::path(config);
    for (auto _ : state) {
        sqlite3* db = nullptr;
        must(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK,
             "open");
        // The clock covers the scan alone, not the opening or closing of the handle. plain_search
        // finalizes its statement before it returns, which sqlite3_close needs in order to
        // succeed.
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(plain_search(db, config, bench::kCjkTerm));
        const auto searched = std::chrono::steady_clock::now();
        sqlite3_close(db);
        state.SetIterationTime(std::chrono::duration<double>(searched - start).count());
    }
}

void create(benchmark::State& state, Config config, std::string) {
    Connection& db = Library::open(config);
    // Remembering the highest id lets the rows added by the loop be deleted afterwards, so that
    // later benchmarks on this shared library find the same number of items.
    const std::int64_t before = *db.query_int64("SELECT MAX(id) FROM items");
    const std::string content = "a new note of moderate length, pasted from somewhere else";
    for (auto _ : state) {
        auto saved =
            insert_item(db, "text", "a new note", content, nlohmann::json::object(), false);
        must(saved.has_value(), "insert");
    }
    (void)db.exec("DELETE FROM items WHERE id > " + std::to_string(before));
}

void create_baseline(benchmark::State& state, Config config, std::string) {
    Connection& db = Library::open(config);
    const std::int64_t before = *db.query_int64("SELECT MAX(id) FROM items");
    for (auto _ : state) {
        RawStatement insert(db.handle(),
                            "INSERT INTO items(type, title, content, meta, created_at, "
                            "updated_at) VALUES ('text', 'baseline', 'a new note of moderate "
                            "length, pasted from somewhere else', '{}', ?1, ?1)");
        insert.bind(1, now_utc_rfc3339());
        must(sqlite3_step(insert.get()) == SQLITE_DONE, "insert");
    }
    (void)db.exec("DELETE FROM items WHERE id > " + std::to_string(before));
}

void pin(benchmark::State& state, Config config, std::string) {
    Connection& db = Library::open(config);
    // The target is the item in the middle of the id range, such as 5000 of 10,000, and that id
    // must exist. Flipping the flag in each round makes each write change the stored value.
    const auto id = static_cast<std::int64_t>(config.count / 2);
    bool pinned = false;
    for (auto _ : state) {
        pinned = !pinned;
        must(update_item_pinned(db, id, pinned).has_value(), "pin");
    }
}

void pin_baseline(benchmark::State& state, Config config, std::string) {
    Connection& db = Library::open(config);
    const auto id = static_cast<std::int64_t>(config.count / 2);
    std::int64_t pinned = 0;
    for (auto _ : state) {
        pinned = 1 - pinned;
        RawStatement update(db.handle(),
                            "UPDATE items SET pinned = ?1, updated_at = ?2 WHERE id = ?3");
        update.bind(1, pinned);
        update.bind(2, now_utc_rfc3339());
        update.bind(3, id);
        must(sqlite3_step(update.get()) == SQLITE_DONE, "pin");
    }
}

// A pin and a use as a page meets them: the command through the dispatcher (its arguments, state
// gates, the item loaded and checked, the write, the item read back) and the answer written out
// as the JSON the page receives; beside the store call alone on the same connection.
AppState& app_state_over(const Config& config) {
    // This is a further connection to a file the library already has open, so the commands run on
    // the generated data while the library keeps its own connection for the other benchmarks.
    auto connection = open_database(Library::path(config));
    must(connection.has_value(), "open");
    if (registered_app_state() == nullptr) {
        must(register_app_state(std::make_unique<AppState>(Settings{}, std::move(*connection),
                                                           std::array<std::uint8_t, 32>{}, false)),
             "state");
    } else {
        *managed_state().db_conn.lock() = std::move(*connection);
    }
    Library::use_key(config);
    return managed_state();
}

nlohmann::json command_args(const std::string& command, std::int64_t id, std::size_t round) {
    // set_pinned takes the new state as well as the id, and it alternates with the round. The
    // other command measured here, record_use, takes the id alone.
    if (command == "set_pinned") {
        return {{"id", id}, {"pinned", round % 2 == 0}};
    }
    return {{"id", id}};
}

void command_round_trip(benchmark::State& state, Config config, std::string command) {
    AppState& app = app_state_over(config);
    const auto id = static_cast<std::int64_t>(config.count / 2);
    const Dispatcher dispatcher{command_table(), nullptr, nullptr, registered_sources()};
    std::size_t round = 0;
    std::string answer;
    for (auto _ : state) {
        // A new request is built in each round because it is moved into the handler. Building it
        // is part of the measured time.
        Request request;
        request.command = command;
        request.window = "main";
        request.args = command_args(command, id, ++round);
        // Two results are checked: the return value says whether the command was known, and the
        // reply says whether it succeeded. The answer is serialised inside the callback, so the
        // JSON text counts towards the round trip.
        must(invoke_handler(dispatcher, std::move(request),
                            [&](Reply reply) {
                                must(reply.ok, "command failed");
                                answer = reply_envelope(reply).dump();
                            }),
             "unknown command");
        benchmark::DoNotOptimize(answer);
    }
    *app.db_conn.lock() = Connection();
}

void command_store_call(benchmark::State& state, Config config, std::string command) {
    AppState& app = app_state_over(config);
    const auto id = static_cast<std::int64_t>(config.count / 2);
    std::size_t round = 0;
    for (auto _ : state) {
        // The lock is taken anew in each round and released at its end. Holding it across the loop
        // would leave it locked when the connection is replaced afterwards.
        auto connection = app.db_conn.lock();
        ++round;
        const auto saved = command == "set_pinned" ? update_item_pinned(*connection, id, round % 2)
                                                   : mark_item_used(*connection, id);
        must(saved.has_value(), "store call");
    }
    *app.db_conn.lock() = Connection();
}

// ---- Report ----

using Measure = void (*)(benchmark::State&, Config, std::string);

// The name does more than label a row: target_of picks the limits by its beginning. For the two
// command operations, the argument is the command to send.
struct Operation {
    std::string name;
    Measure ours;
    Measure baseline;
    std::string argument;  // the search text, or the write
    bool manual_time = false;
};

std::vector<Operation> operations() {
    std::vector<Operation> list = {
        {"browse_first", browse_first, browse_first_baseline, ""},
        {"browse_cursor", browse_cursor, browse_cursor_baseline, ""},
    };
    const std::pair<const char*, const char*> searches[] = {
        {"search_rare", bench::kRareTerm}, {"search_common", bench::kCommonTerm},
        {"search_cjk", bench::kCjkTerm},   {"search_card", "4111 1111"},
        {"search_punct", "@example.com"},
    };
    for (const auto& [name, term] : searches) {
        list.push_back({name, search, search_baseline, term});
    }
    for (const auto& [name, write] : writes()) {
        list.push_back({name, search_after_write, search_after_write_baseline, name});
    }
    list.push_back({"first_search", first_search, first_search_baseline, "", true});
    list.push_back({"create", create, create_baseline, ""});
    list.push_back({"pin", pin, pin_baseline, ""});
    list.push_back({"pin_command", command_round_trip, command_store_call, "set_pinned"});
    list.push_back({"use_command", command_round_trip, command_store_call, "record_use"});
    return list;
}

class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> ms;
    std::map<std::string, std::map<std::string, double>> parts;  // the first search's counters
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // With repetitions the library also reports aggregates such as the mean and the
            // median. Skipping them keeps them from overwriting the measured time stored under the
            // same name.
            if (run.run_type != Run::RT_Iteration) {
                continue;
            }
            // The bare function name is used because the full run name can carry additions such as
            // the iteration count or the manual-time mark, and print_summary looks results up by
            // the name given at registration.
            const std::string name = run.run_name.function_name;
            // The adjusted time is in the run's own unit, so it is turned into seconds and then
            // milliseconds. Example: 12500 in microseconds gives 12500 / 1e6 * 1e3 = 12.5.
            ms[name] =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e3;
            for (const auto& [counter, value] : run.counters) {
                parts[name][counter] = value.value;
            }
        }
    }
};

// At most this many milliseconds, and (when set) at most this multiple of the baseline.
struct Target {
    double ms = 0;
    double baseline_x = 0;
};

// What the first search's figure is made of, under it.
void print_parts(const SummaryReporter& reporter, const std::string& name) {
    const auto found = reporter.parts.find(name);
    if (found == reporter.parts.end()) {
        return;
    }
    static const std::pair<const char*, const char*> kParts[] = {
        {"page_ms", "  (first page)"},
        {"built_ms", "  (corpus build)"},
    };
    for (const auto& [counter, label] : kParts) {
        if (const auto part = found->second.find(counter); part != found->second.end()) {
            std::printf("%-16s %-18s %10.1f\n", "", label, part->second);
        }
    }
}

// The order of the tests decides. "first_search" does not begin with "search" and has its own
// limits, while the searches after a write share those of the other searches. What remains is
// create, pin and the two commands, which have a limit for plain libraries below a million items.
// Small libraries have none.
std::optional<Target> target_of(const std::string& op, const Config& config) {
    if (config.count < 100000) {
        return std::nullopt;
    }
    const bool million = config.count >= 1000000;
    if (op.starts_with("browse")) {
        return config.vault ? std::nullopt : std::optional(Target{million ? 5.0 : 2.0, 0});
    }
    if (op == "first_search") {
        return Target{million ? 150.0 : 50.0, 1};
    }
    if (op.starts_with("search")) {
        return Target{million ? 150.0 : 15.0, 1};
    }
    if (!config.vault && !million) {
        return Target{5, 0};  // create, pin
    }
    return std::nullopt;
}

std::string verdict_of(const std::optional<Target>& target, double ours, double base,
                       bool& all_met) {
    if (!target) {
        return "-";
    }
    // Both limits must hold. With a target of 15 ms and once the baseline, 12 ms against a
    // baseline of 10 ms is missed although it is under 15. A single miss turns all_met false for
    // good, and rows without a target leave it alone.
    const bool met =
        ours <= target->ms && (target->baseline_x == 0 || ours <= target->baseline_x * base);
    all_met = all_met && met;
    char text[64];
    if (target->baseline_x > 0) {
        std::snprintf(text, sizeof text, "<=%.0fms,<=base %s", target->ms, met ? "met" : "MISSED");
    } else {
        std::snprintf(text, sizeof text, "<=%.0fms %s", target->ms, met ? "met" : "MISSED");
    }
    return text;
}

void print_summary(const SummaryReporter& reporter, const std::vector<Config>& configs,
                   const std::vector<std::string>& memory_lines) {
    std::printf("\n%-16s %-18s %10s %12s %8s %22s\n", "items/keys", "operation", "ours ms",
                "baseline ms", "x base", "target");
    bool all_met = true;
    for (const Config& config : configs) {
        for (const Operation& op : operations()) {
            const std::string name = op.name + "/" + config.label();
            // A benchmark left out by the command-line filter has no figure. A row is printed when
            // both our time and the baseline are there, since the ratio needs the two.
            if (!reporter.ms.contains(name) || !reporter.ms.contains(name + "/baseline")) {
                continue;
            }
            const double ours = reporter.ms.at(name);
            const double base = reporter.ms.at(name + "/baseline");
            const std::string verdict = verdict_of(target_of(op.name, config), ours, base, all_met);
            std::printf("%-16s %-18s %10.3f %12.3f %8.2f %22s\n", config.label().c_str(),
                        op.name.c_str(), ours, base, ours / base, verdict.c_str());
            print_parts(reporter, name);
        }
    }
    for (const std::string& line : memory_lines) {
        std::printf("%s\n", line.c_str());
    }
    std::printf("targets at 100,000 and 1,000,000 items: %s\n",
                all_met ? "all met" : "SOME MISSED");
}

// What the corpus of a configuration holds, beside the text it holds.
std::string memory_line(const Config& config) {
    // Opening another configuration may change the key, which drops the corpora, so the search
    // that follows builds this one's corpus again before its figures are read. A ratio of 1.25x
    // means 50 MB held for 40 MB of text.
    Connection& db = Library::open(config);
    (void)search_page(db, bench::kRareTerm);
    const auto figures = search_corpus_figures(db);
    if (!figures) {
        return "search corpus at " + config.label() + ": none";
    }
    const SearchCorpus::Memory& memory = figures->memory;
    char line[256];
    std::snprintf(line, sizeof line,
                  "search corpus at %-13s %8zu rows, text %8.1f MB, held %8.1f MB (%.2fx the "
                  "text, target <=1.5x), locked %8.1f MB",
                  config.label().c_str(), figures->rows, static_cast<double>(memory.text) / 1e6,
                  static_cast<double>(memory.held) / 1e6,
                  static_cast<double>(memory.held) / static_cast<double>(memory.text),
                  static_cast<double>(memory.locked) / 1e6);
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> counts = {10000, 100000};
    // An unset variable gives a null pointer, which is tested before the first character is read.
    // Any value beginning with 1 turns the largest size on.
    if (const char* million = std::getenv("TEKAMO_BENCH_MILLION"); million && *million == '1') {
        counts.push_back(1000000);
    }
    std::vector<Config> configs;
    for (const std::size_t count : counts) {
        configs.push_back({count, false});
        configs.push_back({count, true});
    }
    for (const Config& config : configs) {
        for (const Operation& op : operations()) {
            const std::string name = op.name + "/" + config.label();
            // Our function and its baseline are registered one after the other under the same
            // name, the second with "/baseline" added. The summary relies on that exact suffix to
            // pair them.
            for (const auto& [suffix, measure] :
                 {std::pair{std::string(), op.ours},
                  std::pair{std::string("/baseline"), op.baseline}}) {
                auto* registered = benchmark::RegisterBenchmark((name + suffix).c_str(), measure,
                                                                config, op.argument)
                                       ->Unit(benchmark::kMillisecond);
                // This applies to the baseline as well, so both functions of such an operation
                // must call SetIterationTime. The number of rounds is fixed at three because each
                // round is a whole fresh start.
                if (op.manual_time) {
                    registered->UseManualTime()->Iterations(3);
                }
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::vector<std::string> memory_lines;
    for (const Config& config : configs) {
        // The memory line is made for configurations whose rare-term search ran. Without this test
        // a filtered run would generate large libraries just to print it.
        if (reporter.ms.contains("search_rare/" + config.label())) {
            memory_lines.push_back(memory_line(config));
        }
    }
    print_summary(reporter, configs, memory_lines);
    // A missed target shows in the printed summary and does not change the exit status.
    return 0;
}
