/*
 * Shortens a secret to its two ends around a fixed run of bullets, so the result does not reveal
 * the secret's length.
 */
#include "common/mask.h"

#include "common/text.h"

namespace tekamo {

namespace {

constexpr std::string_view kBullets = "••••••••";
constexpr std::size_t kShownChars = 4;

// The byte offset where the last `count` characters of `text` begin.
std::size_t start_of_last_chars(std::string_view text, std::size_t count) {
    std::size_t pos = text.size();
    for (std::size_t n = 0; n < count && pos > 0; ++n) {
        pos = floor_char_boundary(text, pos - 1);
    }
    return pos;
}

}  // namespace

std::string mask_api_key(std::string_view key) {
    // Nine characters are the fewest that show both ends: "abcdefghi" gives "abcd••••••••fghi",
    // hiding only "e".
    if (char_count(key) <= 2 * kShownChars) {
        return std::string(kBullets);
    }
    std::string masked(cut_chars(key, kShownChars));
    masked += kBullets;
    masked += key.substr(start_of_last_chars(key, kShownChars));
    return masked;
}

}  // namespace tekamo
