/*
 * Rebuilds a sorted-map JSON tree as an ordered one by recursion, one call for each nested value.
 * Strings are moved and containers refilled from their converted children, so the source is left
 * hollowed out and should not be read afterwards.
 */
#include "common/json_convert.h"

namespace tekamo {

nlohmann::ordered_json to_ordered_json(nlohmann::json&& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            nlohmann::ordered_json out = nlohmann::ordered_json::object();
            auto& target = out.get_ref<nlohmann::ordered_json::object_t&>();
            auto& source = value.get_ref<nlohmann::json::object_t&>();
            // Room is made up front because the pairs have const keys: growing the vector would
            // copy each key already placed.
            target.reserve(source.size());
            for (auto& [key, child] : source) {
                // Keys of a sorted map are unique: append without the ordered map's lookup.
                target.std::vector<std::pair<const std::string, nlohmann::ordered_json>>::
                    emplace_back(key, to_ordered_json(std::move(child)));
            }
            return out;
        }
        case nlohmann::json::value_t::array: {
            nlohmann::ordered_json out = nlohmann::ordered_json::array();
            auto& target = out.get_ref<nlohmann::ordered_json::array_t&>();
            auto& source = value.get_ref<nlohmann::json::array_t&>();
            target.reserve(source.size());
            for (auto& child : source) {
                target.push_back(to_ordered_json(std::move(child)));
            }
            return out;
        }
        case nlohmann::json::value_t::string:
            return nlohmann::ordered_json(std::move(value.get_ref<std::string&>()));
        default:
            // Null, booleans and numbers own no storage worth moving, so the library's own
            // conversion copies them.
            return nlohmann::ordered_json(value);
    }
}

}  // namespace tekamo
