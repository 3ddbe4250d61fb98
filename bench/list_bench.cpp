// The item list at 10,000 and 100,000 items (1,000,000 with TEKAMO_BENCH_MILLION=1), without and
// with a vault key held: browse pages, searches along the index and the scan, creating and
// pinning. Each figure stands beside the plain SQL that reads the same rows in the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench/item_generator.h"
#include "store/db.h"
#include "store/items.h"
#include "store/items_list.h"

// Heap use of the whole program, to show that a scan without matches keeps no rows.
namespace {
std::atomic<std::size_t> heap_now{0};
std::atomic<std::size_t> heap_peak{0};

void note_allocation(std::size_t size) {
    const std::size_t now = heap_now.fetch_add(size) + size;
    std::size_t peak = heap_peak.load();
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
    }
}
}  // namespace

void* operator new(std::size_t size) {
    void* block = std::malloc(size + sizeof(std::max_align_t));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    *static_cast<std::size_t*>(block) = size;
    note_allocation(size);
    return static_cast<char*>(block) + sizeof(std::max_align_t);
}
void operator delete(void* pointer) noexcept {
    if (pointer == nullptr) {
        return;
    }
    void* block = static_cast<char*>(pointer) - sizeof(std::max_align_t);
    heap_now.fetch_sub(*static_cast<std::size_t*>(block));
    std::free(block);
}
void operator delete(void* pointer, std::size_t) noexcept {
    operator delete(pointer);
}

