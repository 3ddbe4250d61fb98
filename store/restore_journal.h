#pragma once
// The record of a restore that is swapping a backup in. It is written, forced to the disk, into
// the data folder before the live data changes and removed once the swap has settled, so that a
// start after a kill can undo or finish it. While it is there, the pre-restore copy it names is
// what the undo needs, and nothing may prune that copy. Kept in this header alone: the vault's
// clean-up and the backup's restore both read it, and a source file here would move the unity
// batches of every folder built after this one.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/file_io.h"

namespace tekamo {

inline constexpr std::string_view kRestoreJournalName = "restore-journal.json";
// The stamp-named places of a pre-restore copy, in the data folder.
inline constexpr std::string_view kPreRestoreDatabasePrefix = "data.db.pre-restore-";
inline constexpr std::string_view kPreRestoreImagesPrefix = "images.pre-restore-";
inline constexpr std::size_t kLargestRestoreJournal = 4096;

enum class RestoreStage {
    swapping,  // rows or images may be half-way: undone from the pre-restore copy
    swapped,   // the backup's rows and images are in place: only the clean-up is left
};

struct RestoreJournal {
    std::string stamp;           // of the pre-restore copy, as unique_stamp makes it
    bool images_copied = false;  // "images.pre-restore-<stamp>" was made
    RestoreStage stage = RestoreStage::swapping;
};

// True for the shape of unique_stamp(): "YYYYMMDD-HHMMSS-mmm-nnnn", digits where shown.
inline bool is_unique_stamp(std::string_view text) {
    constexpr std::string_view shape = "00000000-000000-000-0000";
    if (text.size() != shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == '0' ? !digit : text[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

inline std::string_view restore_stage_name(RestoreStage stage) {
    return stage == RestoreStage::swapped ? "swapped" : "swapping";
}

// Replaces the journal through a temporary sibling, forced to the disk with its folder.
inline std::expected<void, std::string> write_restore_journal(
    const std::filesystem::path& data_folder, const RestoreJournal& journal) {
    const nlohmann::json record = {{"stamp", journal.stamp},
                                   {"images_copied", journal.images_copied},
                                   {"stage", restore_stage_name(journal.stage)}};
    const std::string text = record.dump();
    return write_file_atomic(
        data_folder / kRestoreJournalName,
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The journal a record holds, or nothing when it is not one of ours.
inline std::optional<RestoreJournal> parse_restore_journal(std::string_view text) {
    const nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
    if (!record.is_object()) {
        return std::nullopt;
    }
    const auto stamp = record.find("stamp");
    const auto images = record.find("images_copied");
    const auto stage = record.find("stage");
    if (stamp == record.end() || !stamp->is_string() || images == record.end() ||
        !images->is_boolean() || stage == record.end() || !stage->is_string()) {
        return std::nullopt;
    }
    RestoreJournal journal{stamp->get<std::string>(), images->get<bool>(), RestoreStage::swapping};
    const std::string& stage_text = stage->get_ref<const std::string&>();
    if (stage_text == restore_stage_name(RestoreStage::swapped)) {
        journal.stage = RestoreStage::swapped;
    } else if (stage_text != restore_stage_name(RestoreStage::swapping)) {
        return std::nullopt;
    }
    if (!is_unique_stamp(journal.stamp)) {
        return std::nullopt;
    }
    return journal;
}

// Nothing when the data folder holds no journal; the failure's text when one is there but
// cannot be read or is not one of ours.
inline std::expected<std::optional<RestoreJournal>, std::string> read_restore_journal(
    const std::filesystem::path& data_folder) {
    const std::filesystem::path path = data_folder / kRestoreJournalName;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return std::optional<RestoreJournal>();
        }
        return std::unexpected(std::string(std::strerror(errno)));
    }
    auto bytes = read_regular_file(path, kLargestRestoreJournal);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    auto journal = parse_restore_journal(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!journal) {
        return std::unexpected(std::string("记录内容不对"));
    }
    return journal;
}

// Removes the journal (a missing one is fine) and flushes the folder; the system's text.
inline std::expected<void, std::string> remove_restore_journal(
    const std::filesystem::path& data_folder) {
    const std::filesystem::path path = data_folder / kRestoreJournalName;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(std::string(std::strerror(errno)));
    }
    flush_folder(data_folder);
    return {};
}

// What an unfinished restore keeps from pruning, as read from the data folder once.
struct RestoreHold {
    bool every_copy = false;  // a journal that cannot be read holds every pre-restore copy
    std::optional<std::string> stamp;

    // Whether the data folder's entry `name` must stay.
    bool holds(std::string_view name) const {
        for (const std::string_view prefix : {kPreRestoreDatabasePrefix, kPreRestoreImagesPrefix}) {
            if (name.starts_with(prefix)) {
                return every_copy || (stamp && name.substr(prefix.size()) == *stamp);
            }
        }
        return false;
    }
};

inline RestoreHold unfinished_restore_hold(const std::filesystem::path& data_folder) {
    auto journal = read_restore_journal(data_folder);
    if (!journal) {
        return RestoreHold{true, std::nullopt};
    }
    if (!*journal) {
        return RestoreHold{};
    }
    return RestoreHold{false, (*journal)->stamp};
}

}  // namespace tekamo
