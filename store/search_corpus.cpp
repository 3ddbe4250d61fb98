/*
 * Holds a lower-cased copy of row texts in memory and answers substring searches over it, giving a
 * total count and the first matches in list order. A row put in is lowered field by field onto the
 * end of the emptiest shard of its group, and its shard and slot are noted under its id; the first
 * half of the shards holds indexed rows, the second half unindexed ones. A scan cuts the shards
 * into pieces, lets threads find the needle in them, and merges what each thread kept. Removing a
 * row wipes its text at once but leaves the gap until a compaction slides the shard together,
 * which renumbers slots. The needle is compared as given, so it must arrive lower-cased by the
 * same rules as the text.
 */
#include "store/search_corpus.h"

#include <openssl/crypto.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <thread>

#include "common/unicode.h"

namespace tekamo {

namespace {

// Ends every field: a byte that UTF-8 never holds, so no match runs from one field into the next
// (a search text is valid UTF-8).
constexpr char kFieldEnd = '\xFF';
// A row's text carries exactly this many field ends, so a row without any text still takes five
// bytes.
constexpr std::size_t kFieldCount = 5;
// Cannot clash with a packed location: the highest shard number is 253, so the top byte of a
// location is below 0xFF.
constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kSlotBits = 24;
// The largest 24-bit number, 16777215. It serves both as the limit on slots in a shard and as the
// mask that takes the slot out of a packed location.
constexpr std::uint32_t kMaxSlots = (std::uint32_t{1} << kSlotBits) - 1;
// Two groups of 127 make 254 shards, whose numbers fit the eight bits left above the slot.
constexpr std::size_t kMaxShardsPerGroup = 127;
// Slots keep their offsets and lengths in 32 bits, so a shard's text may not grow past what those
// can express.
constexpr std::size_t kMaxShardText = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kMaxTypes = std::numeric_limits<std::uint16_t>::max();
// Ids below this, or below four times the rows held, are found through a table by id.
constexpr std::int64_t kDenseIdFloor = std::int64_t{1} << 16;
// A scan hands its text to the threads in pieces of about this size.
constexpr std::size_t kScanPieceBytes = std::size_t{1} << 20;
// A scan takes one more thread for each this many bytes.
constexpr std::size_t kScanBytesPerThread = std::size_t{8} << 20;
// Ids to test beyond this share (1/n) of the indexed rows are tested by one scan of those rows.
constexpr std::size_t kAmongShareForScan = 8;
// A shard is compacted once this share (1/n) of its text belongs to removed rows.
constexpr std::size_t kDeadShareDivisor = 4;
// Removals that leave less dead text than this do not trigger a compaction, so small shards are
// not rewritten over and over.
constexpr std::size_t kCompactFloorBytes = std::size_t{64} << 10;
// Once built, a shard's text grows by this share (1/n) when full, and keeps that much room.
constexpr std::size_t kSteadyGrowthDivisor = 16;

// Bit flags: a readable row is 1, a broken one 3 because it is live as well, and 0 marks a removed
// row whose slot waits for compaction.
enum SlotState : std::uint8_t { kLive = 1, kBroken = 2 };

// Lower-casing makes a text at most half as long again, plus a little (see lowercase_full_to).
std::size_t lowered_bound(std::string_view text) {
    // A field of 10 bytes gets room for 10 + 5 + 4 = 19.
    return text.size() + text.size() / 2 + 4;
}

// A result as a scan offers it; the time points into the corpus.
struct Candidate {
    // The view in `time` goes stale when a shard's times are appended to or compacted, so
    // candidates must not outlive the search that made them.
    int pinned = 0;
    std::string_view time;
    std::int64_t id = 0;
};

// The list order: pinned first, then the later list time, then the larger id.
bool comes_before(const Candidate& a, const Candidate& b) {
    // Ids are unique, so two different rows never tie and pages cut from this order neither
    // overlap nor skip.
    if (a.pinned != b.pinned) {
        return a.pinned > b.pinned;
    }
    if (a.time != b.time) {
        return a.time > b.time;
    }
    return a.id > b.id;
}

// The mirror image of comes_before, and strict: with a cursor of unpinned, time T, id 7, the row
// with id 6 at T passes, while id 7 itself, id 8 at T and any pinned row do not.
bool after_cursor(const Candidate& c, const std::optional<CorpusCursor>& cursor) {
    if (!cursor) {
        return true;
    }
    if (c.pinned != cursor->pinned) {
        return c.pinned < cursor->pinned;
    }
    if (c.time != cursor->time) {
        return c.time < cursor->time;
    }
    return c.id < cursor->id;
}

// Counts every result and keeps the first `keep` after the cursor (a heap whose top comes last).
// Its room is taken up front, so offering never allocates.
class TopCandidates {
  public:
    TopCandidates(const std::optional<CorpusCursor>& after, std::size_t keep)
        : after_(after), keep_(keep) {
        heap_.reserve(keep);
    }

