/*
 * Decides whether an item contains a search text, either by matching a stored row on the spot or
 * by preparing its five texts for the search corpus. Both row readers take the text columns as
 * views, open the sealed fields and bring the meta to compact JSON; a strict reader recognizes
 * meta that is compact already, which spares a parse. Rows with unexpected column types, and api
 * rows whose meta lacks the current shape, go through row_to_item or upgrade_api_meta instead, so
 * that the answers agree with item_matches_query. Opened and rewritten texts live in buffers
 * reused from row to row, so views into them end with the next row.
 */
#include "store/items_match.h"

#include <sqlite3.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include "crypto/sealed_field.h"
#include "store/vault_key.h"

namespace tekamo {

namespace {

using nlohmann::json;

// Accepts exactly the texts that the JSON writer produces in compact form: no white space,
// object keys in ascending byte order without escapes, integers of up to 18 digits, and only the
// escapes the writer uses. Anything else is not canonical (and gets parsed instead).
class CompactJsonReader {
  public:
    explicit CompactJsonReader(std::string_view text) : text_(text) {}

    // The whole text has to be one value: a single trailing space leaves pos_ short of the end and
    // the text is not canonical. The two shape flags may have been set before a later failure, so
    // they count only together with a canonical result.
    CompactJsonCheck run() {
        CompactJsonCheck result;
        result.canonical = value(0) && pos_ == text_.size();
        result.current_api_shape = result.canonical && top_schema_is_two_ && top_groups_is_array_;
        return result;
    }

  private:
    // Bounds the recursion through value, object and array. The outermost value has depth 0, so
    // one at depth 64 is still read; anything deeper is reported as not canonical and left to the
    // parser.
    static constexpr int kMaxDepth = 64;

    bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

    // Reads one value from its first byte and leaves pos_ just behind it. After a failure pos_
    // means nothing, since each caller gives up at once. Bytes that start no value, white space
    // included, end in number(), which fails for want of digits.
    bool value(int depth) {
        if (depth > kMaxDepth || pos_ >= text_.size()) {
            return false;
        }
        switch (text_[pos_]) {
            case '{':
                return object(depth);
            case '[':
                return array(depth);
            case '"':
                return string(nullptr);
            case 't':
                return word("true");
            case 'f':
                return word("false");
            case 'n':
                return word("null");
            default:
                return number();
        }
    }

    bool word(std::string_view expected) {
        // substr stops at the end of the text, so a cut-off "tru" simply compares unequal.
        if (text_.substr(pos_, expected.size()) != expected) {
            return false;
        }
        pos_ += expected.size();
        return true;
    }

    bool number() {
        const std::size_t start = pos_;
        if (at('-')) {
            ++pos_;
        }
        const std::size_t digits_start = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            ++pos_;
        }
        const std::size_t digits = pos_ - digits_start;
        // Any 18 digits fit a signed 64-bit integer, so the number is written back digit for
        // digit. A leading zero would be lost in writing: 0 passes, 07 does not.
        if (digits == 0 || digits > 18 || (digits > 1 && text_[digits_start] == '0')) {
            return false;
        }
        // "-0" is written back as "0"; fractions and exponents are written in another form.
        if (text_.substr(start, pos_ - start) == "-0") {
            return false;
        }
        return !at('.') && !at('e') && !at('E');
    }

    // `raw` receives the bytes between the quotes; keys must have no escapes.
    bool string(std::string_view* raw) {
        ++pos_;  // the opening quote
        const std::size_t start = pos_;
        while (pos_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                if (raw != nullptr) {
                    *raw = text_.substr(start, pos_ - start);
                }
                ++pos_;
                return true;
            }
            // The byte was made unsigned above, so that UTF-8 bytes from 0x80 on are not taken for
            // controls; they are passed over as they stand.
            if (c < 0x20) {
                return false;
            }
            if (c == '\\') {
                // Keys are compared by their raw bytes, and an escape would falsify that order, so
                // a key holding one is given up. In a value, escape() moves pos_ past the sequence
                // itself.
                if (raw != nullptr || !escape()) {
                    return false;
                }
                continue;
            }
            ++pos_;
        }
        return false;
    }

