#pragma once
// PCRE2 wrapper with the matching rules the detection patterns are written for:
// UTF + UCP, "$" only at the very end, JIT required, leftmost-first alternation;
// \s, \S and \b follow the Unicode White_Space and word definitions.
//
// Subjects must be valid UTF-8 (text from outside is checked on entry), since
// searches skip PCRE2's own per-call check to stay linear over repeated searches.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace tekamo {

// A failure of the engine itself (never "no match").
class RegexError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t length() const { return end - start; }
    std::string_view of(std::string_view text) const { return text.substr(start, end - start); }
};

struct Match {
    Span whole;
    // Index 0 is the whole match; an unset group is std::nullopt.
    std::vector<std::optional<Span>> groups;
    std::optional<std::string_view> group(std::string_view text, std::size_t index) const;
};

class Regex {
  public:
    // Compiles and JIT-compiles; a pattern that does not compile is a programming error (panic).
    explicit Regex(std::string_view pattern);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    bool test(std::string_view text) const;
    std::optional<Match> find(std::string_view text, std::size_t start_at = 0) const;
    // Successive non-overlapping matches, leftmost-first.
    std::vector<Match> find_all(std::string_view text) const;
    // Group texts of the first match (index 0 the whole match).
    std::optional<std::vector<std::optional<std::string_view>>> captures(
        std::string_view text) const;
    // Replaces every match; "${N}" and "$N" in `replacement` insert group N ("$$" is a dollar).
    std::string replace_all(std::string_view text, std::string_view replacement) const;

    const std::string& source() const { return source_; }

  private:
    std::optional<Match> search(std::string_view text, std::size_t start_at,
                                bool want_groups) const;

    std::string source_;
    pcre2_real_code_8* code_ = nullptr;
    std::size_t group_count_ = 0;
};

// The pattern text as handed to PCRE2 (exposed for tests).
std::string rewrite_unicode_classes(std::string_view pattern);

}  // namespace tekamo
