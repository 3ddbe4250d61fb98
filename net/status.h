#pragma once
// Reason phrases of HTTP status codes, as failure texts show them ("429 Too Many Requests").
#include <cstdint>
#include <string>
#include <string_view>

namespace tekamo {

// The registered phrase, or "<unknown status code>" for a code without one.
std::string_view http_reason_phrase(std::uint16_t status);

// The code, a blank and its phrase.
std::string describe_http_status(std::uint16_t status);

}  // namespace tekamo