namespace {

using namespace tekamo;
namespace fs = std::filesystem;

constexpr const char* kListOrder =
    " ORDER BY pinned DESC, COALESCE(last_used_at, created_at) DESC, id DESC";
const std::string kSelectItems = "SELECT " + std::string(kItemColumns) + " FROM items";

// The item columns with the table's name, for a join with the full-text table.
std::string prefixed_item_columns() {
    std::string columns;
    for (std::string_view rest = kItemColumns; !rest.empty();) {
        const std::size_t comma = rest.find(", ");
        columns += (columns.empty() ? "items." : ", items.") + std::string(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? "" : rest.substr(comma + 2);
    }
    return columns;
}

struct Config {
    std::size_t count;
    bool vault;
    std::string label() const { return std::to_string(count) + "/" + (vault ? "vault" : "plain"); }
};

VaultKey bench_key() {
    std::array<std::uint8_t, VaultKey::kSize> bytes{};
    bytes.fill(42);
    return VaultKey(bytes);
}

// One generated database per configuration, made on first use and kept for the run.
class Library {
  public:
    static Connection& open(const Config& config) {
        static Library library;
        auto& slot = library.open_[config.label()];
        if (!slot) {
            slot = std::make_unique<Connection>(library.make(config));
        }
        use_key(config);
        return *slot;
    }
    static void use_key(const Config& config) {
        if (config.vault) {
            set_vault_key(bench_key());
        } else {
            clear_vault_key();
        }
    }
    ~Library() {
        open_.clear();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

  private:
    Library() {
        std::string pattern = (fs::temp_directory_path() / "tekamo-list-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("no temporary folder");
        }
        folder_ = pattern;
    }

    Connection make(const Config& config) {
        const fs::path file =
            folder_ / (std::to_string(config.count) + (config.vault ? "-vault.db" : "-plain.db"));
        auto connection = open_database(file);
        if (!connection) {
            throw std::runtime_error(connection.error().message);
        }
        use_key(config);
        if (config.vault) {
            // Present vault rows keep the full-text index empty, as with a real vault.
            (void)connection->exec(
                "INSERT INTO settings(k, v) VALUES ('enc_salt', 'AAAAAAAAAAAAAAAAAAAAAA=='), "
                "('enc_verifier', 'enc:v2:x')");
        }
        std::fprintf(stderr, "generating %s ...\n", config.label().c_str());
        bench::ItemGenerator(7).fill(*connection, config.count, config.vault);
        (void)connection->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        return std::move(*connection);
    }

    fs::path folder_;
    std::map<std::string, std::unique_ptr<Connection>> open_;
};

void must(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(what);
    }
}

// Steps a statement to the end, touching every text column as a reader of the rows would.
std::size_t read_rows(Statement& statement) {
    std::size_t bytes = 0;
    while (*statement.step()) {
        for (int column = 0; column < statement.column_count(); ++column) {
            bytes += statement.column_text(column).value_or("").size();
        }
    }
    return bytes;
}

std::size_t page_bytes(Connection& db, const ListQuery& query) {
    const ListPath path = choose_list_path(db, query, vault_key_held());
    auto page = query_item_page(db, query, path);
    must(page.has_value(), "page failed");
    return item_page_to_json(*page).dump().size();
}

// The cursor after the first thousand items: what twenty pages of scrolling give.
ListCursor deep_cursor(Connection& db) {
    auto statement = db.prepare(
        "SELECT pinned != 0, COALESCE(last_used_at, created_at), id FROM "
        "items WHERE deleted_at IS NULL" +
        std::string(kListOrder) + " LIMIT 1 OFFSET 999");
    must(statement && *statement->step(), "no deep cursor");
    return {static_cast<std::uint8_t>(statement->column_int64(0)),
            std::string(*statement->column_text(1)), statement->column_int64(2)};
}

// ---- What is measured ----

void browse_first(benchmark::State& state, Config config) {
    Connection& db = Library::open(config);
    for (auto _ : state) {
        benchmark::DoNotOptimize(page_bytes(db, {.limit = 50}));
    }
}

void browse_first_baseline(benchmark::State& state, Config config) {
    Connection& db = Library::open(config);
    for (auto _ : state) {
        auto statement =
            db.prepare(kSelectItems + " WHERE deleted_at IS NULL" + kListOrder + " LIMIT 51");
        benchmark::DoNotOptimize(read_rows(*statement));
    }
}

void browse_cursor(benchmark::State& state, Config config) {
    Connection& db = Library::open(config);
    const ListCursor cursor = deep_cursor(db);
    for (auto _ : state) {
        benchmark::DoNotOptimize(page_bytes(db, {.cursor = cursor, .limit = 50}));
    }
}

// The cursor as one condition over the three keys, the way it reads most naturally.
void browse_cursor_baseline(benchmark::State& state, Config config) {
    Connection& db = Library::open(config);
    const ListCursor cursor = deep_cursor(db);
    for (auto _ : state) {
        auto statement = db.prepare(
            kSelectItems +
            " WHERE deleted_at IS NULL AND (pinned < ?1 OR (pinned = ?1 AND COALESCE(last_used_at, "
            "created_at) < ?2) OR (pinned = ?1 AND COALESCE(last_used_at, created_at) = ?2 AND id "
            "< ?3))" +
            kListOrder + " LIMIT 51");
        must(statement && statement->bind_all(
                              {static_cast<std::int64_t>(cursor.pinned), cursor.time, cursor.id}),
             "bind");
        benchmark::DoNotOptimize(read_rows(*statement));
    }
}

void search(benchmark::State& state, Config config, std::string term) {
    Connection& db = Library::open(config);
    for (auto _ : state) {
        benchmark::DoNotOptimize(page_bytes(db, {.search = term, .limit = 50}));
    }
}

// With the index: the join with the index, ordered. Without (a vault, or a CJK term): every
// live row read in storage order.
void search_baseline(benchmark::State& state, Config config, std::string term) {
    Connection& db = Library::open(config);
    const ListQuery query{.search = term};
    const bool indexed = choose_list_path(db, query, vault_key_held()) == ListPath::index;
    for (auto _ : state) {
        if (indexed) {
            const std::string expression = "\"" + term + "\"*";
            auto statement = db.prepare(
                "SELECT " + prefixed_item_columns() +
                " FROM items JOIN items_fts ON items_fts.rowid = items.id WHERE items.deleted_at "
                "IS NULL AND "
                "items_fts MATCH ?1 ORDER BY items.pinned DESC, COALESCE(items.last_used_at, "
                "items.created_at) DESC, items.id DESC");
            must(statement && statement->bind_text(1, expression), "bind");
            benchmark::DoNotOptimize(read_rows(*statement));
        } else {
            auto statement = db.prepare(kSelectItems + " WHERE deleted_at IS NULL");
            benchmark::DoNotOptimize(read_rows(*statement));
        }
    }
}

void create(benchmark::State& state, Config config) {
    Connection& db = Library::open(config);
    const std::int64_t before = *db.query_int64("SELECT MAX(id) FROM items");
    const std::string content = "a new note of moderate length, pasted from somewhere else";
    for (auto _ : state) {
        auto saved =
            insert_item(db, "text", "a new note", content, nlohmann::json::object(), false);
        must(saved.has_value(), "insert");
    }
    (void)db.exec("DELETE FROM items WHERE id > " + std::to_string(before));
}

void create_baseline(benchmark::State& state, Config config) {
    Connection& db = Library::open(config);
    const std::int64_t before = *db.query_int64("SELECT MAX(id) FROM items");
    for (auto _ : state) {
        auto insert = db.prepare(
            "INSERT INTO items(type, title, content, meta, created_at, updated_at) VALUES ('text', "
            "'baseline', 'a new note of moderate length, pasted from somewhere else', '{}', ?1, "
            "?1)");
        must(insert && insert->bind_text(1, now_utc_rfc3339()) && insert->run(), "insert");
    }
    (void)db.exec("DELETE FROM items WHERE id > " + std::to_string(before));
}

void pin(benchmark::State& state, Config config) {
    Connection& db = Library::open(config);
    const auto id = static_cast<std::int64_t>(config.count / 2);
    bool pinned = false;
    for (auto _ : state) {
        pinned = !pinned;
        must(update_item_pinned(db, id, pinned).has_value(), "pin");
    }
}

void pin_baseline(benchmark::State& state, Config config) {
    Connection& db = Library::open(config);
    const auto id = static_cast<std::int64_t>(config.count / 2);
    int pinned = 0;
    for (auto _ : state) {
        pinned = 1 - pinned;
        auto update = db.prepare("UPDATE items SET pinned = ?1, updated_at = ?2 WHERE id = ?3");
        must(update && update->bind_all({pinned, now_utc_rfc3339(), id}) && update->run(), "pin");
    }
}

// ---- Report ----

struct Operation {
    std::string name;
    void (*ours)(benchmark::State&, Config);
    void (*baseline)(benchmark::State&, Config);
    std::string term;  // for the searches
};

class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration) {
                ms[run.run_name.function_name] = run.GetAdjustedRealTime() /
                                                 benchmark::GetTimeUnitMultiplier(run.time_unit) *
                                                 1e3;
            }
        }
    }
};