    void offer(const Candidate& candidate) {
        // Counted before the cursor is looked at, so the total is the same on every page; with
        // `keep` at 0 this is a pure count.
        ++total_;
        if (keep_ == 0 || !after_cursor(candidate, after_)) {
            return;
        }
        // With comes_before as the heap's "less", the front is the kept row that comes last. A
        // full heap therefore needs one comparison to turn a candidate down, and otherwise swaps
        // out that front row.
        if (heap_.size() == keep_) {
            if (!comes_before(candidate, heap_.front())) {
                return;
            }
            std::ranges::pop_heap(heap_, comes_before);
            heap_.pop_back();
        }
        heap_.push_back(candidate);
        std::ranges::push_heap(heap_, comes_before);
    }

    std::int64_t total() const { return total_; }
    const std::vector<Candidate>& kept() const { return heap_; }

  private:
    // A reference to the caller's cursor, which has to outlive this object.
    const std::optional<CorpusCursor>& after_;
    std::size_t keep_;
    std::vector<Candidate> heap_;
    std::int64_t total_ = 0;
};

// Each part kept its own first `keep` rows, so the overall first `keep` are surely among them and
// a sort of the union is enough. The times are copied into strings here, which frees the result
// from the corpus.
CorpusMatches merge_candidates(const std::vector<TopCandidates>& parts, std::size_t keep) {
    CorpusMatches matches;
    std::vector<Candidate> all;
    for (const TopCandidates& part : parts) {
        matches.total += part.total();
        all.insert(all.end(), part.kept().begin(), part.kept().end());
    }
    std::ranges::sort(all, comes_before);
    if (all.size() > keep) {
        all.resize(keep);
    }
    matches.first.reserve(all.size());
    for (const Candidate& c : all) {
        matches.first.push_back({c.pinned, std::string(c.time), c.id});
    }
    return matches;
}

// Shard 2, slot 5 becomes 2 * 16777216 + 5 = 33554437; locate takes it apart again.
std::uint32_t pack_location(std::size_t shard, std::size_t slot) {
    return static_cast<std::uint32_t>((shard << kSlotBits) | slot);
}

#if defined(__x86_64__)
// Candidates are the positions where the first two bytes and the last byte of the needle fit, a
// block of positions at a time; only those are compared whole. Each answers the first position
// it did not cover, and sets `found` when it found the needle.
bool rest_matches(const char* at, std::string_view needle) {
    // The block test has already matched bytes 0, 1 and n - 1, which leaves the n - 3 bytes from
    // index 2; up to three bytes there is nothing left to compare.
    return needle.size() <= 3 || std::memcmp(at + 2, needle.data() + 2, needle.size() - 3) == 0;
}

// Needs a needle of at least two bytes. A block is read only when all 16 starts are at or before
// `last_start`, so the load for the last needle byte ends at the end of the text at the latest.
std::size_t find_in_blocks_sse2(const char* data, std::size_t from, std::size_t last_start,
                                std::string_view needle, std::size_t& found) {
    const std::size_t n = needle.size();
    const __m128i first = _mm_set1_epi8(needle[0]);
    const __m128i second = _mm_set1_epi8(needle[1]);
    const __m128i last = _mm_set1_epi8(needle[n - 1]);
    std::size_t i = from;
    for (; i + 16 <= last_start + 1; i += 16) {
        const auto* at_head = reinterpret_cast<const __m128i*>(data + i);
        const auto* at_second = reinterpret_cast<const __m128i*>(data + i + 1);
        const auto* at_last = reinterpret_cast<const __m128i*>(data + i + n - 1);
        const __m128i fit =
            _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(at_head), first),
                                        _mm_cmpeq_epi8(_mm_loadu_si128(at_second), second)),
                          _mm_cmpeq_epi8(_mm_loadu_si128(at_last), last));
        // The lowest set bit is the leftmost position and `mask & (mask - 1)` clears it, so
        // candidates are tried from left to right and the first full match is the earliest.
        for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(fit)); mask != 0;
             mask &= mask - 1) {
            const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
            if (rest_matches(data + at, needle)) {
                found = at;
                return i;
            }
        }
    }
    return i;
}

