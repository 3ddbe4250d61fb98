#include "ai/html_text.h"

#include <array>
#include <utility>

#include "common/text.h"

namespace tekamo {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Replaced in this order, each throughout the text before the next.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kEntities = {{
    {"&nbsp;", " "},
    {"&amp;", "&"},
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&quot;", "\""},
    {"&#39;", "'"},
    {"&apos;", "'"},
    {"&#x2F;", "/"},
    {"&#47;", "/"},
}};

// Longer than every prefix the tag rules look at.
constexpr std::size_t kTagNamePrefixBytes = 8;

bool iequals_ascii(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != lower[i]) {
            return false;
        }
    }
    return true;
}

// Where reading goes on after the first "</{name}" at or after `pos` and the ">" that follows
// it; the end of the body when either is missing. The name matches without regard to ASCII case.
std::size_t skip_to_closing_tag(std::string_view body, std::size_t pos, std::string_view name) {
    for (std::size_t at = body.find("</", pos); at != npos; at = body.find("</", at + 1)) {
        const std::size_t name_start = at + 2;
        if (iequals_ascii(body.substr(name_start, name.size()), name)) {
            const std::size_t close = body.find('>', name_start + name.size());
            return close == npos ? body.size() : close + 1;
        }
    }
    return body.size();
}

// Where reading goes on after a comment tag: a tag text ending in "--" closed it already,
// otherwise the comment runs to the first "-->".
std::size_t skip_comment(std::string_view body, std::size_t pos, std::string_view tag_text) {
    if (trim_end(tag_text).ends_with("--")) {
        return pos;
    }
    const std::size_t end = body.find("-->", pos);
    return end == npos ? body.size() : end + 3;
}

// Applies one tag's rule; `pos` is just past the tag. Returns where reading goes on.
std::size_t apply_tag(std::string_view body, std::size_t pos, std::string_view tag_text,
                      std::string& out) {
    const std::string_view name = trim(tag_text);
    // The rules look at a few leading letters, or at a whole name of two letters at most.
    const std::string lowered = ascii_lower(name.substr(0, kTagNamePrefixBytes));
    if (name.empty()) {
        return pos;
    }
    for (const std::string_view skipped : {"script", "style", "noscript"}) {
        if (lowered.starts_with(skipped)) {
            return skip_to_closing_tag(body, pos, skipped);
        }
    }
    if (lowered.starts_with("!--")) {
        return skip_comment(body, pos, tag_text);
    }
    const bool breaks_line =
        lowered.starts_with('h') || (name.size() <= 2 && (lowered == "p" || lowered == "/p" ||
                                                          lowered == "br" || lowered == "li"));
    if (breaks_line) {
        out.push_back('\n');
    }
    return pos;
}

// The trimmed line with each run of white space inside it as one blank.
void append_collapsed(std::string& out, std::string_view line) {
    bool in_space_run = false;
    for (std::size_t pos = 0; pos < line.size();) {
        const DecodedChar decoded = decode_utf8_at(line, pos);
        if (is_white_space(decoded.code_point)) {
            if (!in_space_run) {
                out.push_back(' ');
            }
            in_space_run = true;
        } else {
            out.append(line.substr(pos, decoded.length));
            in_space_run = false;
        }
        pos += decoded.length;
    }
}

// The range of the byte after `lead` in a well-formed sequence, and the sequence's length;
// length 0 for a byte that starts none.
struct LeadByte {
    std::size_t length;
    unsigned char second_low;
    unsigned char second_high;
};

LeadByte lead_byte(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) {
        return {2, 0x80, 0xBF};
    }
    if (lead == 0xE0) {
        return {3, 0xA0, 0xBF};
    }
    if (lead == 0xED) {
        return {3, 0x80, 0x9F};
    }
    if (lead >= 0xE1 && lead <= 0xEF) {
        return {3, 0x80, 0xBF};
    }
    if (lead == 0xF0) {
        return {4, 0x90, 0xBF};
    }
    if (lead >= 0xF1 && lead <= 0xF3) {
        return {4, 0x80, 0xBF};
    }
    if (lead == 0xF4) {
        return {4, 0x80, 0x8F};
    }
    return {0, 0, 0};
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[pos]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++pos;
            continue;
        }
        const LeadByte rule = lead_byte(lead);
        std::size_t taken = 1;
        while (rule.length != 0 && taken < rule.length && pos + taken < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[pos + taken]);
            const bool fits = taken == 1 ? next >= rule.second_low && next <= rule.second_high
                                         : next >= 0x80 && next <= 0xBF;
            if (!fits) {
                break;
            }
            ++taken;
        }
        if (taken == rule.length) {
            out.append(bytes.substr(pos, taken));
        } else {
            out.append("\uFFFD");
        }
        pos += taken;
    }
    return out;
}

std::optional<std::string> extract_page_title(std::string_view body) {
    const std::string lowered = ascii_lower(body);
    const std::size_t open = lowered.find("<title");
    if (open == npos) {
        return std::nullopt;
    }
    const std::size_t text_start = lowered.find('>', open);
    if (text_start == npos) {
        return std::nullopt;
    }
    const std::size_t close = lowered.find("</title>", text_start + 1);
    if (close == npos) {
        return std::nullopt;
    }
    return std::string(trim(body.substr(text_start + 1, close - text_start - 1)));
}

std::string strip_html_tags(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    std::size_t pos = 0;
    while (pos < body.size()) {
        const std::size_t open = body.find('<', pos);
        if (open == npos) {
            out.append(body.substr(pos));
            break;
        }
        out.append(body.substr(pos, open - pos));
        // Without a later ">", the rest of the body is the tag.
        const std::size_t close = body.find('>', open + 1);
        const std::size_t tag_end = close == npos ? body.size() : close;
        const std::string_view tag_text = body.substr(open + 1, tag_end - open - 1);
        pos = apply_tag(body, close == npos ? body.size() : close + 1, tag_text, out);
    }
    return out;
}

std::string decode_basic_entities(std::string_view text) {
    std::string out(text);
    for (const auto& [entity, replacement] : kEntities) {
        out = replace_every(out, entity, replacement);
    }
    return out;
}

std::string fold_text_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // The first line counts as following a line with text.
    bool previous_had_text = true;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == npos) {
            end = text.size();
        }
        const std::string_view line = trim(text.substr(start, end - start));
        if (!line.empty()) {
            append_collapsed(out, line);
            out.push_back('\n');
        } else if (previous_had_text) {
            out.push_back('\n');
        }
        previous_had_text = !line.empty();
        start = end + 1;
    }
    return out;
}

std::string html_to_text(std::string_view body) {
    return fold_text_lines(decode_basic_entities(strip_html_tags(body)));
}

}  // namespace tekamo
