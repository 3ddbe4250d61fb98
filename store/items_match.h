#pragma once
// Matching items against a search text as the item list does: the lower-cased title, content,
// compact meta JSON, tags or note contain the search text as written.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/unicode.h"
#include "crypto/sealed_field.h"
#include "store/items.h"
#include "store/locked_buffer.h"
#include "store/search_corpus.h"
#include "store/sqlite.h"

namespace tekamo {

// `search_text` is already lower-cased.
bool item_matches_query(const Item& item, std::string_view search_text);

// Whether a stored meta text is exactly what parsing and compact writing would give back, so
// the search can match it as stored. `current_api_shape`: an object with "schema" 2 and an
// array under "groups".
struct CompactJsonCheck {
    bool canonical = false;
    bool current_api_shape = false;
};
CompactJsonCheck check_compact_json(std::string_view text);

// Opens the five sealed fields of a row (selected with kItemColumns first) and matches them as
// item_matches_query matches the item that row_to_item builds, without building it: plain
// fields are matched as stored and compact meta JSON is not parsed.
class RowMatcher {
  public:
    explicit RowMatcher(std::string search) : finder_(std::move(search)) {}

    DbResult<bool> matches(const Statement& row);

  private:
    DbResult<bool> full_item_matches(const Statement& row);

    LowercaseFinder finder_;
    std::array<std::string_view, 5> fields_;
    std::array<std::string, 5> storage_;
    std::string dumped_;
};

// The columns a corpus row is selected with: kItemColumns, the list time, and whether the
// full-text index never holds the row (secret or sensitive, as SQL compares the stored values).
std::string corpus_row_columns();

// Reads rows selected with corpus_row_columns() for the search corpus: the five texts that
// item_matches_query would see of the item row_to_item builds, opening sealed fields with `key`
// (none: they stay shut, as without a key) into locked memory of the reader's own. A row that
// row_to_item cannot read comes back `broken` with its error.
class CorpusRowReader {
  public:
    explicit CorpusRowReader(const std::optional<VaultKey>& key);

    // Valid until the next read; nothing when memory for an opened text was refused.
    const CorpusRowInput* read(const Statement& row);

  private:
    std::optional<std::string_view> open_sealed(std::size_t field, std::int64_t id,
                                                std::string_view column, std::string_view stored);
    std::string_view keep_rewritten(std::string text);

    std::optional<FieldOpener> opener_;
    std::array<MappedBuffer, 5> opened_;
    MappedBuffer rewritten_;
    CorpusRowInput input_;
    bool refused_ = false;
};

}  // namespace tekamo
