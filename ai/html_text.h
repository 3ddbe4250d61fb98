#pragma once
// A web page's HTML turned into the plain text a summary prompt carries: tags dropped (a few of
// them leave a line break), script, style and noscript bodies and comments skipped, a handful of
// entities decoded, and white space folded so paragraphs stay apart by at most one empty line.
// Not an HTML parser: single linear walks that any page, however broken, gets through.
#include <optional>
#include <string>
#include <string_view>

namespace tekamo {

// The bytes as UTF-8 text, each malformed sequence replaced by one U+FFFD: a sequence is the
// longest start of a well-formed character found there, or a single byte that starts none.
std::string decode_utf8_lossy(std::string_view bytes);

// The text between the first "<title" (ASCII case ignored) and the first "</title>" after the
// ">" that follows it, trimmed, with its entities and tags left as they are; none when any of
// the three is missing.
std::optional<std::string> extract_page_title(std::string_view body);

// Tags, then entities, then folding; see html_text.cpp.
std::string html_to_text(std::string_view body);

// Pass 1: text outside tags, a line feed for the tags that break lines.
std::string strip_html_tags(std::string_view body);
// Pass 2: nine fixed entities, each replaced throughout in turn ("&amp;" before "&lt;").
std::string decode_basic_entities(std::string_view text);
// Pass 3: lines trimmed, inner white-space runs made one blank, empty lines not repeated.
std::string fold_text_lines(std::string_view text);

}  // namespace tekamo