    // The writer escapes quote, backslash, \b \f \n \r \t, and other controls as \u00xx.
    bool escape() {
        if (pos_ + 1 >= text_.size()) {
            return false;
        }
        const char kind = text_[pos_ + 1];
        if (std::string_view("\"\\bfnrt").find(kind) != std::string_view::npos) {
            pos_ += 2;
            return true;
        }
        // The check above puts pos_ + 2 at the end of the text at most, so substr cannot throw.
        // The length test then covers the two hex digits read below.
        if (kind != 'u' || text_.substr(pos_ + 2, 2) != "00" || pos_ + 6 > text_.size()) {
            return false;
        }
        const char high = text_[pos_ + 4];
        const char low = text_[pos_ + 5];
        const bool low_hex = (low >= '0' && low <= '9') || (low >= 'a' && low <= 'f');
        if ((high != '0' && high != '1') || !low_hex) {
            return false;
        }
        const int code = (high - '0') * 16 + (low <= '9' ? low - '0' : low - 'a' + 10);
        if (code == 0x08 || code == 0x09 || code == 0x0A || code == 0x0C || code == 0x0D) {
            return false;  // written with their short escapes
        }
        pos_ += 6;
        return true;
    }

    bool object(int depth) {
        ++pos_;
        if (at('}')) {
            ++pos_;
            return true;
        }
        std::optional<std::string_view> previous;
        for (;;) {
            std::string_view key;
            // Strictly ascending, so a repeated key fails too: parsing would keep a single entry
            // for it, and the text written back would differ from the stored one.
            if (!at('"') || !string(&key) || (previous && !(*previous < key)) || !at(':')) {
                return false;
            }
            previous = key;
            ++pos_;
            const std::size_t value_start = pos_;
            if (!value(depth + 1)) {
                return false;
            }
            // Just the outermost object's own keys decide the shape. The value is compared as
            // written, so 2 counts while 20 or "2" in quotes does not. It has been read completely
            // by now, so a first '[' is enough to prove an array.
            if (depth == 0) {
                const std::string_view written = text_.substr(value_start, pos_ - value_start);
                if (key == "schema") {
                    top_schema_is_two_ = written == "2";
                } else if (key == "groups") {
                    top_groups_is_array_ = written.starts_with('[');
                }
            }
            if (at('}')) {
                ++pos_;
                return true;
            }
            if (!at(',')) {
                return false;
            }
            ++pos_;
        }
    }