struct Target {
    double ms = 0;          // absolute, when set
    double baseline_x = 0;  // as a multiple of the baseline, when set
};

Target target_of(const std::string& op, const Config& config) {
    if (config.vault || config.count < 100000) {
        return {};
    }
    if (op.starts_with("browse")) {
        return {config.count >= 1000000 ? 5.0 : 2.0, 0};
    }
    if (config.count >= 1000000) {
        return {};
    }
    if (op == "search_common") {
        return {15, 0};
    }
    if (op == "search_rare") {
        return {2, 0};
    }
    if (op == "search_cjk") {
        return {0, 2};
    }
    return {5, 0};  // create, pin
}

void print_summary(const std::map<std::string, double>& ms, const std::vector<Config>& configs,
                   const std::vector<Operation>& operations,
                   const std::vector<std::string>& memory_lines) {
    std::printf("\n%-16s %-14s %10s %12s %8s %14s\n", "items/keys", "operation", "ours ms",
                "baseline ms", "x base", "target");
    bool all_met = true;
    for (const Config& config : configs) {
        for (const Operation& op : operations) {
            const std::string name = op.name + "/" + config.label();
            if (!ms.contains(name) || !ms.contains(name + "/baseline")) {
                continue;
            }
            const double ours = ms.at(name);
            const double base = ms.at(name + "/baseline");
            const Target target = target_of(op.name, config);
            std::string verdict = "-";
            if (target.ms > 0 || target.baseline_x > 0) {
                const bool met =
                    target.ms > 0 ? ours <= target.ms : ours <= target.baseline_x * base;
                all_met = all_met && met;
                char text[48];
                std::snprintf(text, sizeof text, target.ms > 0 ? "<=%.0fms %s" : "<=%.0fx %s",
                              target.ms > 0 ? target.ms : target.baseline_x,
                              met ? "met" : "MISSED");
                verdict = text;
            }
            std::printf("%-16s %-14s %10.3f %12.3f %8.2f %14s\n", config.label().c_str(),
                        op.name.c_str(), ours, base, ours / base, verdict.c_str());
        }
    }
    for (const std::string& line : memory_lines) {
        std::printf("%s\n", line.c_str());
    }
    std::printf("targets at 100,000 plain items (browse also at 1,000,000): %s\n",
                all_met ? "all met" : "SOME MISSED");
}

