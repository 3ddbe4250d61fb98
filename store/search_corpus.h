#pragma once
// The search corpus: the lower-cased searchable texts of every live item (title, content,
// compact meta, tags and note, as a search matches them) and where each item stands in the list
// order, held in memory so that a search reads no row. Rows are put and removed one at a time, as
// the writes come; their text lies in a few shards of contiguous memory per group (the rows the
// full-text index holds, and the others), which a search scans in parallel.
//
// A corpus made `secret` may hold opened sealed text: its text memory is locked (never swapped),
// left out of core dumps and zeroed when given back; a removed row's text is zeroed at once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/locked_buffer.h"
#include "store/sqlite.h"

namespace tekamo {

// One live item as the corpus takes it; the texts are as read, not yet lower-cased.
struct CorpusRowInput {
    std::int64_t id = 0;
    bool pinned = false;
    std::string_view time;  // the list time
    std::string_view type;
    bool unindexed = false;                  // secret or sensitive: never in the full-text index
    std::array<std::string_view, 5> fields;  // title, content, compact meta, tags, note
    // A row that cannot be read: any search that has to test it fails with this error.
    std::optional<DbError> broken;
};

// Where an item stands in the list order (pinned as 0 or 1).
struct CorpusKey {
    int pinned = 0;
    std::string time;
    std::int64_t id = 0;
};

struct CorpusCursor {
    int pinned = 0;
    std::string_view time;
    std::int64_t id = 0;
};

struct CorpusSearch {
    std::string_view needle{};  // lower-cased
    std::optional<std::string_view> type{};
    bool unindexed_only = false;  // only the rows the full-text index never holds
    std::optional<CorpusCursor> after{};
    std::size_t keep = 51;  // how many of the first results after the cursor to answer
};

struct CorpusMatches {
    std::int64_t total = 0;        // every result, the cursor aside
    std::vector<CorpusKey> first;  // the first `keep` results after the cursor, in list order
};

class SearchCorpus {
  public:
    // `shards_per_group`: how many pieces a search of one group can scan at once.
    SearchCorpus(bool secret, std::size_t shards_per_group);
    SearchCorpus(SearchCorpus&&) noexcept;
    SearchCorpus& operator=(SearchCorpus&&) noexcept;
    SearchCorpus(const SearchCorpus&) = delete;
    SearchCorpus& operator=(const SearchCorpus&) = delete;
    ~SearchCorpus();

    // The parts (built apart, with distinct ids) as one corpus, their shards side by side.
    static SearchCorpus join(std::vector<SearchCorpus> parts);

    // Adds the row, or replaces the one with its id. False when its memory was refused; the
    // corpus may then miss the row and must be dropped.
    bool put(const CorpusRowInput& row);
    void remove(std::int64_t id);

    // Every live row of the type (all rows without one) whose text holds the needle.
    DbResult<CorpusMatches> search(const CorpusSearch& search) const;
    // The same over the given ids only, of the rows the full-text index may hold; the text is
    // tested only when `test_text` (else every such row is a result).
    DbResult<CorpusMatches> search_among(std::span<const std::int64_t> ids,
                                         const CorpusSearch& search, bool test_text) const;

    std::size_t rows() const { return rows_; }
    bool secret() const { return secret_; }
    struct Memory {
        std::size_t text = 0;  // the lower-cased texts of the live rows
        std::size_t held = 0;  // everything the corpus holds, that text among it
        std::size_t locked = 0;
    };
    Memory memory() const;

    // Drops every row and gives the memory back, zeroed.
    void clear();

    // Gives back the room kept for growth while the rows came in bulk; from now on the text
    // grows in small steps, as single rows come.
    void finish_building();

  private:
    struct Slot;
    struct Shard;
    struct Location {
        std::uint32_t shard = 0;
        std::uint32_t slot = 0;
    };

    std::optional<Location> locate(std::int64_t id) const;
    void set_location(std::int64_t id, std::optional<Location> location);
    std::optional<std::uint16_t> type_code(std::string_view type) const;
    std::optional<std::uint16_t> add_type(std::string_view type);
    std::size_t least_filled_shard(bool unindexed) const;
    bool append(Shard& shard, std::size_t shard_index, const CorpusRowInput& row,
                std::uint16_t type);
    void compact(Shard& shard, std::size_t shard_index);
    // Every live row of the shards [first_shard, end_shard) (only the ids set in `among`, when
    // given) whose text holds the needle.
    DbResult<CorpusMatches> scan(const CorpusSearch& search, std::size_t first_shard,
                                 std::size_t end_shard, const std::vector<bool>* among) const;
    // The broken row of least id that such a scan would test.
    const DbError* first_broken(const CorpusSearch& search, std::size_t first_shard,
                                std::size_t end_shard, const std::vector<bool>* among) const;

    bool secret_ = false;
    std::size_t shards_per_group_ = 1;
    std::vector<Shard> shards_;  // the indexed group, then the unindexed one
    std::vector<std::string> types_;
    std::unordered_map<std::string, std::uint16_t> type_codes_;
    std::vector<std::uint32_t> dense_locations_;  // by id, for small ids
    std::unordered_map<std::int64_t, std::uint32_t> sparse_locations_;
    std::unordered_map<std::int64_t, DbError> broken_;
    std::size_t rows_ = 0;
    bool built_ = false;
};

// The position of `needle` in `text` at or after `from`; npos when it is not there.
std::size_t find_in_text(std::string_view text, std::size_t from, std::string_view needle);

}  // namespace tekamo
