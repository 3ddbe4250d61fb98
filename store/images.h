#pragma once
// Image items: a row of `items` with type "image" whose picture lives in two files of the images
// folder. Intake checks the header before any pixel is decoded, writes both files and records the
// row in one transaction, all under the database lock.
#include <chrono>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "imaging/image_codec.h"
#include "store/app_state.h"
#include "store/items.h"

namespace tekamo {

// {"bytes", "file", "h", "thumb", "w"}: the meta object of an image item.
struct ImageMeta {
    std::uint64_t bytes = 0;
    std::string file;
    std::uint32_t h = 0;
    std::string thumb;
    std::uint32_t w = 0;
};
nlohmann::json image_meta_json(const ImageMeta& meta);

// UTC in RFC 3339 with as many fraction digits as the sub-second part needs (none, 3, 6 or 9)
// and the offset "+00:00".
std::string image_intake_time(std::chrono::system_clock::time_point now);

// The file names (last components) that image items carry, those in the recycle bin too: their
// content and the "file" and "thumb" of their metadata, opened under the held key (sealed values
// cannot be searched). A row that does not open fails the whole answer, as it may name any file.
DbResult<std::set<std::string>> image_names_in_use(Connection& connection);
// Removes the file and the thumbnail of an item whose row is gone, each unless `in_use` names it.
void remove_image_files_not_in(const std::set<std::string>& in_use, std::string_view file,
                               std::string_view thumb);

// The new item as `get_item` reads it, or the failure text.
std::expected<Item, std::string> add_image_item(AppState& state, ByteView bytes);

}  // namespace tekamo
