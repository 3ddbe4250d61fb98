/*
 * Wraps PCRE2 for UTF-8 text. A pattern is first rewritten so that its whitespace and
 * word-boundary escapes follow Unicode properties, then compiled and JIT-compiled once; a failure
 * there panics. Searches go through one routine that borrows per-thread scratch space and copies
 * offsets into a Match, on which finding all matches, captures and replacement are built. Failures
 * while matching throw RegexError instead.
 */
#include "common/regex.h"

#include <pcre2.h>

#include <memory>

#include "common/panic.h"
#include "common/text.h"

namespace tekamo {

namespace {

constexpr std::string_view kWordClass = R"([\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}])";
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 64 * 1024 * 1024;

std::string word_boundary() {
    const std::string w(kWordClass);
    // Holds where exactly one side is a word character. Negative lookarounds also succeed at the
    // ends of the text, so the start of "ab" counts as a boundary.
    return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
}

std::string error_text(int code) {
    PCRE2_UCHAR buffer[256];
    if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) {
        return "regex engine error " + std::to_string(code);
    }
    return reinterpret_cast<const char*>(buffer);
}

// Per-thread scratch space: match data, JIT stack and the match context that points at it.
struct ThreadScratch {
    pcre2_match_data* data = nullptr;
    std::uint32_t pairs = 0;
    pcre2_jit_stack* jit_stack = nullptr;
    pcre2_match_context* context = nullptr;

    ThreadScratch() {
        jit_stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
        context = pcre2_match_context_create(nullptr);
        if (jit_stack == nullptr || context == nullptr) {
            panic("regex: cannot allocate the match context");
        }
        // With no callback, PCRE2 uses this stack for each match run with the context. It may
        // serve only one running match at a time, hence one per thread.
        pcre2_jit_stack_assign(context, nullptr, jit_stack);
    }
    ~ThreadScratch() {
        pcre2_match_data_free(data);
        pcre2_match_context_free(context);
        pcre2_jit_stack_free(jit_stack);
    }
    pcre2_match_data* data_for(std::size_t group_count) {
        // One pair more than the groups, for the whole match. With 3 groups 4 are needed and 16
        // are allocated, so small patterns share one block; 20 groups make it grow to 21.
        const auto needed = static_cast<std::uint32_t>(group_count + 1);
        if (data == nullptr || pairs < needed) {
            // The old block can go because search copies its offsets out before returning. If the
            // allocation below fails, data is null and the next call tries again.
            pcre2_match_data_free(data);
            pairs = needed < 16 ? 16 : needed;
            data = pcre2_match_data_create(pairs, nullptr);
            if (data == nullptr) {
                throw RegexError("regex: cannot allocate match data");
            }
        }
        return data;
    }
};

ThreadScratch& scratch() {
    thread_local ThreadScratch instance;
    return instance;
}

}  // namespace

std::string rewrite_unicode_classes(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size() + 64);
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        // An escape is consumed as a pair, so "\[" and "\]" never open or close a class here, and
        // the second backslash of "\\s" does not start a new escape.
        if (c == '\\' && i + 1 < pattern.size()) {
            const char next = pattern[++i];
            if (next == 's') {
                out += R"(\p{White_Space})";
            } else if (next == 'S') {
                out += R"(\P{White_Space})";
            } else if (next == 'b' && !in_class) {
                // Only outside a class: within one, "\b" means a backspace and lookarounds could
                // not stand there.
                out += word_boundary();
            } else {
                out += c;
                out += next;
            }
            continue;
        }
        if (!in_class && c == '[') {
            in_class = true;
            out += c;
            // A "]" right after "[" or "[^" is a literal member.
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') {
                out += pattern[++i];
            }
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') {
                out += pattern[++i];
            }
            continue;
        }
        if (in_class && c == ']') {
            in_class = false;
        }
        out += c;
    }
    return out;
}

// The view points into the given text, which must be the one that was searched and must outlive
// the result. An index out of range and a group that took no part both give nothing.
std::optional<std::string_view> Match::group(std::string_view text, std::size_t index) const {
    if (index >= groups.size() || !groups[index]) {
        return std::nullopt;
    }
    return groups[index]->of(text);
}

Regex::Regex(std::string_view pattern) : source_(pattern) {
    const std::string rewritten = rewrite_unicode_classes(pattern);
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    // PCRE2_DOLLAR_ENDONLY makes "$" match at the very end only, not before a final newline.
    // PCRE2_UCP gives classes such as "\w" and "\d" their Unicode meaning.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rewritten.data()), rewritten.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error_code, &error_offset,
                          nullptr);
    if (code_ == nullptr) {
        panic("regex: pattern does not compile at " + std::to_string(error_offset) + ": " +
              error_text(error_code) + ": " + source_);
    }
    const int jit = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    if (jit != 0) {
        panic("regex: JIT compilation failed: " + error_text(jit) + ": " + source_);
    }
    std::uint32_t count = 0;
    pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &count);
    group_count_ = count;
}

Regex::~Regex() {
    pcre2_code_free(code_);
}