    bool array(int depth) {
        ++pos_;
        if (at(']')) {
            ++pos_;
            return true;
        }
        for (;;) {
            // A value must follow each comma, so "[1,]" fails here on the closing bracket.
            if (!value(depth + 1)) {
                return false;
            }
            if (at(']')) {
                ++pos_;
                return true;
            }
            if (!at(',')) {
                return false;
            }
            ++pos_;
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    bool top_schema_is_two_ = false;
    bool top_groups_is_array_ = false;
};

// The meta as item_matches_query reads it: the stored text when it is compact JSON already,
// else the parsed value written compactly (handed to `keep`, which answers where it now lies);
// "{}" when it did not open. Also whether it has the current API record's shape.
struct SearchedMeta {
    std::string_view text = "{}";
    bool current_api_shape = false;
};

// The answered view points into `meta` itself, into whatever `keep` stored, or to a literal, so
// the first two must outlive its use.
template <typename Keep>
SearchedMeta meta_as_searched(std::string_view meta, bool opened, Keep keep) {
    if (!opened) {
        return {};
    }
    if (const CompactJsonCheck check = check_compact_json(meta); check.canonical) {
        return {meta, check.current_api_shape};
    }
    // With exceptions turned off, bad JSON comes back as a discarded value; it is then searched as
    // an empty object instead of failing the row.
    json parsed = json::parse(meta, nullptr, false);
    if (parsed.is_discarded()) {
        parsed = json::object();
    }
    const bool current_api_shape = is_current_api_meta(parsed);
    // By default dump throws on invalid UTF-8; `replace` writes a replacement character instead.
    return {keep(parsed.dump(-1, ' ', false, json::error_handler_t::replace)), current_api_shape};
}

}  // namespace

CompactJsonCheck check_compact_json(std::string_view text) {
    return CompactJsonReader(text).run();
}

// Each field is searched on its own, so a search text cannot match across the border between two
// fields. The meta is searched as JSON text, which makes its key names searchable too.
bool item_matches_query(const Item& item, std::string_view search_text) {
    LowercaseFinder finder{std::string(search_text)};
    return finder.found_in(item.title) || finder.found_in(item.content) ||
           finder.found_in(item.meta.dump(-1, ' ', false, json::error_handler_t::replace)) ||
           finder.found_in(item.tags) || finder.found_in(item.note);
}

// The row must be selected with kItemColumns first, since columns are taken by number. The cases
// that this quick way cannot reproduce are handed to full_item_matches.
DbResult<bool> RowMatcher::matches(const Statement& row) {
    // Each text column is read (and checked as UTF-8) once.
    static constexpr std::array<int, 8> kTextColumns = {1, 2, 3, 4, 5, 10, 11, 12};
    std::array<std::string_view, 13> text{};
    // Column 9 may be NULL; any other value in it has to be readable text, though it is not
    // searched.
    bool readable = row.column_type(9) == SQLITE_NULL || row.column_text(9).has_value();
    for (const int column : kTextColumns) {
        const auto value = row.column_text(column);
        readable = readable && value.has_value();
        text[static_cast<std::size_t>(column)] = value.value_or("");
    }
    for (const int column : {0, 6, 7, 8}) {
        // SQLite lets a column hold a value of another type than declared, so the storage class is
        // checked before the integers are used.
        readable = readable && row.column_type(column) == SQLITE_INTEGER;
    }
    if (!readable) {
        return full_item_matches(row);  // answers the row's error
    }
    const std::int64_t id = row.column_int64(0);
    static constexpr std::array<std::pair<int, std::string_view>, 5> kFields = {
        {{2, "title"}, {3, "content"}, {4, "meta"}, {5, "tags"}, {12, "note"}}};
    bool all_opened = true;
    bool meta_opened = true;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        const std::string_view stored = text[static_cast<std::size_t>(kFields[i].first)];
        if (!has_seal_prefix(stored)) {
            fields_[i] = stored;  // plain, used as stored
            continue;
        }
        auto value = unseal_item_field(id, kFields[i].second, stored);
        all_opened = all_opened && value.has_value();
        // Index 2 is the meta in kFields. It is tracked apart because a meta that stayed shut is
        // searched as "{}", whereas the other fields become empty texts.
        meta_opened = meta_opened && (i != 2 || value.has_value());
        // The opened text has to be stored before the view is taken, as fields_ owns nothing.
        storage_[i] = value ? std::move(*value) : std::string();
        fields_[i] = storage_[i];
    }
    const bool api = text[1] == "api";
    // A hit in one of these four texts spares the work on the meta. An api row has to wait:
    // whether its record is rebuilt on reading is known only once the meta has been examined.
    if (!api && (finder_.found_in(fields_[0]) || finder_.found_in(fields_[1]) ||
                 finder_.found_in(fields_[3]) || finder_.found_in(fields_[4]))) {
        return true;
    }
    const auto [meta_text, current_api_shape] =
        meta_as_searched(fields_[2], meta_opened, [&](std::string written) -> std::string_view {
            dumped_ = std::move(written);
            return dumped_;
        });
    if (!api) {
        return finder_.found_in(meta_text);
    }
    // If some field stayed shut, an api row is not rebuilt but matched with what did open.
    if (all_opened && !current_api_shape) {
        return full_item_matches(row);  // the record is rebuilt on reading
    }
    return finder_.found_in(fields_[0]) || finder_.found_in(fields_[1]) ||
           finder_.found_in(meta_text) || finder_.found_in(fields_[3]) ||
           finder_.found_in(fields_[4]);
}

// The slow way: builds the whole item and matches that. An error of row_to_item is passed on, so
// an unreadable row is not mistaken for one without a match.
DbResult<bool> RowMatcher::full_item_matches(const Statement& row) {
    auto item = row_to_item(row);
    if (!item) {
        return std::unexpected(std::move(item.error()));
    }
    return item_matches_query(*item, finder_.needle());
}

// CorpusRowReader::read takes the list time from column 14 and the flag from column 15, directly
// after the columns of kItemColumns. If that list grows or shrinks, both numbers have to move with
// it.
std::string corpus_row_columns() {
    return std::string(kItemColumns) +
           ", COALESCE(last_used_at, created_at), "
           "(secret != 0 OR type IN ('api','wallet','card','account'))";
}

// Each sealed field has a buffer of its own and the rewritten meta another, because the views of
// one row are all in use at the same time. Without a key there is no opener, and sealed fields
// stay shut.
CorpusRowReader::CorpusRowReader(const std::optional<VaultKey>& key)
    : opened_{MappedBuffer(key.has_value()), MappedBuffer(key.has_value()),
              MappedBuffer(key.has_value()), MappedBuffer(key.has_value()),
              MappedBuffer(key.has_value())},
      rewritten_(key.has_value()) {
    if (key) {
        opener_.emplace(*key);
    }
}

