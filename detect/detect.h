#pragma once
// The type detection pipeline: wallet, card, account, api, url, then prompt or text.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tekamo {

struct DetectResult {
    std::string type;
    nlohmann::json meta = nlohmann::json::object();
    std::optional<std::string> checksum;
};

DetectResult detect_text_type(std::string_view text);
// {"type", "meta", "checksum"} in this order; an absent checksum is null.
nlohmann::ordered_json detect_result_json(const DetectResult& result);
nlohmann::ordered_json detect_result_json(DetectResult&& result);

}  // namespace tekamo
