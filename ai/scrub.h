#pragma once
// Keeps the hosted channel's model anonymous: drops the lines of an answer that credit a vendor
// and removes the gateway vendor's names from the rest. Only answers of the hosted channel pass
// through here, and a vendor word that the source text itself contains is left alone, so a user
// who writes about a vendor may read its name back. Pure functions; the one pattern is compiled
// once, on first use.
#include <optional>
#include <string>
#include <string_view>

#include "common/regex.h"

namespace tekamo {

// The entry point. Without a gateway vendor word (that the source lacks) the answer comes back
// byte for byte; otherwise lines are dropped or tidied, joined by line feeds and trimmed.
std::string scrub_vendor_mentions(std::string_view answer, std::string_view source_text);

// True when the lower-cased text holds a gateway vendor word that `lowered_source` (already
// lower-cased) does not.
bool mentions_gateway_vendor(std::string_view text, std::string_view lowered_source);
// True when the lower-cased text holds any vendor word, whatever the source says.
bool mentions_any_vendor(std::string_view text);

// A line that credits a vendor: "powered by ..." and its kin, or the Chinese "由...研发" forms,
// naming any vendor.
bool is_attribution_line(std::string_view line);

struct LabelLine {
    std::string label;  // trimmed, without emphasis and brackets
    std::string value;  // trimmed
};
// A table row's first two cells, a "【label】value" line, "label: value" (either colon), or
// "label - value" with one of the dashes.
std::optional<LabelLine> split_label_line(std::string_view line);
// Exact match of an already lower-cased label against the vendor labels.
bool is_vendor_label(std::string_view lowered_label);

// The line trimmed, without quote markers and one leading list bullet or number.
std::string_view strip_list_bullet(std::string_view line);

// The line without gateway vendor mentions, empty brackets and doubled blanks, trimmed; unchanged
// when it holds no such mention.
std::string tidy_after_scrub(std::string_view line, std::string_view lowered_source);

// The gateway vendor names, case-insensitive, with a leading "由" and a bracketed second name.
const Regex& vendor_mention_pattern();

}  // namespace tekamo
