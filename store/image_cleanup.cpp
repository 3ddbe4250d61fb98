/*
 * Deletes the unpinned live image items last used before a cutoff, and then the files they named.
 * cleanup_old_images collects the candidates under one hold of the database lock, deletes each row
 * under a hold of its own, and passes the rows that went to remove_files_nobody_names, which
 * spares a file some other item still names. Rows go before files, so a row that stays keeps its
 * picture. Ages come from stored text through a strict RFC 3339 parser, and an item whose time
 * cannot be read is kept. run_image_cleanup_job wraps this for the tray and turns each outcome
 * into events.
 */
#include "store/image_cleanup.h"

#include <sqlite3.h>

#include <set>
#include <vector>

#include "ipc/events.h"
#include "platform/platform.h"
#include "store/app_error.h"
#include "store/images.h"
#include "store/items.h"

namespace tekamo {

namespace {

using namespace std::chrono;

constexpr std::string_view kLockedCleanup = "已锁定，解锁后再清理";

// Reads `count` ASCII digits at `at`, moving past them.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t count) {
    // `at` moves only after all `count` digits were good, so a failed read leaves the position
    // where it was.
    if (at + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    at += count;
    return value;
}

// Takes one character if it is among `allowed`; otherwise `at` stays, so an optional part can be
// tried and passed over.
bool expect(std::string_view text, std::size_t& at, std::string_view allowed) {
    if (at < text.size() && allowed.find(text[at]) != std::string_view::npos) {
        ++at;
        return true;
    }
    return false;
}

// The fraction after the seconds, to nanoseconds (digits beyond nine are read and dropped).
std::optional<nanoseconds> fraction(std::string_view text, std::size_t& at) {
    // No dot means no fraction, which is fine and counts as zero; a dot without a digit after it
    // is refused below.
    if (!expect(text, at, ".")) {
        return nanoseconds{0};
    }
    const std::size_t start = at;
    std::int64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        if (at - start < 9) {
            value = value * 10 + (text[at] - '0');
        }
    }
    if (at == start) {
        return std::nullopt;
    }
    // Scales a short fraction up to nanoseconds: ".25" has read 25 from two digits, and seven more
    // zeros make it 250000000. With nine digits or more nothing is added.
    for (std::size_t read = at - start; read < 9; ++read) {
        value *= 10;
    }
    return nanoseconds{value};
}

// "Z", "z" or "+HH:MM" / "-HH:MM", as the offset to subtract.
std::optional<minutes> offset(std::string_view text, std::size_t& at) {
    if (expect(text, at, "Zz")) {
        return minutes{0};
    }
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) {
        return std::nullopt;
    }
    const int sign = text[at++] == '-' ? -1 : 1;
    const auto hh = digits(text, at, 2);
    if (!hh || !expect(text, at, ":")) {
        return std::nullopt;
    }
    const auto mm = digits(text, at, 2);
    if (!mm || *hh > 23 || *mm > 59) {
        return std::nullopt;
    }
    // "+08:00" gives 480 and "-05:30" gives -330. The sign covers hours and minutes together.
    return minutes{sign * (*hh * 60 + *mm)};
}

// What the later steps need of an item, copied out so that the database lock can be released
// between finding and deleting.
struct CleanupCandidate {
    std::int64_t id = 0;
    std::string file;
    std::string thumb;
};

// A missing key and a value that is not text both read as an empty name.
std::string meta_text(const nlohmann::json& meta, const char* key) {
    const auto found = meta.find(key);
    return found != meta.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The first row that cannot be read or converted fails the whole call, so a cleanup never starts
// from a partial list.
DbResult<std::vector<Item>> live_image_items(Connection& connection) {
    auto statement = connection.prepare("SELECT " + std::string(kItemColumns) +
                                        " FROM items WHERE deleted_at IS NULL AND type = 'image'");
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    std::vector<Item> items;
    for (;;) {
        auto has_row = statement->step();
        if (!has_row) {
            return std::unexpected(std::move(has_row.error()));
        }
        if (!*has_row) {
            return items;
        }
        auto item = row_to_item(*statement);
        if (!item) {
            return std::unexpected(std::move(item.error()));
        }
        items.push_back(std::move(*item));
    }
}

std::vector<CleanupCandidate> expired(const std::vector<Item>& items, UtcTime cutoff) {
    std::vector<CleanupCandidate> noted;
    for (const Item& item : items) {
        if (item.pinned) {
            continue;
        }
        // Compared as instants, not as text, because stored times may carry different offsets. A
        // time exactly at the cutoff is kept.
        const auto reference = parse_rfc3339(item.list_time());
        if (!reference || *reference >= cutoff) {
            continue;
        }
        noted.push_back({item.id, meta_text(item.meta, "file"), meta_text(item.meta, "thumb")});
    }
    return noted;
}

// The files of the deleted items that no other item names (one in the recycle bin or pinned may
// carry the same file); all are kept when that cannot be known. Removed outside the lock.
void remove_files_nobody_names(AppState& state, const std::vector<CleanupCandidate>& deleted) {
    if (deleted.empty()) {
        return;
    }
    // Starts out as an error, so a refused lock ends like a failed query: the function returns and
    // every file stays.
    DbResult<std::set<std::string>> in_use = std::unexpected(DbError{});
    if (auto connection = lock_db(state)) {
        in_use = image_names_in_use(**connection);
    }
    if (!in_use) {
        return;
    }
    for (const CleanupCandidate& candidate : deleted) {
        remove_image_files_not_in(*in_use, candidate.file, candidate.thumb);
    }
}

// A broken lock keeps its plain text; a move under way answers in the gate's text form.
std::string lock_failure_text(const AppError& error) {
    return error.code == kDbSwitching ? app_error_text(error) : error.message_key;
}

}  // namespace

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
    std::size_t at = 0;
    const auto y = digits(text, at, 4);
    const bool dash1 = expect(text, at, "-");
    const auto mo = digits(text, at, 2);
    const bool dash2 = expect(text, at, "-");
    const auto d = digits(text, at, 2);
    const bool separator = expect(text, at, "Tt ");
    const auto h = digits(text, at, 2);
    const bool colon1 = expect(text, at, ":");
    const auto mi = digits(text, at, 2);
    const bool colon2 = expect(text, at, ":");
    const auto s = digits(text, at, 2);
    // The parts are read in one run and judged here together. The presence tests must stay ahead
    // of the range tests, which dereference the values. Second 60 is let through for leap seconds
    // and counts as the first second of the next minute.
    if (!y || !dash1 || !mo || !dash2 || !d || !separator || !h || !colon1 || !mi || !colon2 ||
        !s || *h > 23 || *mi > 59 || *s > 60) {
        return std::nullopt;
    }
    const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                              day{static_cast<unsigned>(*d)}};
    const auto part = fraction(text, at);
    const auto shift = part ? offset(text, at) : std::nullopt;
    // ok() refuses dates such as 2023-02-29 before they are converted, and the length test refuses
    // text left over after the offset.
    if (!date.ok() || !shift || at != text.size()) {
        return std::nullopt;
    }
    // Subtracting the offset gives UTC: 2024-01-01T00:30:00+08:00 becomes 2023-12-31T16:30:00Z.
    const seconds whole =
        sys_days(date).time_since_epoch() + hours{*h} + minutes{*mi} + seconds{*s} - *shift;
    // The fraction always counts forward from the whole second, also before 1970, so comparing
    // seconds first and nanoseconds second gives the right order.
    return UtcTime{whole.count(), static_cast<std::int32_t>(part->count())};
}