std::optional<Match> Regex::search(std::string_view text, std::size_t start_at,
                                   bool want_groups) const {
    ThreadScratch& local = scratch();
    pcre2_match_data* data = local.data_for(group_count_);
    // The UTF check is skipped for speed, so the text must be valid UTF-8 and the start must lie
    // on a character boundary; PCRE2 leaves the behaviour undefined otherwise.
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                               start_at, PCRE2_NO_UTF_CHECK, data, local.context);
    if (rc == PCRE2_ERROR_NOMATCH) {
        return std::nullopt;
    }
    // Such a code is an engine failure, for example an exhausted match limit or JIT stack, and
    // must not pass for "no match".
    if (rc < 0) {
        throw RegexError("regex: " + error_text(rc));
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    Match match;
    match.whole = {ovector[0], ovector[1]};
    if (want_groups) {
        match.groups.resize(group_count_ + 1);
        // The return code is one more than the highest group that was set. For "(a)|(b)" on "a" it
        // is 2, so group 2 stays empty; an unset group below that is marked PCRE2_UNSET.
        for (std::size_t g = 0; g <= group_count_ && g < static_cast<std::size_t>(rc); ++g) {
            if (ovector[2 * g] != PCRE2_UNSET) {
                match.groups[g] = Span{ovector[2 * g], ovector[2 * g + 1]};
            }
        }
    }
    return match;
}

bool Regex::test(std::string_view text) const {
    // Leaves the groups out, which spares the vector's allocation.
    return search(text, 0, false).has_value();
}

std::optional<Match> Regex::find(std::string_view text, std::size_t start_at) const {
    return search(text, start_at, true);
}

// For "a*" on "baac" this reports 0-0, 1-3 and 4-4. The empty match at 3 is dropped because "aa"
// ended there, and the search moves on to 4.
std::vector<Match> Regex::find_all(std::string_view text) const {
    std::vector<Match> matches;
    std::size_t pos = 0;
    std::optional<std::size_t> previous_end;
    while (pos <= text.size()) {
        std::optional<Match> match = search(text, pos, true);
        if (!match) {
            break;
        }
        const bool empty = match->whole.length() == 0;
        // An empty match right where the previous match ended is not reported.
        const bool skip = empty && previous_end == match->whole.start;
        pos = match->whole.end;
        if (!skip) {
            previous_end = match->whole.end;
            matches.push_back(std::move(*match));
        }
        if (empty) {
            if (pos >= text.size()) {
                break;
            }
            // An empty match would be found again at the same place, so the search steps forward
            // by a whole character; one byte could land inside a character, which search does not
            // allow.
            pos += decode_utf8_at(text, pos).length;
        }
    }
    return matches;
}

std::optional<std::vector<std::optional<std::string_view>>> Regex::captures(
    std::string_view text) const {
    std::optional<Match> match = find(text);
    if (!match) {
        return std::nullopt;
    }
    std::vector<std::optional<std::string_view>> groups;
    groups.reserve(match->groups.size());
    for (std::size_t g = 0; g < match->groups.size(); ++g) {
        // Entry 0 is the whole match, and groups that took no part keep their place as empty
        // entries, so indexes equal group numbers.
        groups.push_back(match->group(text, g));
    }
    return groups;
}

namespace {

// Expands "${N}", "$N" and "$$" of a replacement text for one match.
void expand_replacement(std::string& out, std::string_view text, const Match& match,
                        std::string_view replacement) {
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        const char c = replacement[i];
        if (c != '$' || i + 1 >= replacement.size()) {
            out += c;
            continue;
        }
        if (replacement[i + 1] == '$') {
            out += '$';
            ++i;
            continue;
        }
        const bool braced = replacement[i + 1] == '{';
        std::size_t j = i + (braced ? 2 : 1);
        std::size_t index = 0;
        const std::size_t digits_start = j;
        // Takes as many digits as follow: "$10" means group 10, while "${1}0" is group 1 followed
        // by a zero.
        while (j < replacement.size() && replacement[j] >= '0' && replacement[j] <= '9') {
            index = index * 10 + static_cast<std::size_t>(replacement[j] - '0');
            ++j;
        }
        // Without digits or the closing brace, only the "$" is copied here and the rest follows as
        // plain text, so "$x" and "${1" come out unchanged.
        if (j == digits_start || (braced && (j >= replacement.size() || replacement[j] != '}'))) {
            out += c;
            continue;
        }
        // A group that is unknown or took no part expands to nothing.
        if (const auto group = match.group(text, index)) {
            out += *group;
        }
        // Stops on the last character used, since the loop's increment moves past it.
        i = braced ? j : j - 1;
    }
}

}  // namespace

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
    std::string out;
    std::size_t last = 0;
    // Matches come in ascending order without overlap, so the text between them can be copied
    // piece by piece. Replacing "a*" by "-" in "baac" gives "-b-c-".
    for (const Match& match : find_all(text)) {
        out.append(text.substr(last, match.whole.start - last));
        expand_replacement(out, text, match, replacement);
        last = match.whole.end;
    }
    out.append(text.substr(last));
    return out;
}

}  // namespace tekamo
