#include "detect/url_list.h"

#include <optional>
#include <unordered_set>
#include <vector>

#include "common/text.h"
#include "detect/patterns.h"

namespace tekamo {

namespace {

constexpr std::size_t kMaxLabelChars = 60;

// Closing punctuation that running text leaves stuck to the end of an address.
constexpr std::string_view kTailMarks[] = {"\"", "'",  ")",  ",",  ".", ";",
                                           "]",  "）", "，", "；", "】"};

bool is_emphasis_mark(char32_t c) {
    return c == '*' || c == '_' || c == '`' || is_white_space(c);
}

bool is_list_marker(char32_t c) {
    return (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.' || c == '>' ||
           c == U'\u2022' || c == U'\u3001' || c == U'\U0001F449' || is_white_space(c);
}

bool is_trailing_separator(char32_t c) {
    return c == ',' || c == '-' || c == ':' || c == U'\u00B7' || c == U'\u2014' || c == U'\uFF0C' ||
           c == U'\uFF1A';
}

std::size_t previous_char_start(std::string_view text, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    return start;
}

// A caption cleaning pass strips list markers and emphasis from the front and emphasis and
// separators from the back, and is repeated until nothing changes. Repeating it amounts to
// stripping the whole leading run of markers and emphasis and the whole trailing run of
// emphasis and separators (white space belongs to both), which these two scans do in one go.
std::size_t label_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const DecodedChar c = decode_utf8_at(text, pos);
        if (!is_list_marker(c.code_point) && !is_emphasis_mark(c.code_point)) {
            break;
        }
        pos += c.length;
    }
    return pos;
}

// The end of the label that starts at `start`; equal to `start` when nothing is left.
std::size_t label_end(std::string_view text, std::size_t start) {
    std::size_t end = text.size();
    while (end > start) {
        const std::size_t at = previous_char_start(text, end);
        const char32_t c = decode_utf8_at(text, at).code_point;
        if (!is_emphasis_mark(c) && !is_trailing_separator(c)) {
            break;
        }
        end = at;
    }
    return end;
}

// Counts no further than needed, so a long caption costs no more than a short one.
bool fits_label(std::string_view label) {
    std::size_t chars = 0;
    for (const char c : label) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++chars > kMaxLabelChars) {
            return false;
        }
    }
    return !label.empty();
}

// The cleaned caption in front of an address at `match_start`, when it makes a label.
// `line_label_start` is label_start of the whole line, which every prefix shares.
std::optional<std::string_view> caption_before(std::string_view line, std::size_t line_label_start,
                                               std::size_t match_start) {
    if (line_label_start >= match_start) {
        return std::nullopt;
    }
    const std::string_view prefix = line.substr(0, match_start);
    const std::size_t end = label_end(prefix, line_label_start);
    const std::string_view label = prefix.substr(line_label_start, end - line_label_start);
    if (!fits_label(label)) {
        return std::nullopt;
    }
    return label;
}

struct UrlEntry {
    std::string label;
    std::string_view url;
};

nlohmann::json to_meta(const std::vector<UrlEntry>& entries) {
    nlohmann::json urls = nlohmann::json::array();
    for (const UrlEntry& entry : entries) {
        urls.push_back({{"label", entry.label}, {"url", entry.url}});
    }
    nlohmann::json meta = nlohmann::json::object();
    meta["schema"] = 2;
    meta["url"] = entries.front().url;
    meta["urls"] = std::move(urls);
    return meta;
}

}  // namespace

std::string_view trim_url_tail(std::string_view text) {
    bool removed = true;
    while (removed) {
        removed = false;
        for (const std::string_view mark : kTailMarks) {
            if (ends_with(text, mark)) {
                text.remove_suffix(mark.size());
                removed = true;
                break;
            }
        }
    }
    return text;
}

std::string clean_url_label(std::string_view caption) {
    const std::size_t start = label_start(caption);
    const std::size_t end = label_end(caption, start);
    return std::string(caption.substr(start, end - start));
}

nlohmann::json parse_url_list(std::string_view text) {
    const std::string_view trimmed = trim(text);
    std::vector<UrlEntry> entries;
    std::unordered_set<std::string_view> seen;
    std::string pending_label;

    for (std::string_view line : split_lines(trimmed)) {
        line = trim(line);
        if (line.empty()) {
            continue;
        }
        const std::vector<Match> matches = url_pattern().find_all(line);
        if (matches.empty()) {
            std::string caption = clean_url_label(line);
            if (fits_label(caption)) {
                pending_label = std::move(caption);
            }
            continue;
        }
        const std::size_t line_label_start = label_start(line);
        for (const Match& match : matches) {
            const std::string_view url = trim_url_tail(match.whole.of(line));
            if (!seen.insert(url).second) {
                continue;
            }
            const auto caption = caption_before(line, line_label_start, match.whole.start);
            entries.push_back({caption ? std::string(*caption) : pending_label, url});
        }
        pending_label.clear();
    }

    if (entries.empty()) {
        entries.push_back({"", trim_url_tail(trimmed)});
    }
    return to_meta(entries);
}

}  // namespace tekamo