// The same walk with 32 starts a block. The attribute lets this one function use AVX2
// instructions, so it may be called only after has_avx2 said yes.
__attribute__((target("avx2"))) std::size_t find_in_blocks_avx2(const char* data, std::size_t from,
                                                                std::size_t last_start,
                                                                std::string_view needle,
                                                                std::size_t& found) {
    const std::size_t n = needle.size();
    const __m256i first = _mm256_set1_epi8(needle[0]);
    const __m256i second = _mm256_set1_epi8(needle[1]);
    const __m256i last = _mm256_set1_epi8(needle[n - 1]);
    std::size_t i = from;
    for (; i + 32 <= last_start + 1; i += 32) {
        const auto* at_head = reinterpret_cast<const __m256i*>(data + i);
        const auto* at_second = reinterpret_cast<const __m256i*>(data + i + 1);
        const auto* at_last = reinterpret_cast<const __m256i*>(data + i + n - 1);
        const __m256i fit = _mm256_and_si256(
            _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(at_head), first),
                             _mm256_cmpeq_epi8(_mm256_loadu_si256(at_second), second)),
            _mm256_cmpeq_epi8(_mm256_loadu_si256(at_last), last));
        for (auto mask = static_cast<unsigned>(_mm256_movemask_epi8(fit)); mask != 0;
             mask &= mask - 1) {
            const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
            if (rest_matches(data + at, needle)) {
                found = at;
                return i;
            }
        }
    }
    return i;
}

// The processor is asked once; later calls read the stored answer.
bool has_avx2() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}
#endif

}  // namespace

// Answers as std::string_view::find does, npos included, with an empty needle found at `from`. The
// first test also keeps the later subtraction of the needle's length from wrapping below zero.
std::size_t find_in_text(std::string_view text, std::size_t from, std::string_view needle) {
    const std::size_t n = needle.size();
    if (from > text.size() || text.size() - from < n) {
        return std::string_view::npos;
    }
    if (n == 0) {
        return from;
    }
    const char* data = text.data();
    // A single byte goes to memchr, because the block searches read a second needle byte.
    if (n == 1) {
        const void* hit = std::memchr(data + from, needle.front(), text.size() - from);
        return hit == nullptr ? std::string_view::npos
                              : static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    }
    const std::size_t last_start = text.size() - n;
    std::size_t i = from;
#if defined(__x86_64__)
    // The stages hand on the first start they did not cover. With 50 possible starts, AVX2 takes
    // 32, SSE2 the next 16 and the byte loop the last 2.
    std::size_t found = std::string_view::npos;
    if (has_avx2()) {
        i = find_in_blocks_avx2(data, i, last_start, needle, found);
    }
    if (found == std::string_view::npos) {
        i = find_in_blocks_sse2(data, i, last_start, needle, found);
    }
    if (found != std::string_view::npos) {
        return found;
    }
#endif
    for (; i <= last_start; ++i) {
        if (data[i] == needle[0] && data[i + 1] == needle[1] && data[i + n - 1] == needle[n - 1] &&
            (n <= 3 || std::memcmp(data + i + 2, needle.data() + 2, n - 3) == 0)) {
            return i;
        }
    }
    return std::string_view::npos;
}

// One row's place in its shard. Places are offsets and not pointers, so they stay right when the
// text buffer is replaced by a larger one.
struct SearchCorpus::Slot {
    std::int64_t id = 0;
    std::uint32_t text_offset = 0;
    std::uint32_t text_length = 0;  // the fields with their ends
    std::uint32_t time_offset = 0;
    std::uint32_t time_length = 0;
    // An index into `types_`, meaningful only within the corpus that gave it out.
    std::uint16_t type = 0;
    std::uint8_t pinned = 0;
    std::uint8_t state = 0;
};

// Rows lie end to end in `text` in slot order, so text offsets rise strictly from slot to slot.
// The binary searches of a scan rest on that, and append and compact both keep it.
struct SearchCorpus::Shard {
    explicit Shard(bool secret) : text(secret) {}

    MappedBuffer text;
    std::size_t text_used = 0;
    // Bytes of removed rows that still lie inside `text_used`.
    std::size_t text_dead = 0;
    std::string times;  // list times are plain columns: ordinary memory
    std::size_t times_dead = 0;
    std::vector<Slot> slots;  // in the order of their text

    std::size_t live_bytes() const { return text_used - text_dead; }
    std::string_view text_of(const Slot& slot) const {
        return {text.data() + slot.text_offset, slot.text_length};
    }
    std::string_view time_of(const Slot& slot) const {
        return std::string_view(times).substr(slot.time_offset, slot.time_length);
    }
};

// Shards 0 to n - 1 take indexed rows and n to 2n - 1 unindexed ones, where n is the clamped count
// per group.
SearchCorpus::SearchCorpus(bool secret, std::size_t shards_per_group)
    : secret_(secret),
      shards_per_group_(std::clamp<std::size_t>(shards_per_group, 1, kMaxShardsPerGroup)) {
    shards_.reserve(2 * shards_per_group_);
    for (std::size_t i = 0; i < 2 * shards_per_group_; ++i) {
        shards_.emplace_back(secret_);
    }
}

