/*
 * Both public readers share one path: two scans of the raw text, for a NUL byte and for depth,
 * then the parser. They differ only in the JSON type they build, so the same input is refused with
 * the same text. Parser exceptions end here as error texts.
 */
#include "ipc/json_input.h"

namespace tekamo {

namespace {

template <typename Json>
std::expected<Json, std::string> parse_checked(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return std::unexpected("not JSON: the text holds a NUL byte");
    }
    // Checked on the raw text so that a value nested too deep is never built.
    if (json_nests_deeper_than(text, kMaxJsonNesting)) {
        return std::unexpected("not JSON: arrays and objects nest deeper than " +
                               std::to_string(kMaxJsonNesting) + " levels");
    }
    try {
        return Json::parse(text);
    } catch (const nlohmann::json::parse_error& error) {
        return std::unexpected("not JSON (error at byte " + std::to_string(error.byte) + ")");
    } catch (const nlohmann::json::exception&) {
        // A number beyond a double is the only other refusal of the parser.
        return std::unexpected("not JSON: a number is out of range");
    }
}

}  // namespace

// With limit 2, "[[1]]" passes, while "[[[" returns true at its third bracket.
bool json_nests_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and a doubled backslash does not escape the quote behind it.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return true;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

std::expected<nlohmann::json, std::string> parse_json_input(std::string_view text) {
    return parse_checked<nlohmann::json>(text);
}

std::expected<nlohmann::ordered_json, std::string> parse_ordered_json_input(std::string_view text) {
    return parse_checked<nlohmann::ordered_json>(text);
}

}  // namespace tekamo