// Heap growth of a scan whose term matches nothing: the same at every size.
std::string scan_memory_line(const Config& config) {
    Connection& db = Library::open(config);
    const ListQuery query{.search = "不存在的词语", .limit = 50};
    (void)page_bytes(db, query);  // warm: statements and buffers
    const std::size_t start = heap_now.load();
    heap_peak.store(start);
    sqlite3_memory_highwater(1);
    const std::size_t sqlite_start = static_cast<std::size_t>(sqlite3_memory_used());
    (void)page_bytes(db, query);
    char line[160];
    std::snprintf(
        line, sizeof line,
        "scan without matches at %s: heap peak +%zu bytes, SQLite peak +%lld bytes",
        config.label().c_str(), heap_peak.load() - start,
        static_cast<long long>(sqlite3_memory_highwater(0)) - static_cast<long long>(sqlite_start));
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> counts = {10000, 100000};
    if (const char* million = std::getenv("TEKAMO_BENCH_MILLION"); million && *million == '1') {
        counts.push_back(1000000);
    }
    std::vector<Config> configs;
    for (const std::size_t count : counts) {
        configs.push_back({count, false});
        if (count < 1000000) {
            configs.push_back({count, true});
        }
    }
    const std::vector<Operation> operations = {
        {"browse_first", browse_first, browse_first_baseline, ""},
        {"browse_cursor", browse_cursor, browse_cursor_baseline, ""},
        {"search_common", nullptr, nullptr, bench::kCommonTerm},
        {"search_rare", nullptr, nullptr, bench::kRareTerm},
        {"search_cjk", nullptr, nullptr, bench::kCjkTerm},
        {"create", create, create_baseline, ""},
        {"pin", pin, pin_baseline, ""},
    };
    for (const Config& config : configs) {
        for (const Operation& op : operations) {
            const std::string name = op.name + "/" + config.label();
            const bool large = config.count >= 1000000;
            if (op.ours == nullptr) {
                if (large) {
                    continue;  // searches are not targeted at a million
                }
                benchmark::RegisterBenchmark(name.c_str(), search, config, op.term)
                    ->Unit(benchmark::kMillisecond);
                benchmark::RegisterBenchmark((name + "/baseline").c_str(), search_baseline, config,
                                             op.term)
                    ->Unit(benchmark::kMillisecond);
                continue;
            }
            if (large && !op.name.starts_with("browse")) {
                continue;
            }
            benchmark::RegisterBenchmark(name.c_str(), op.ours, config)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((name + "/baseline").c_str(), op.baseline, config)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::vector<std::string> memory_lines;
    for (const std::size_t count : counts) {
        if (reporter.ms.contains("search_cjk/" + Config{count, false}.label())) {
            memory_lines.push_back(scan_memory_line({count, false}));
        }
    }
    print_summary(reporter.ms, configs, operations, memory_lines);
    return 0;
}