// Defaulted here because moving or destroying `shards_` needs the complete Shard type.
SearchCorpus::SearchCorpus(SearchCorpus&&) noexcept = default;
SearchCorpus& SearchCorpus::operator=(SearchCorpus&&) noexcept = default;
SearchCorpus::~SearchCorpus() = default;

// Moves the parts' shards into one corpus without copying row text. What refers to a part's own
// numbering has to be redone: type codes, shard numbers and the locations by id.
SearchCorpus SearchCorpus::join(std::vector<SearchCorpus> parts) {
    if (parts.empty()) {
        return SearchCorpus(false, 1);
    }
    std::size_t per_group = 0;
    for (const SearchCorpus& part : parts) {
        per_group += part.shards_per_group_;
    }
    SearchCorpus joined(parts.front().secret_, per_group);
    per_group = joined.shards_per_group_;  // as clamped
    std::size_t next = 0;
    for (SearchCorpus& part : parts) {
        // Each part numbered its types on its own, so the same code can mean different types in
        // two parts; this table maps a part's code to the joined one.
        std::vector<std::uint16_t> codes;
        for (const std::string& type : part.types_) {
            codes.push_back(joined.add_type(type).value_or(0));
        }
        for (std::size_t k = 0; k < part.shards_per_group_ && next + k < per_group; ++k) {
            for (std::size_t group = 0; group < 2; ++group) {
                // The groups stay apart in the new layout. For two parts of 2 shards per group,
                // the second part's unindexed shard k = 1 moves from 1 * 2 + 1 = 3 to 1 * 4 + 2 +
                // 1 = 7.
                Shard& shard = joined.shards_[group * per_group + next + k];
                shard = std::move(part.shards_[group * part.shards_per_group_ + k]);
                for (Slot& slot : shard.slots) {
                    slot.type = codes[slot.type];
                }
            }
        }
        next += part.shards_per_group_;
        joined.broken_.merge(part.broken_);
        joined.rows_ += part.rows_;
        joined.built_ = part.built_;
        part.rows_ = 0;
    }
    // Done after all parts are in, so that `rows_` is complete and the limit for the table by id
    // is worked out from the final count.
    for (std::size_t s = 0; s < joined.shards_.size(); ++s) {
        const std::vector<Slot>& slots = joined.shards_[s].slots;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if ((slots[i].state & kLive) != 0) {
                joined.set_location(slots[i].id, Location{static_cast<std::uint32_t>(s),
                                                          static_cast<std::uint32_t>(i)});
            }
        }
    }
    return joined;
}

// An id within the table's size is looked up there alone; the map is asked just for negative ids
// and those past the table's end.
std::optional<SearchCorpus::Location> SearchCorpus::locate(std::int64_t id) const {
    std::uint32_t packed = kAbsent;
    if (id >= 0 && static_cast<std::uint64_t>(id) < dense_locations_.size()) {
        packed = dense_locations_[static_cast<std::size_t>(id)];
    } else if (const auto found = sparse_locations_.find(id); found != sparse_locations_.end()) {
        packed = found->second;
    }
    if (packed == kAbsent) {
        return std::nullopt;
    }
    return Location{packed >> kSlotBits, packed & kMaxSlots};
}

// Records where a row lies, or with no location forgets it.
void SearchCorpus::set_location(std::int64_t id, std::optional<Location> location) {
    const std::uint32_t packed =
        location ? pack_location(location->shard, location->slot) : kAbsent;
    // With 10 rows the limit is the floor of 65536; with 100000 rows it is 4 * 100001 = 400004.
    // The added one stands for the row being put, which put counts only after append.
    const std::int64_t dense_limit =
        std::max(kDenseIdFloor, 4 * static_cast<std::int64_t>(rows_ + 1));
    // Forgetting an id never grows the table.
    if (id >= 0 && static_cast<std::uint64_t>(id) >= dense_locations_.size() && id < dense_limit &&
        location) {
        // Grows by at least half so that rising ids do not resize it each time: a table of 1000
        // asked for id 1000 becomes 1500, capped at the limit.
        const std::size_t grown = std::min<std::size_t>(
            std::max<std::size_t>(static_cast<std::size_t>(id) + 1,
                                  dense_locations_.size() + dense_locations_.size() / 2),
            static_cast<std::size_t>(dense_limit));
        dense_locations_.resize(grown, kAbsent);
        // Ids kept aside while the table was smaller move in.
        std::erase_if(sparse_locations_, [&](const auto& entry) {
            if (entry.first < 0 || static_cast<std::uint64_t>(entry.first) >= grown) {
                return false;
            }
            // Needed because locate no longer asks the map about an id the table covers; an entry
            // left behind would be lost.
            dense_locations_[static_cast<std::size_t>(entry.first)] = entry.second;
            return true;
        });
    }
    if (id >= 0 && static_cast<std::uint64_t>(id) < dense_locations_.size()) {
        dense_locations_[static_cast<std::size_t>(id)] = packed;
    } else if (location) {
        sparse_locations_[id] = packed;
    } else {
        sparse_locations_.erase(id);
    }
}