// No value means that the field stays shut. Refused memory also sets refused_, which lets read()
// tell a field that cannot be opened from one it had no room for.
std::optional<std::string_view> CorpusRowReader::open_sealed(std::size_t field, std::int64_t id,
                                                             std::string_view column,
                                                             std::string_view stored) {
    if (!opener_) {
        return std::nullopt;
    }
    if (!opened_[field].reserve(stored.size())) {
        refused_ = true;
        return std::nullopt;
    }
    // The row id and the column name go in as associated data, so both must be those the field was
    // sealed with. The output has room for as many bytes as the sealed text has; `*opened` is the
    // length actually used.
    auto opened = opener_->open(item_field_aad(id, column), stored,
                                std::span(opened_[field].data(), stored.size()));
    if (!opened) {
        return std::nullopt;
    }
    return std::string_view(opened_[field].data(), *opened);
}

// Takes the string by value so that its bytes can be wiped after copying, on refusal as well. If
// the buffer cannot grow, "{}" is answered and refused_ makes read() drop the row.
std::string_view CorpusRowReader::keep_rewritten(std::string text) {
    std::string_view kept = "{}";
    if (rewritten_.reserve(text.size())) {
        std::memcpy(rewritten_.data(), text.data(), text.size());
        kept = std::string_view(rewritten_.data(), text.size());
    } else {
        refused_ = true;
    }
    OPENSSL_cleanse(text.data(), text.size());
    return kept;
}

// The result points to input_, whose views reach into the row and the buffers, so it also ends
// when the statement moves on.
const CorpusRowInput* CorpusRowReader::read(const Statement& row) {
    input_ = CorpusRowInput{};
    refused_ = false;
    static constexpr std::array<int, 8> kTextColumns = {1, 2, 3, 4, 5, 10, 11, 12};
    std::array<std::string_view, 13> text{};
    bool readable = row.column_type(9) == SQLITE_NULL || row.column_text(9).has_value();
    for (const int column : kTextColumns) {
        const auto value = row.column_text(column);
        readable = readable && value.has_value();
        text[static_cast<std::size_t>(column)] = value.value_or("");
    }
    for (const int column : {0, 6, 7, 8}) {
        readable = readable && row.column_type(column) == SQLITE_INTEGER;
    }
    // Set before the readability check, so that a broken row still carries its id, type and place
    // in the list.
    input_.id = row.column_int64(0);
    input_.pinned = row.column_int64(6) != 0;
    input_.time = row.column_text(14).value_or("");
    input_.type = text[1];
    input_.unindexed = row.column_int64(15) != 0;
    if (!readable) {
        auto item = row_to_item(row);
        // The error of row_to_item is preferred. Should it accept the row after all, a mismatch
        // error is put in, so the row is marked broken either way.
        input_.broken = item ? DbError{SQLITE_MISMATCH, "unreadable row"} : item.error();
        return &input_;
    }
    static constexpr std::array<std::pair<int, std::string_view>, 5> kFields = {
        {{2, "title"}, {3, "content"}, {4, "meta"}, {5, "tags"}, {12, "note"}}};
    std::array<std::string_view, 5> fields{};
    bool all_opened = true;
    bool meta_opened = true;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        const std::string_view stored = text[static_cast<std::size_t>(kFields[i].first)];
        if (!has_seal_prefix(stored)) {
            fields[i] = stored;
            continue;
        }
        const auto opened = open_sealed(i, input_.id, kFields[i].second, stored);
        all_opened = all_opened && opened.has_value();
        meta_opened = meta_opened && (i != 2 || opened.has_value());
        fields[i] = opened.value_or("");
    }
    auto [meta_text, current_api_shape] =
        meta_as_searched(fields[2], meta_opened,
                         [&](std::string written) { return keep_rewritten(std::move(written)); });
    // The same condition under which RowMatcher::matches turns to the full item; here the meta
    // alone is rebuilt, and the other four texts stay as they were opened.
    if (text[1] == "api" && all_opened && !current_api_shape) {
        // row_to_item rebuilds such a record from the content.
        Item item;
        item.type = "api";
        item.content = std::string(fields[1]);
        json parsed = json::parse(fields[2], nullptr, false);
        item.meta = parsed.is_discarded() ? json::object() : std::move(parsed);
        upgrade_api_meta(item);
        // This may overwrite a text kept in the same buffer by meta_as_searched. Nothing is lost,
        // since the upgrade started from fields[2] and meta_text is replaced here.
        meta_text = keep_rewritten(item.meta.dump(-1, ' ', false, json::error_handler_t::replace));
        OPENSSL_cleanse(item.content.data(), item.content.size());
    }
    input_.fields = {fields[0], fields[1], meta_text, fields[3], fields[4]};
    // Checked last, so one refusal in any field withholds the whole row instead of passing it on
    // with a text missing.
    return refused_ ? nullptr : &input_;
}

}  // namespace tekamo
