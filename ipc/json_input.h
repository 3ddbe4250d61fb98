#pragma once
// JSON text from outside the process (a page, the driver's input, the test server's requests),
// read once here so every channel refuses the same things: a NUL byte (the parser would take it
// for the end of the text), nesting deep enough to exhaust the stack of later recursive copies,
// and numbers beyond a double.
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tekamo {

inline constexpr std::size_t kMaxJsonNesting = 256;

// True when arrays and objects in `text` nest deeper than `limit`; brackets inside strings do
// not count. Linear, and reads no further than the first level past the limit.
bool json_nests_deeper_than(std::string_view text, std::size_t limit);

// The parsed value, or a text naming what is wrong (it never quotes the input, which need not
// be UTF-8).
std::expected<nlohmann::json, std::string> parse_json_input(std::string_view text);
// The same, keeping each object's keys in the order they were written.
std::expected<nlohmann::ordered_json, std::string> parse_ordered_json_input(std::string_view text);

}  // namespace tekamo