std::optional<std::uint16_t> SearchCorpus::type_code(std::string_view type) const {
    const auto found = type_codes_.find(std::string(type));
    if (found == type_codes_.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Codes are positions in `types_` and are not given back when the last row of a type goes, so a
// code held by a slot keeps its meaning.
std::optional<std::uint16_t> SearchCorpus::add_type(std::string_view type) {
    if (auto code = type_code(type)) {
        return code;
    }
    if (types_.size() >= kMaxTypes) {
        return std::nullopt;
    }
    const auto code = static_cast<std::uint16_t>(types_.size());
    types_.emplace_back(type);
    type_codes_.emplace(std::string(type), code);
    return code;
}

// Compares live bytes, so a shard full of removed rows counts as empty enough to refill. On a tie
// the lowest number wins.
std::size_t SearchCorpus::least_filled_shard(bool unindexed) const {
    const std::size_t first = unindexed ? shards_per_group_ : 0;
    std::size_t best = first;
    for (std::size_t s = first + 1; s < first + shards_per_group_; ++s) {
        if (shards_[s].live_bytes() < shards_[best].live_bytes()) {
            best = s;
        }
    }
    return best;
}

// Slides live rows to the front in place, keeping their order. Rows of 10, 20 (removed) and 30
// bytes become 10 and 30, the last moving from offset 30 to 10. Slot numbers change, so locations
// and slot references taken before the call are stale after it.
void SearchCorpus::compact(Shard& shard, std::size_t shard_index) {
    std::size_t text_end = 0;
    std::size_t times_end = 0;
    std::size_t kept = 0;
    // Taken by value, since the write to `slots[kept]` may land on this very slot; `kept` never
    // passes the slot being read, so no unread one is overwritten.
    for (Slot slot : shard.slots) {
        if ((slot.state & kLive) == 0) {
            continue;
        }
        // Source and target can overlap when the gap is shorter than the row, hence memmove.
        std::memmove(shard.text.data() + text_end, shard.text.data() + slot.text_offset,
                     slot.text_length);
        std::memmove(shard.times.data() + times_end, shard.times.data() + slot.time_offset,
                     slot.time_length);
        slot.text_offset = static_cast<std::uint32_t>(text_end);
        slot.time_offset = static_cast<std::uint32_t>(times_end);
        text_end += slot.text_length;
        times_end += slot.time_length;
        shard.slots[kept] = slot;
        set_location(slot.id, Location{static_cast<std::uint32_t>(shard_index),
                                       static_cast<std::uint32_t>(kept)});
        ++kept;
    }
    // The tail still holds old copies of moved rows, so it is wiped before it stops counting as
    // used.
    OPENSSL_cleanse(shard.text.data() + text_end, shard.text_used - text_end);
    shard.text_used = text_end;
    shard.text_dead = 0;
    shard.times.resize(times_end);
    shard.times_dead = 0;
    shard.slots.resize(kept);
}

// Adds one row at the end of the shard, or returns false with no row added. The caller must have
// removed any earlier row of the same id; `broken_` and `rows_` are left to put.
bool SearchCorpus::append(Shard& shard, std::size_t shard_index, const CorpusRowInput& row,
                          std::uint16_t type) {
    // Starts with one byte for each field end; a broken row needs nothing more.
    std::size_t bound = kFieldCount;
    if (!row.broken) {
        for (const std::string_view field : row.fields) {
            bound += lowered_bound(field);
        }
    }
    if (shard.text_used + bound > shard.text.capacity()) {
        // A full shard first gets back its dead space if that is at least a quarter of the text:
        // 25 dead bytes of 100 are enough.
        if (shard.text_dead > 0 && shard.text_dead >= shard.text_used / kDeadShareDivisor) {
            compact(shard, shard_index);
        }
        const std::size_t needed = shard.text_used + bound;
        // Checked before anything is written, which keeps the 32-bit offsets below from being cut
        // off.
        if (needed > kMaxShardText) {
            return false;
        }
        // Generous while building, tight afterwards: a full 64 MiB shard goes to 96 MiB during the
        // build and to 68 MiB once built.
        const std::size_t step = shard.text.capacity() / (built_ ? kSteadyGrowthDivisor : 2);
        const std::size_t grown =
            std::min(kMaxShardText, std::max(needed, shard.text.capacity() + step));
        if (!shard.text.reserve(grown)) {
            return false;
        }
    }
    // Removed rows still occupy slots, so a compaction may bring the count back under the limit.
    if (shard.slots.size() >= kMaxSlots) {
        compact(shard, shard_index);
        if (shard.slots.size() >= kMaxSlots) {
            return false;
        }
    }
    // Taken after compaction and growth are over, since growing can move the text.
    char* const text = shard.text.data();
    std::size_t end = shard.text_used;
    for (const std::string_view field : row.fields) {
        if (!row.broken) {
            const std::size_t room = lowered_bound(field);
            const std::size_t lowered = lowercase_full_to(field, std::span(text + end, room));
            // An answer larger than the room means the lowered field did not fit. The fields
            // already written for this row are wiped, and as `text_used` has not moved yet, the
            // shard does not show the half-made row.
            if (lowered > room) {
                OPENSSL_cleanse(text + shard.text_used, end - shard.text_used);
                return false;
            }
            end += lowered;
        }
        // Written for broken rows too, so no row has an empty text and a scan moves forward past
        // each one.
        text[end++] = kFieldEnd;
    }
    Slot slot;
    slot.id = row.id;
    slot.text_offset = static_cast<std::uint32_t>(shard.text_used);
    slot.text_length = static_cast<std::uint32_t>(end - shard.text_used);
    slot.time_offset = static_cast<std::uint32_t>(shard.times.size());
    slot.time_length = static_cast<std::uint32_t>(row.time.size());
    slot.type = type;
    slot.pinned = row.pinned ? 1 : 0;
    slot.state = static_cast<std::uint8_t>(kLive | (row.broken ? kBroken : 0));
    shard.times.append(row.time);
    shard.slots.push_back(slot);
    shard.text_used = end;
    set_location(row.id, Location{static_cast<std::uint32_t>(shard_index),
                                  static_cast<std::uint32_t>(shard.slots.size() - 1)});
    return true;
}

// Replaces the row with this id, if there is one. The old row goes first, so after a false return
// the id is absent and not left with outdated text.
bool SearchCorpus::put(const CorpusRowInput& row) {
    remove(row.id);
    const std::optional<std::uint16_t> type = add_type(row.type);
    if (!type || row.time.size() > kMaxShardText) {
        return false;
    }
    const std::size_t shard_index = least_filled_shard(row.unindexed);
    if (!append(shards_[shard_index], shard_index, row, *type)) {
        return false;
    }
    // Noted only once the row has a slot, so an id in `broken_` can be located.
    if (row.broken) {
        broken_.insert_or_assign(row.id, *row.broken);
    }
    ++rows_;
    return true;
}

// An unknown id changes nothing. The slot stays in place with state 0, because taking it out would
// shift the slot numbers of the rows behind it.
void SearchCorpus::remove(std::int64_t id) {
    const std::optional<Location> location = locate(id);
    if (!location) {
        return;
    }
    Shard& shard = shards_[location->shard];
    Slot& slot = shard.slots[location->slot];
    OPENSSL_cleanse(shard.text.data() + slot.text_offset, slot.text_length);
    slot.state = 0;
    shard.text_dead += slot.text_length;
    shard.times_dead += slot.time_length;
    set_location(id, std::nullopt);
    broken_.erase(id);
    --rows_;
    // Last on purpose: compaction moves the slots, after which `slot` no longer refers to this
    // row.
    if (shard.text_dead >= kCompactFloorBytes &&
        shard.text_dead >= shard.text_used / kDeadShareDivisor) {
        compact(shard, location->shard);
    }
}

// A broken row's text is not there to test, so a search that would cover it has to fail instead of
// passing it over. The filters match those of the scan, and the smallest id is chosen so that the
// error does not depend on the map's order. The pointer is good until `broken_` changes.
const DbError* SearchCorpus::first_broken(const CorpusSearch& search, std::size_t first_shard,
                                          std::size_t end_shard,
                                          const std::vector<bool>* among) const {
    const DbError* first = nullptr;
    std::int64_t first_id = 0;
    const std::optional<std::uint16_t> code = search.type ? type_code(*search.type) : std::nullopt;
    for (const auto& [id, error] : broken_) {
        const std::optional<Location> location = locate(id);
        if (!location || location->shard < first_shard || location->shard >= end_shard ||
            (search.type && shards_[location->shard].slots[location->slot].type != code) ||
            (among != nullptr && (id < 0 || static_cast<std::uint64_t>(id) >= among->size() ||
                                  !(*among)[static_cast<std::size_t>(id)]))) {
            continue;
        }
        if (first == nullptr || id < first_id) {
            first = &error;
            first_id = id;
        }
    }
    return first;
}

DbResult<CorpusMatches> SearchCorpus::search(const CorpusSearch& search) const {
    // Starting at the second group leaves just the unindexed rows; starting at 0 covers both
    // groups.
    return scan(search, search.unindexed_only ? shards_per_group_ : 0, shards_.size(), nullptr);
}

// Searches the shards from `first_shard` up to but not including `end_shard`. `among`, when given,
// is a bit for each id, and ids beyond its size count as not wanted.
DbResult<CorpusMatches> SearchCorpus::scan(const CorpusSearch& search, std::size_t first_shard,
                                           std::size_t end_shard,
                                           const std::vector<bool>* among) const {
    std::optional<std::uint16_t> code;
    if (search.type) {
        code = type_code(*search.type);
        if (!code) {
            return CorpusMatches{};
        }
    }
    if (const DbError* broken = first_broken(search, first_shard, end_shard, among)) {
        return std::unexpected(*broken);
    }
    // The text is full of field ends, so a needle holding that byte could match across fields; it
    // is answered with no results.
    if (search.needle.find(kFieldEnd) != std::string_view::npos) {
        return CorpusMatches{};
    }
    // Pieces of about kScanPieceBytes, each the rows that begin in it, taken in turn by the
    // threads: the calling one starts at once and the others join as they are scheduled.
    struct Piece {
        std::size_t shard;
        std::vector<Slot>::const_iterator begin, end;
    };
    std::vector<Piece> pieces;
    for (std::size_t s = first_shard; s < end_shard; ++s) {
        const Shard& shard = shards_[s];
        for (std::size_t start = 0; start < shard.text_used; start += kScanPieceBytes) {
            // The first slot whose text begins at or after the offset. A row belongs to the piece
            // it begins in: one that starts at 0 and runs for 3 MiB leaves the second and third
            // windows empty, and those are dropped.
            const auto starting_at = [&](std::size_t offset) {
                return std::partition_point(
                    shard.slots.begin(), shard.slots.end(),
                    [&](const Slot& slot) { return slot.text_offset < offset; });
            };
            Piece piece{s, starting_at(start), starting_at(start + kScanPieceBytes)};
            if (piece.begin != piece.end) {
                pieces.push_back(piece);
            }
        }
    }
    const auto scan_piece = [&](const Piece& piece, TopCandidates& top) {
        const Shard& shard = shards_[piece.shard];
        const Slot& last = *(piece.end - 1);
        // Reaches to the end of the last row, even past the piece's nominal size, so a row on the
        // border is searched whole by one thread.
        const std::string_view text(shard.text.data(), last.text_offset + last.text_length);
        auto slot = piece.begin;
        for (std::size_t from = slot->text_offset; from < text.size();) {
            const std::size_t hit = find_in_text(text, from, search.needle);
            if (hit == std::string_view::npos) {
                break;
            }
            // The row of a hit is the last one beginning at or before it: with rows at 0, 40 and
            // 90, a hit at 55 finds 90 as the first later start and steps back to 40.
            slot =
                std::upper_bound(slot, piece.end, hit,
                                 [](std::size_t at, const Slot& s) { return at < s.text_offset; }) -
                1;
            // Goes on behind the whole row, so several hits in one row count once.
            from = slot->text_offset + slot->text_length;
            // Removed rows are still inside the scanned text and an empty needle hits them as
            // well, so the state is checked here.
            const bool wanted =
                (slot->state & kLive) != 0 && (!code || slot->type == *code) &&
                (among == nullptr ||
                 (slot->id >= 0 && static_cast<std::uint64_t>(slot->id) < among->size() &&
                  (*among)[static_cast<std::size_t>(slot->id)]));
            if (wanted) {
                top.offer({slot->pinned, shard.time_of(*slot), slot->id});
            }
        }
    };
    std::size_t bytes = 0;
    for (std::size_t s = first_shard; s < end_shard; ++s) {
        bytes += shards_[s].text_used;
    }
    // 40 MiB of text allows up to 5 threads, and anything under 16 MiB runs on the caller's alone.
    // The inner maximum covers hardware_concurrency answering 0 when it does not know.
    const std::size_t threads =
        std::min({pieces.size(), std::max<std::size_t>(1, bytes / kScanBytesPerThread),
                  std::max<std::size_t>(1, std::thread::hardware_concurrency())});
    std::vector<TopCandidates> parts;
    parts.reserve(threads);
    // At least one part even when there are no pieces, because the caller's own turn and the merge
    // run regardless. All parts exist before a thread starts, and each worker writes just its own.
    for (std::size_t t = 0; t < std::max<std::size_t>(threads, 1); ++t) {
        parts.emplace_back(search.after, search.keep);
    }
    std::atomic<std::size_t> next{0};
    const auto work = [&](std::size_t worker) {
        // Fetching the next number atomically gives each piece to one worker, and a fast worker
        // takes more of them.
        for (std::size_t i = next++; i < pieces.size(); i = next++) {
            scan_piece(pieces[i], parts[worker]);
        }
    };
    {
        // The helpers join when this block ends, so the parts are complete and no longer written
        // to when they are merged.
        std::vector<std::jthread> helpers;
        for (std::size_t t = 1; t < threads; ++t) {
            helpers.emplace_back(work, t);
        }
        work(0);
    }
    return merge_candidates(parts, search.keep);
}

// Searches just the given ids within the indexed group; an unknown id or one of an unindexed row
// is skipped. The ids must be ascending and free of repeats. Without `test_text` they count as
// matches as they are: no text is read and broken rows are offered like others.
DbResult<CorpusMatches> SearchCorpus::search_among(std::span<const std::int64_t> ids,
                                                   const CorpusSearch& search,
                                                   bool test_text) const {
    std::optional<std::uint16_t> code;
    if (search.type) {
        code = type_code(*search.type);
        if (!code) {
            return CorpusMatches{};
        }
    }
    std::size_t indexed_rows = 0;
    for (std::size_t s = 0; s < shards_per_group_; ++s) {
        indexed_rows += shards_[s].slots.size();
    }
    // Many ids to test: one scan of the indexed rows, keeping those among the ids, reads the
    // text in order instead of row by row.
    if (test_text && ids.size() > indexed_rows / kAmongShareForScan && !ids.empty() &&
        ids.front() >= 0 && ids.back() < kDenseIdFloor + 4 * static_cast<std::int64_t>(rows_)) {
        std::vector<bool> among(static_cast<std::size_t>(ids.back()) + 1, false);
        for (const std::int64_t id : ids) {
            among[static_cast<std::size_t>(id)] = true;
        }
        return scan(search, 0, shards_per_group_, &among);
    }
    std::vector<TopCandidates> parts;
    parts.emplace_back(search.after, search.keep);
    for (const std::int64_t id : ids) {
        const std::optional<Location> location = locate(id);
        if (!location || location->shard >= shards_per_group_) {
            continue;
        }
        const Shard& shard = shards_[location->shard];
        const Slot& slot = shard.slots[location->slot];
        if (code && slot.type != *code) {
            continue;
        }
        if (test_text) {
            if ((slot.state & kBroken) != 0) {
                // As the ids ascend, this is the broken row with the smallest id that passes the
                // type filter, the same choice first_broken makes.
                return std::unexpected(broken_.at(id));
            }
            if (find_in_text(shard.text_of(slot), 0, search.needle) == std::string_view::npos) {
                continue;
            }
        }
        parts.front().offer({slot.pinned, shard.time_of(slot), slot.id});
    }
    return merge_candidates(parts, search.keep);
}

// `text` counts the lowered bytes of live rows without their field ends, so a broken row adds 0.
// `held` goes by capacities and an estimate for the map nodes.
SearchCorpus::Memory SearchCorpus::memory() const {
    Memory memory;
    for (const Shard& shard : shards_) {
        for (const Slot& slot : shard.slots) {
            if ((slot.state & kLive) != 0) {
                memory.text += slot.text_length - kFieldCount;
            }
        }
        memory.held +=
            shard.text.capacity() + shard.times.capacity() + shard.slots.capacity() * sizeof(Slot);
        memory.locked += shard.text.locked() ? shard.text.capacity() : 0;
    }
    // A node of an unordered map: the entry, its hash link and the bucket pointer.
    constexpr std::size_t kNodeOverhead = 3 * sizeof(void*);
    memory.held += dense_locations_.capacity() * sizeof(std::uint32_t) +
                   sparse_locations_.size() * (sizeof(std::int64_t) * 2 + kNodeOverhead) +
                   broken_.size() * (sizeof(DbError) + kNodeOverhead);
    for (const std::string& type : types_) {
        // Twice, since a type's name is kept both in `types_` and as a key of `type_codes_`.
        memory.held += 2 * (type.capacity() + kNodeOverhead);
    }
    return memory;
}

// To be called when the bulk of the rows is in: it trims what the generous growth left over, so
// that 32 MiB of text keeps 34 MiB, and switches append to small steps.
void SearchCorpus::finish_building() {
    for (Shard& shard : shards_) {
        shard.text.shrink_to(shard.text_used + shard.text_used / kSteadyGrowthDivisor);
        shard.times.shrink_to_fit();
        shard.slots.shrink_to_fit();
    }
    dense_locations_.shrink_to_fit();
    built_ = true;
}

// Drops all rows but keeps the known types and the built state, so type codes stay the same and
// later growth stays in small steps.
void SearchCorpus::clear() {
    for (Shard& shard : shards_) {
        shard = Shard(secret_);
    }
    dense_locations_ = {};
    sparse_locations_.clear();
    broken_.clear();
    rows_ = 0;
}

}  // namespace tekamo
