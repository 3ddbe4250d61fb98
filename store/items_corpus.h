#pragma once
// The search corpus (store/search_corpus.h) of each open connection. It is built from every live
// row on first use, or ahead of time on threads of its own (warm_search_corpus), and from then
// on kept in step with the writes one row at a time: the triggers log the id of every written
// item with a rising number (item_changes), and each use first reads again the rows logged since
// the last one. A use, pin or edit thus costs the next search one row, whichever connection or
// process wrote it.
//
// A corpus built while a vault key is held opens sealed fields into locked memory; one built
// without holds none. Every change of the key drops every corpus at once, zeroed, and stops
// every build or catch-up under way within a few hundred rows: what it opened is zeroed unused.
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

#include "store/search_corpus.h"
#include "store/sqlite.h"

namespace tekamo {

// A corpus in use: it stays as it is until the lease ends.
class CorpusLease {
  public:
    CorpusLease(std::unique_lock<std::mutex> lock, const SearchCorpus& corpus)
        : lock_(std::move(lock)), corpus_(&corpus) {}

    const SearchCorpus& corpus() const { return *corpus_; }

  private:
    std::unique_lock<std::mutex> lock_;
    const SearchCorpus* corpus_;
};

// The corpus of `connection`, brought up to date with what the connection sees. Nothing when
// none can serve: inside a write transaction of the connection's own (a rollback would leave
// the corpus ahead of the file), on a database without the change log, or when the memory for
// it was refused (until the key changes). A database error while reading rows is answered.
DbResult<std::optional<CorpusLease>> lease_search_corpus(Connection& connection);

// Builds the corpus of `connection` from its database file on threads of their own, and again
// the same way after every change of the vault key, so that searches find it ready. `after` runs
// on the building thread once the first build is in place (or has failed).
void warm_search_corpus(Connection& connection, std::function<void()> after = {});

// The same, held until release_held_search_warmup is first called: the program releases it
// once its first list page has been answered, since reading every row meanwhile slows the
// windows' own start. A later hold replaces one not yet released; a release without a hold, or
// after the connection has closed, does nothing.
void hold_search_warmup(Connection& connection, std::function<void()> after = {});
void release_held_search_warmup();

// Whether a build of the corpus of `connection` is running now.
bool search_corpus_building(Connection& connection);
// Waits until no build of the corpus of `connection` is running.
void wait_for_search_corpus(Connection& connection);
// Waits until no build of any corpus is running; holds no lock meanwhile (a search calls it
// before it takes the connection, so that other commands need not wait for a build).
void wait_for_search_builds();

// After each write of the vault key (store/vault_key.cpp): drops every corpus, zeroed, and
// starts building the warmed ones again.
void search_corpora_key_changed() noexcept;

// Exit and crash paths: zeroes every locked corpus at once, leaves every corpus stale and waits
// for the builders to stop. Never waits for a search.
void drop_search_corpora() noexcept;

// Test hook: every build and catch-up calls it each time it looks whether the key it opens
// sealed text with is still held (every few hundred rows), just before it looks.
void set_corpus_key_check_hook(void (*hook)());

// What the corpus of `connection` holds now, for the benchmarks; nothing without one.
struct CorpusFigures {
    std::size_t rows = 0;
    SearchCorpus::Memory memory;
    std::size_t builds = 0;     // whole builds of this connection's corpus so far
    std::size_t rows_read = 0;  // rows read again one at a time after writes, so far
};
std::optional<CorpusFigures> search_corpus_figures(Connection& connection);

}  // namespace tekamo