DbResult<std::int64_t> delete_item_row(Connection& connection, std::int64_t id) {
    auto statement = connection.prepare("DELETE FROM items WHERE id = ?1");
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    if (auto bound = statement->bind_int64(1, id); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    if (auto ran = statement->run(); !ran) {
        return std::unexpected(std::move(ran.error()));
    }
    // Counts the rows this statement deleted itself; changes made by triggers are not included.
    return sqlite3_changes64(connection.handle());
}

// `days` must be at least 1, which both callers see to: the function does not check it, and 0
// would put the cutoff at `now` and take every unpinned image used before this moment.
std::expected<std::uint64_t, std::string> cleanup_old_images(AppState& state, std::int64_t days,
                                                             system_clock::time_point now) {
    // Days beyond any stored time (about 2.7 million years) all mean "everything".
    const std::int64_t span = std::min<std::int64_t>(days, 1'000'000'000) * 86'400;
    const auto since = now.time_since_epoch();
    const auto whole = floor<seconds>(since);
    // For 30 days the span is 2592000 seconds. The cap on days keeps the product at 86.4 trillion,
    // far inside 64 bits. floor keeps the nanoseconds from going negative, as the comparison with
    // parsed times requires.
    const UtcTime cutoff{
        whole.count() - span,
        static_cast<std::int32_t>(duration_cast<nanoseconds>(since - whole).count())};
    std::vector<CleanupCandidate> noted;
    {
        // This job runs off the event loop: a data-folder move may be copying the database, so
        // the lock is taken through lock_db, which refuses while one is under way.
        auto connection = lock_db(state);
        if (!connection) {
            return std::unexpected(lock_failure_text(connection.error()));
        }
        auto items = live_image_items(**connection);
        if (!items) {
            return std::unexpected(std::move(items.error().message));
        }
        noted = expired(*items, cutoff);
    }
    std::uint64_t removed = 0;
    std::vector<CleanupCandidate> deleted;
    // The lock is taken anew for each row, so other work can reach the database between two
    // deletions.
    for (const CleanupCandidate& candidate : noted) {
        auto connection = lock_db(state);
        if (!connection) {
            // Rows deleted so far are gone for good, so their files are dealt with before the
            // error is returned.
            remove_files_nobody_names(state, deleted);
            return std::unexpected(lock_failure_text(connection.error()));
        }
        // A row that fails to go is passed over with its files kept; one already gone counts.
        if (delete_item_row(**connection, candidate.id).has_value()) {
            ++removed;
            deleted.push_back(candidate);
        }
    }
    // The guard of the last round has ended by now; it must have, as this call takes the lock
    // again.
    remove_files_nobody_names(state, deleted);
    return removed;
}

nlohmann::ordered_json cleanup_result_json(std::uint64_t removed, bool off) {
    nlohmann::ordered_json out;
    out["removed"] = removed;
    out["off"] = off;
    return out;
}

void run_image_cleanup_job(AppState& state, Platform* platform, std::int64_t days,
                           const WallClock& clock) {
    // Tested before the day count, so a locked state reports an error even when the cleanup is
    // switched off.
    if (state.locked.load()) {
        emit_event(platform, kCleanupError, kLockedCleanup);
        return;
    }
    if (days <= 0) {
        emit_event(platform, kCleanupOff);
        return;
    }
    auto removed = cleanup_old_images(state, days, clock());
    if (!removed) {
        emit_event(platform, kCleanupError, removed.error());
        return;
    }
    // Sent even when nothing was removed; the count follows in the second event.
    emit_event(platform, kItemsChanged);
    emit_event(platform, kCleanupDone, *removed);
}

}  // namespace tekamo
