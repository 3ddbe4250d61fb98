#include "store/items_corpus.h"

#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/parallel.h"
#include "store/items_match.h"
#include "store/locked_buffer.h"
#include "store/sqlite.h"
#include "store/vault_key.h"

namespace tekamo {

namespace {

constexpr const char* kCorpusAnchorName = "tekamo_search_corpus_anchor";
// Below this many live rows a build reads through the connection alone; above, through one
// connection per this many rows (up to one per core), each reading a range of ids.
constexpr std::int64_t kRowsPerBuildThread = 16384;
// More rows written than this (or an eighth of the corpus) since the last use: building anew
// reads them in storage order, cheaper than one lookup each.
constexpr std::size_t kCatchUpFloor = 1024;
// Builds ahead of use run beside the start-up and the pages: below their priority, they take
// mostly what the cores leave.
constexpr int kBackgroundNice = 10;
// Rows a build or catch-up reads between two looks at whether the key it opens sealed text with
// is still the one held: a lock stops it within this many rows.
constexpr std::size_t kRowsPerKeyCheck = 256;

// Which key a corpus was built with: the key holder's write count, and the wipes of the exit and
// crash paths, which leave every corpus stale.
struct CorpusEpoch {
    std::uint64_t key_writes = 0;
    std::uint64_t wipes = 0;
    bool operator==(const CorpusEpoch&) const = default;
};

struct KeyView {
    std::optional<VaultKey> key;
    CorpusEpoch epoch;
};

// Where the change log stood when rows were read.
struct LogPosition {
    std::int64_t seq = 0;
    std::int64_t generation = 0;
};

struct CorpusState {
    std::mutex mutex;
    std::condition_variable idle;  // signalled when a build ends
    std::optional<SearchCorpus> corpus;
    CorpusEpoch epoch;
    LogPosition position;
    int builds_running = 0;
    bool warm = false;
    std::string path;  // the database file, for the builders
    std::optional<CorpusEpoch> refused_at;
    std::size_t builds = 0;
    std::size_t rows_read = 0;
};

struct BuilderThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

// Never destroyed: builders may still use it while the process exits.
struct Registry {
    std::mutex mutex;
    std::unordered_map<sqlite3*, std::shared_ptr<CorpusState>> states;
    std::vector<BuilderThread> builders;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> wipes{0};
};

Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

KeyView current_key_view() {
    VaultKeyState::Snapshot snapshot = vault_key_state().snapshot();
    return {std::move(snapshot.key), {snapshot.epoch, registry().wipes.load()}};
}

CorpusEpoch current_epoch() {
    return {vault_key_state().epoch(), registry().wipes.load()};
}

std::atomic<void (*)()> key_check_hook{nullptr};

// Whether work done with `key` must stop: the key was replaced or cleared, or every corpus
// wiped, since it was read. Whatever it opened is then dropped unused.
bool key_outdated(const KeyView& key) {
    if (const auto hook = key_check_hook.load()) {
        hook();
    }
    return registry().stopping.load() || current_epoch() != key.epoch;
}

// ---- One state per connection, released when SQLite closes it ----

void release_state(void* handle) {
    std::shared_ptr<CorpusState> released;
    {
        std::lock_guard lock(registry().mutex);
        const auto found = registry().states.find(static_cast<sqlite3*>(handle));
        if (found == registry().states.end()) {
            return;
        }
        released = std::move(found->second);
        registry().states.erase(found);
    }
    std::lock_guard lock(released->mutex);
    released->corpus.reset();
}

void corpus_anchor(sqlite3_context* context, int, sqlite3_value**) {
    sqlite3_result_null(context);
}

std::shared_ptr<CorpusState> state_of(Connection& connection) {
    sqlite3* handle = connection.handle();
    {
        std::lock_guard lock(registry().mutex);
        if (const auto found = registry().states.find(handle); found != registry().states.end()) {
            return found->second;
        }
    }
    // Registered without the lock held: a failed registration calls the destructor at once.
    if (sqlite3_create_function_v2(handle, kCorpusAnchorName, 0, SQLITE_UTF8, handle, corpus_anchor,
                                   nullptr, nullptr, release_state) != SQLITE_OK) {
        return nullptr;
    }
    std::lock_guard lock(registry().mutex);
    auto& slot = registry().states[handle];
    slot = std::make_shared<CorpusState>();
    const char* file = sqlite3_db_filename(handle, "main");
    slot->path = file != nullptr ? file : "";
    return slot;
}

// ---- Reading rows ----

DbResult<LogPosition> read_log_position(Connection& connection) {
    auto statement = connection.prepare(
        "SELECT COALESCE((SELECT MAX(seq) FROM item_changes), 0), "
        "COALESCE((SELECT version FROM item_search_versions WHERE name = 'generation'), 0)");
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    auto has_row = statement->step();
    if (!has_row) {
        return std::unexpected(std::move(has_row.error()));
    }
    return LogPosition{statement->column_int64(0), statement->column_int64(1)};
}

bool has_change_log(Connection& connection) {
    auto exists = connection.query_int64(
        "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND "
        "name = 'item_changes')");
    return exists && *exists == 1;
}

struct Built {
    std::optional<SearchCorpus> corpus;  // none when memory was refused or the build stopped
    LogPosition position;
    bool refused = false;
    bool stopped = false;  // the key changed meanwhile
};

// Every live row (of the id range, when given) read in storage order into a new corpus, in one
// read transaction.
DbResult<Built> build_on(Connection& connection, const KeyView& key, std::size_t shards,
                         std::optional<std::pair<std::int64_t, std::int64_t>> ids) {
    std::optional<Transaction> snapshot;
    if (sqlite3_get_autocommit(connection.handle()) != 0) {
        auto begun = Transaction::begin(connection);
        if (!begun) {
            return std::unexpected(std::move(begun.error()));
        }
        snapshot.emplace(std::move(*begun));
    }
    Built built;
    auto position = read_log_position(connection);
    if (!position) {
        return std::unexpected(std::move(position.error()));
    }
    built.position = *position;
    auto statement =
        // In storage order: through an index on deleted_at, every row would be a lookup.
        connection.prepare("SELECT " + corpus_row_columns() +
                           " FROM items NOT INDEXED WHERE deleted_at IS NULL" +
                           (ids ? " AND id BETWEEN ?1 AND ?2" : ""));
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    if (ids) {
        if (auto bound = statement->bind_all({ids->first, ids->second}); !bound) {
            return std::unexpected(std::move(bound.error()));
        }
    }
    SearchCorpus corpus(key.key.has_value(), shards);
    CorpusRowReader reader(key.key);
    for (std::size_t rows = 1;; ++rows) {
        auto has_row = statement->step();
        if (!has_row) {
            return std::unexpected(std::move(has_row.error()));
        }
        if (!*has_row) {
            break;
        }
        // The exit and crash paths wait for the builders: they stop at once.
        if (registry().stopping.load() || (rows % kRowsPerKeyCheck == 0 && key_outdated(key))) {
            built.stopped = true;
            return built;  // the half-built corpus is zeroed as it goes
        }
        const CorpusRowInput* row = reader.read(*statement);
        if (row == nullptr || !corpus.put(*row)) {
            built.refused = true;
            return built;
        }
    }
    corpus.finish_building();
    built.corpus.emplace(std::move(corpus));
    return built;
}

// A connection of a builder's own: it only reads.
DbResult<Connection> open_reader(const std::string& path) {
    auto connection = Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (connection) {
        (void)connection->set_busy_timeout(kBusyTimeoutMs);
    }
    return connection;
}

void yield_to_foreground() {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundNice);
}

// What the builders' connections and threads allocated goes back to the system, not only to
// the allocator's free lists.
void give_back_free_memory() {
#if defined(__GLIBC__)
    (void)::malloc_trim(0);
#endif
}

std::size_t available_threads() {
    return std::max(1U, std::thread::hardware_concurrency());
}

// The same through connections of its own to the file, one per range of ids, in parallel; each
// reads its own snapshot, so the corpus is as recent as the oldest of them (later changes are
// read again when it is next used).
DbResult<Built> build_from_file(const std::string& path, const KeyView& key, bool background) {
    auto first = open_reader(path);
    if (!first) {
        return std::unexpected(std::move(first.error()));
    }
    auto extent = first->prepare(
        "SELECT COALESCE(MIN(id), 0), COALESCE(MAX(id), -1), "
        "(SELECT COALESCE(SUM(live), 0) FROM item_live_counts) FROM items");
    if (!extent) {
        return std::unexpected(std::move(extent.error()));
    }
    if (auto has_row = extent->step(); !has_row) {
        return std::unexpected(std::move(has_row.error()));
    }
    const std::int64_t low = extent->column_int64(0);
    const std::int64_t high = extent->column_int64(1);
    const std::int64_t live = extent->column_int64(2);
    const auto parts = static_cast<std::size_t>(std::clamp<std::int64_t>(
        live / kRowsPerBuildThread, 1, static_cast<std::int64_t>(available_threads())));
    if (parts == 1 || high <= low) {
        return build_on(*first, key, 1, std::nullopt);
    }
    first = Connection();
    const std::int64_t span = (high - low) / static_cast<std::int64_t>(parts) + 1;
    std::vector<std::optional<DbResult<Built>>> results(parts);
    run_in_parallel(parts, parts, [&](std::size_t part) {
        if (background) {
            yield_to_foreground();
        }
        try {
            const std::int64_t from = low + span * static_cast<std::int64_t>(part);
            const std::int64_t to = part + 1 == parts ? high : from + span - 1;
            auto connection = open_reader(path);
            if (!connection) {
                results[part] = std::unexpected(std::move(connection.error()));
                return;
            }
            results[part] = build_on(*connection, key, 1, std::pair{from, to});
        } catch (const std::exception& error) {
            results[part] = std::unexpected(DbError{SQLITE_ERROR, error.what()});
        } catch (...) {
            results[part] = std::unexpected(DbError{SQLITE_ERROR, "building the search failed"});
        }
    });
    Built joined;
    std::vector<SearchCorpus> corpora;
    for (std::size_t part = 0; part < parts; ++part) {
        DbResult<Built>& result = *results[part];
        if (!result) {
            return std::unexpected(std::move(result.error()));
        }
        if (!result->corpus) {
            joined.refused = joined.refused || result->refused;
            joined.stopped = joined.stopped || result->stopped;
            continue;
        }
        if (part == 0 || result->position.seq < joined.position.seq) {
            joined.position.seq = result->position.seq;
        }
        if (part > 0 && result->position.generation != joined.position.generation) {
            return joined;  // the rows were replaced meanwhile: no corpus
        }
        joined.position.generation = result->position.generation;
        corpora.push_back(std::move(*result->corpus));
    }
    if (corpora.size() == parts) {
        joined.corpus.emplace(SearchCorpus::join(std::move(corpora)));
    }
    return joined;
}

// ---- Keeping a corpus up to date ----

enum class CatchUp { done, rebuild, refused, stopped };

// Reads again the rows logged since the corpus was last brought up to date.
DbResult<CatchUp> catch_up(Connection& connection, CorpusState& state, const KeyView& key,
                           const LogPosition& now) {
    if (now.seq == state.position.seq) {
        return CatchUp::done;
    }
    const std::size_t most = std::max(kCatchUpFloor, state.corpus->rows() / 8);
    auto changed =
        connection.prepare("SELECT id FROM item_changes WHERE seq > ?1 ORDER BY seq LIMIT ?2");
    if (!changed) {
        return std::unexpected(std::move(changed.error()));
    }
    if (auto bound = changed->bind_all({state.position.seq, static_cast<std::int64_t>(most + 1)});
        !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    std::vector<std::int64_t> ids;
    for (;;) {
        auto has_row = changed->step();
        if (!has_row) {
            return std::unexpected(std::move(has_row.error()));
        }
        if (!*has_row) {
            break;
        }
        ids.push_back(changed->column_int64(0));
    }
    if (ids.size() > most) {
        return CatchUp::rebuild;
    }
    auto by_id = connection.prepare("SELECT " + corpus_row_columns() +
                                    " FROM items NOT INDEXED WHERE id = ?1 AND deleted_at IS NULL");
    if (!by_id) {
        return std::unexpected(std::move(by_id.error()));
    }
    CorpusRowReader reader(key.key);
    for (std::size_t read = 1; read <= ids.size(); ++read) {
        const std::int64_t id = ids[read - 1];
        if (read % kRowsPerKeyCheck == 0 && key_outdated(key)) {
            return CatchUp::stopped;
        }
        by_id->reset();
        if (auto bound = by_id->bind_int64(1, id); !bound) {
            return std::unexpected(std::move(bound.error()));
        }
        auto has_row = by_id->step();
        if (!has_row) {
            return std::unexpected(std::move(has_row.error()));
        }
        if (!*has_row) {
            state.corpus->remove(id);
            continue;
        }
        const CorpusRowInput* row = reader.read(*by_id);
        if (row == nullptr || !state.corpus->put(*row)) {
            return CatchUp::refused;
        }
    }
    state.rows_read += ids.size();
    state.position.seq = now.seq;
    return CatchUp::done;
}

bool is_file(const std::string& path) {
    return !path.empty() && path != ":memory:";
}

// How bringing a corpus up to date ended: in use, or none (memory refused, or the key changed
// meanwhile).
enum class Readiness { ready, refused, stopped };

// A new corpus for the state, as the connection sees the rows.
DbResult<Readiness> rebuild(Connection& connection, CorpusState& state, const KeyView& key,
                            const LogPosition& now) {
    state.corpus.reset();
    std::optional<Built> built;
    const auto live = connection.query_int64("SELECT COALESCE(SUM(live), 0) FROM item_live_counts");
    if (is_file(state.path) && live && *live >= 2 * kRowsPerBuildThread) {
        auto from_file = build_from_file(state.path, key, false);
        // Connections of their own may see other rows than this one: then it reads them itself.
        const auto same_rows = [&](const Built& other) {
            return other.position.seq == now.seq && other.position.generation == now.generation;
        };
        if (from_file && (from_file->refused || from_file->stopped ||
                          (from_file->corpus && same_rows(*from_file)))) {
            built.emplace(std::move(*from_file));
        }
    }
    if (!built) {
        auto on_connection = build_on(connection, key, 1, std::nullopt);
        if (!on_connection) {
            return std::unexpected(std::move(on_connection.error()));
        }
        built.emplace(std::move(*on_connection));
    }
    if (!built->corpus) {
        return built->stopped ? Readiness::stopped : Readiness::refused;
    }
    state.corpus = std::move(built->corpus);
    state.epoch = key.epoch;
    state.position = built->position;
    ++state.builds;
    return Readiness::ready;
}

DbResult<Readiness> bring_up_to_date(Connection& connection, CorpusState& state,
                                     const KeyView& key) {
    auto now = read_log_position(connection);
    if (!now) {
        return std::unexpected(std::move(now.error()));
    }
    const bool current = state.corpus && state.epoch == key.epoch &&
                         state.position.generation == now->generation &&
                         state.position.seq <= now->seq;
    if (current) {
        auto caught_up = catch_up(connection, state, key, *now);
        if (!caught_up) {
            return std::unexpected(std::move(caught_up.error()));
        }
        if (*caught_up == CatchUp::done) {
            return Readiness::ready;
        }
        if (*caught_up != CatchUp::rebuild) {
            state.corpus.reset();  // part-read with a key no longer held, or refused
            return *caught_up == CatchUp::refused ? Readiness::refused : Readiness::stopped;
        }
    }
    return rebuild(connection, state, key, *now);
}

// ---- Builders ----

void join_finished_builders() {
    std::vector<BuilderThread> finished;
    {
        std::lock_guard lock(registry().mutex);
        auto& builders = registry().builders;
        for (auto it = builders.begin(); it != builders.end();) {
            if (it->done->load()) {
                finished.push_back(std::move(*it));
                it = builders.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (BuilderThread& builder : finished) {
        builder.thread.join();
    }
}

void stop_builders_at_exit() {
    drop_search_corpora();
}

// Starts a build of the state's corpus from its file; the caller holds the state's lock.
void start_builder(const std::shared_ptr<CorpusState>& state, std::function<void()> after) {
    static std::once_flag exit_hook;
    std::call_once(exit_hook, [] { std::atexit(stop_builders_at_exit); });
    join_finished_builders();
    ++state->builds_running;
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto body = [state, done, after = std::move(after), path = state->path,
                 key = current_key_view()]() mutable {
        yield_to_foreground();
        DbResult<Built> built = std::unexpected(DbError{SQLITE_ERROR, "not built"});
        try {
            built = build_from_file(path, key, true);
        } catch (...) {
            built = std::unexpected(DbError{SQLITE_ERROR, "building the search failed"});
        }
        key.key.reset();  // zeroed as soon as nothing is opened with it any more
        const auto still_current = [&] {
            return current_epoch() == key.epoch && !registry().stopping.load();
        };
        if (!still_current()) {
            built = std::unexpected(DbError{SQLITE_OK, ""});  // zeroed now, not after the lock
        }
        {
            std::lock_guard lock(state->mutex);
            // A change of the key meanwhile started a newer build.
            if (built && still_current()) {
                if (built->corpus) {
                    state->corpus = std::move(built->corpus);
                    state->epoch = key.epoch;
                    state->position = built->position;
                    ++state->builds;
                } else if (built->refused) {
                    state->refused_at = key.epoch;
                }
            }
            --state->builds_running;
            state->idle.notify_all();
        }
        built = std::unexpected(DbError{SQLITE_OK, ""});  // a corpus not taken is dropped here
        give_back_free_memory();
        if (after) {
            try {
                after();
            } catch (...) {
            }
        }
        done->store(true);
    };
    std::lock_guard lock(registry().mutex);
    registry().builders.push_back({std::thread(std::move(body)), done});
}

}  // namespace

DbResult<std::optional<CorpusLease>> lease_search_corpus(Connection& connection) {
    if (sqlite3_txn_state(connection.handle(), "main") == SQLITE_TXN_WRITE) {
        return std::nullopt;
    }
    const std::shared_ptr<CorpusState> state = state_of(connection);
    if (!state) {
        return std::nullopt;
    }
    std::unique_lock lock(state->mutex);
    state->idle.wait(lock, [&] { return state->builds_running == 0; });
    const KeyView key = current_key_view();
    if (state->refused_at == key.epoch) {
        return std::nullopt;
    }
    if (!state->corpus && !has_change_log(connection)) {
        return std::nullopt;
    }
    try {
        auto ready = bring_up_to_date(connection, *state, key);
        if (!ready) {
            state->corpus.reset();
            return std::unexpected(std::move(ready.error()));
        }
        if (*ready == Readiness::refused) {
            state->refused_at = key.epoch;
        }
        if (*ready != Readiness::ready) {
            return std::nullopt;
        }
    } catch (...) {
        state->corpus.reset();  // half-updated
        throw;
    }
    return CorpusLease(std::move(lock), *state->corpus);
}

namespace {

void warm_corpus_of(const std::shared_ptr<CorpusState>& state, std::function<void()> after) {
    if (!state || !is_file(state->path)) {
        if (after) {
            std::thread(std::move(after)).detach();
        }
        return;
    }
    std::lock_guard lock(state->mutex);
    state->warm = true;
    start_builder(state, std::move(after));
}

struct HeldWarmup {
    std::mutex mutex;
    std::weak_ptr<CorpusState> state;
    std::function<void()> after;
    bool held = false;
};

HeldWarmup& held_warmup() {
    static HeldWarmup* const instance = new HeldWarmup;
    return *instance;
}

// Still the corpus of an open connection (a closed one has left the registry).
bool still_registered(const std::shared_ptr<CorpusState>& state) {
    std::lock_guard lock(registry().mutex);
    return std::any_of(registry().states.begin(), registry().states.end(),
                       [&](const auto& entry) { return entry.second == state; });
}

}  // namespace

void warm_search_corpus(Connection& connection, std::function<void()> after) {
    warm_corpus_of(state_of(connection), std::move(after));
}

void hold_search_warmup(Connection& connection, std::function<void()> after) {
    std::lock_guard lock(held_warmup().mutex);
    held_warmup().state = state_of(connection);
    held_warmup().after = std::move(after);
    held_warmup().held = true;
}

void release_held_search_warmup() {
    std::shared_ptr<CorpusState> state;
    std::function<void()> after;
    {
        std::lock_guard lock(held_warmup().mutex);
        if (!std::exchange(held_warmup().held, false)) {
            return;
        }
        state = held_warmup().state.lock();
        after = std::move(held_warmup().after);
        held_warmup().state.reset();
    }
    if (state && still_registered(state)) {
        warm_corpus_of(state, std::move(after));
    }
}

bool search_corpus_building(Connection& connection) {
    const std::shared_ptr<CorpusState> state = state_of(connection);
    if (!state) {
        return false;
    }
    std::lock_guard lock(state->mutex);
    return state->builds_running > 0;
}

void wait_for_search_corpus(Connection& connection) {
    if (const std::shared_ptr<CorpusState> state = state_of(connection)) {
        std::unique_lock lock(state->mutex);
        state->idle.wait(lock, [&] { return state->builds_running == 0; });
    }
}

void wait_for_search_builds() {
    std::vector<std::shared_ptr<CorpusState>> states;
    {
        std::lock_guard lock(registry().mutex);
        for (const auto& [handle, state] : registry().states) {
            states.push_back(state);
        }
    }
    for (const std::shared_ptr<CorpusState>& state : states) {
        std::unique_lock lock(state->mutex);
        state->idle.wait(lock, [&] { return state->builds_running == 0; });
    }
}

void search_corpora_key_changed() noexcept {
    try {
        std::vector<std::shared_ptr<CorpusState>> states;
        {
            std::lock_guard lock(registry().mutex);
            for (const auto& [handle, state] : registry().states) {
                states.push_back(state);
            }
        }
        for (const std::shared_ptr<CorpusState>& state : states) {
            std::lock_guard lock(state->mutex);
            state->corpus.reset();
            state->refused_at.reset();
            if (state->warm && !registry().stopping.load()) {
                start_builder(state, {});
            }
        }
    } catch (...) {
        // Dropping has happened by then; a build that could not start happens on first use.
    }
}

void drop_search_corpora() noexcept {
    Registry& all = registry();
    all.wipes.fetch_add(1);
    wipe_locked_buffers();
    std::vector<BuilderThread> builders;
    {
        std::lock_guard lock(all.mutex);
        all.stopping.store(true);
        builders = std::move(all.builders);
        all.builders.clear();
    }
    for (BuilderThread& builder : builders) {
        if (builder.thread.get_id() == std::this_thread::get_id()) {
            builder.thread.detach();  // the crash path on a builder itself
        } else if (builder.thread.joinable()) {
            builder.thread.join();
        }
    }
    all.stopping.store(false);
}

void set_corpus_key_check_hook(void (*hook)()) {
    key_check_hook.store(hook);
}

std::optional<CorpusFigures> search_corpus_figures(Connection& connection) {
    const std::shared_ptr<CorpusState> state = state_of(connection);
    if (!state) {
        return std::nullopt;
    }
    std::unique_lock lock(state->mutex);
    state->idle.wait(lock, [&] { return state->builds_running == 0; });
    if (!state->corpus) {
        return std::nullopt;
    }
    return CorpusFigures{state->corpus->rows(), state->corpus->memory(), state->builds,
                         state->rows_read};
}

}  // namespace tekamo
