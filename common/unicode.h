#pragma once
// Unicode properties and case mapping from ICU, for search: full lower-casing (one character can
// become several, final sigma by context), Alphabetic/Numeric, White_Space, and a substring test
// under lower-casing that skips the mapping for texts that cannot match.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tekamo {

// The full default lower-case mapping of valid UTF-8 text (no language-specific rules).
std::string lowercase_full(std::string_view text);
// The same into `out`, reusing its storage.
void lowercase_full_into(std::string_view text, std::string& out);
// The same into memory the caller provides (memory for secrets): answers the length of the
// lower-cased text, which is written only when it fits. text.size() * 3 / 2 + 4 bytes always do.
std::size_t lowercase_full_to(std::string_view text, std::span<char> out);

// Alphabetic, or General_Category Nd, Nl or No.
bool is_alphanumeric(char32_t code_point);
// The White_Space property.
bool is_unicode_white_space(char32_t code_point);
// The Cased property.
bool is_cased(char32_t code_point);

// U+4E00..U+9FFF, U+3400..U+4DBF, U+3040..U+30FF or U+AC00..U+D7AF: scripts that the full-text
// tokenizer does not split into words.
bool is_cjk_search_char(char32_t code_point);
bool contains_cjk_search_char(std::string_view text);

// Tests whether lowercase_full(haystack) contains a needle that is already lower-cased.
// Lower-casing maps a character outside Cased (other than U+0307, which the mapping of U+0130
// produces) only to itself and produces it from nothing else, so a needle's run of such
// characters must occur in the haystack as written: a haystack without it is rejected, and a
// needle made only of them needs no mapping at all. ASCII haystacks are folded by table.
class LowercaseFinder {
  public:
    explicit LowercaseFinder(std::string needle);

    bool found_in(std::string_view haystack);
    const std::string& needle() const { return needle_; }

  private:
    std::string needle_;
    std::string uncased_run_;  // the longest run of uncased characters of the needle
    bool needle_is_ascii_ = true;
    bool needle_is_uncased_ = false;
    std::string folded_;  // reused for the mapped haystack
};

}  // namespace tekamo
