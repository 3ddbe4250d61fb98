/*
 * Turns a type name and a text into metadata, and turns metadata plus text into a short display
 * title. Both paths first repair invalid UTF-8, because the helpers below step through the text by
 * decoded characters, and then branch on the type string. Card titles come from the metadata
 * alone; account titles prefer it, and otherwise the first non-blank line of the content supplies
 * the title. Where that line may hold secrets, they are masked before the line is cut to length.
 * No mutable state is kept between calls, so the metadata for a title has to be passed in by the
 * caller.
 */
#include "detect/meta.h"

#include <algorithm>
#include <optional>

#include "common/mask.h"
#include "common/text.h"
#include "detect/account.h"
#include "detect/api_config.h"
#include "detect/card.h"
#include "detect/url_list.h"
#include "detect/wallet.h"

namespace tekamo {

namespace {

// Counted in characters, not bytes. The ellipsis comes on top of this limit.
constexpr std::size_t kTitleMaxChars = 40;
constexpr std::string_view kEllipsis = "…";
constexpr std::string_view kUntitled = "无标题";
constexpr std::string_view kHiddenSecret = "••••••••";

// The full-width comma and colon count too, so a label typed in Chinese punctuation still splits
// from the address that follows it.
bool is_address_separator(char32_t c) {
    return is_white_space(c) || c == U',' || c == U':' || c == U'，' || c == U'：';
}

// The first piece of `text` that is a wallet address of a known chain.
std::optional<std::string_view> find_wallet_address(std::string_view text) {
    std::size_t piece_start = 0;
    for (std::size_t pos = 0; pos <= text.size();) {
        const bool at_end = pos == text.size();
        // The end of the text acts as one more separator of length 1. That way the last piece is
        // checked like the others, and pos then moves past text.size(), which ends the loop.
        const DecodedChar decoded = at_end ? DecodedChar{0, 1, true} : decode_utf8_at(text, pos);
        if (at_end || is_address_separator(decoded.code_point)) {
            const std::string_view piece = trim(text.substr(piece_start, pos - piece_start));
            // Neighbouring separators give empty pieces: "ETH: 0x12" splits into "ETH", an empty
            // piece between the colon and the space, and "0x12".
            if (!piece.empty() && is_wallet_address(piece) &&
                check_wallet_address(piece).chain != "unknown") {
                return piece;
            }
            piece_start = pos + decoded.length;
        }
        pos += decoded.length;
    }
    return std::nullopt;
}

// Tries the whole text as an address first and searches its pieces only if that gives no known
// chain. If the search fails too, "address" keeps the whole text and the status is forced to
// "invalid".
nlohmann::json wallet_meta_for_text(std::string_view text) {
    std::string_view address = text;
    WalletCheck check = check_wallet_address(text);
    if (check.chain == "unknown") {
        if (const auto found = find_wallet_address(text)) {
            address = *found;
            check = check_wallet_address(*found);
        } else {
            check.status = "invalid";
        }
    }
    // The whole text is the context, so a network named beside the address picks the network.
    const WalletChains chains = wallet_chain_candidates(check.chain, text);
    return {{"address", address},
            {"chain", chains.chosen},
            {"chains", chains.candidates},
            {"checksum", check.status}};
}

// A type without a parser gets an empty object, not null, so callers can look up keys in the
// result either way.
nlohmann::json build_meta_for_valid_text(std::string_view type, std::string_view content) {
    const std::string_view text = trim(content);
    if (type == "api") {
        return parse_api_config(text);
    }
    if (type == "url") {
        return parse_url_list(text);
    }
    if (type == "card") {
        return parse_bank_card(text);
    }
    if (type == "account") {
        return parse_account(text);
    }
    if (type == "wallet") {
        return wallet_meta_for_text(text);
    }
    return nlohmann::json::object();
}

// Gives "" for a missing key, a value that is not a string, or metadata that is not an object. The
// title code therefore needs just one emptiness test per field.
std::string string_field(const nlohmann::json& meta, const char* key) {
    if (!meta.is_object()) {
        return {};
    }
    const auto it = meta.find(key);
    return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string_view card_kind_name(std::string_view card_type) {
    if (card_type == "visa") {
        return "Visa";
    }
    if (card_type == "mastercard") {
        return "Mastercard";
    }
    if (card_type == "amex") {
        return "Amex";
    }
    if (card_type == "unionpay") {
        return "银联";
    }
    if (card_type == "jcb") {
        return "JCB";
    }
    if (card_type == "discover") {
        return "Discover";
    }
    return "银行卡";
}

// Counts characters, so a multi-byte character is never split. The early return also keeps total -
// count from wrapping around, as both are unsigned. With 16 characters and a count of 4, the loop
// skips 12.
std::string_view last_chars(std::string_view text, std::size_t count) {
    const std::size_t total = char_count(text);
    if (total <= count) {
        return text;
    }
    std::size_t start = 0;
    for (std::size_t n = 0; n < total - count; ++n) {
        start += decode_utf8_at(text, start).length;
    }
    return text.substr(start);
}

// A Visa number ending in 1234 without an issuer gives "Visa (尾号 1234)". Without a number the
// bracketed part is dropped, and an unknown card type falls back to the generic name.
std::string card_title(const nlohmann::json& meta) {
    const std::string number = string_field(meta, "card_number");
    const std::string issuer = string_field(meta, "issuer");
    const std::string kind(card_kind_name(string_field(meta, "card_type")));
    const std::string last_digits(last_chars(number, 4));
    std::string title = issuer.empty() ? kind : issuer + " " + kind;
    if (!last_digits.empty()) {
        title += " (尾号 " + last_digits + ")";
    }
    return title;
}

void collect_sensitive_values(const nlohmann::json& groups, std::vector<std::string>& values) {
    if (!groups.is_array()) {
        return;
    }
    for (const nlohmann::json& group : groups) {
        // The contains() test must come first: operator[] on a const json object requires the key
        // to exist.
        if (!group.is_object() || !group.contains("fields") || !group["fields"].is_array()) {
            continue;
        }
        for (const nlohmann::json& field : group["fields"]) {
            if (field.is_object() && field.value("sensitive", false) == true &&
                field.contains("value") && field["value"].is_string()) {
                values.push_back(field["value"].get<std::string>());
            }
        }
    }
}

// Every value that a parsed configuration marks sensitive, longest first so that a value that
// holds a shorter one is masked whole.
std::vector<std::string> sensitive_values(const nlohmann::json& config) {
    std::vector<std::string> values;
    // value() throws on json that is not an object, hence this guard and the one for the platforms
    // below. A missing "groups" key yields null, which collect_sensitive_values ignores.
    if (!config.is_object()) {
        return values;
    }
    collect_sensitive_values(config.value("groups", nlohmann::json()), values);
    const nlohmann::json platforms = config.value("platforms", nlohmann::json());
    if (platforms.is_array()) {
        for (const nlohmann::json& platform : platforms) {
            if (platform.is_object()) {
                collect_sensitive_values(platform.value("groups", nlohmann::json()), values);
            }
        }
    }
    return values;
}

std::string_view first_content_line(std::string_view text) {
    for (const std::string_view line : split_lines(text)) {
        if (!trim(line).empty()) {
            return line;
        }
    }
    return {};
}

// `line` with each occurrence of a secret replaced by its mask, built only as far as a title
// needs: one character past the title length tells whether the ellipsis is due.
std::string mask_secrets_in_line(std::string_view line, std::vector<std::string> secrets,
                                 std::string (*mask)(std::string_view) = mask_api_key) {
    // An empty secret would match at every position and advance pos by zero, filling the title
    // with masks instead of the line. Callers may pass empty strings, as account_title does for
    // absent fields.
    std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
    // find_if takes the first match, so longer secrets must come first. With "abc" and "abcdef"
    // both secret, trying "abc" first would mask three characters and leave "def" readable.
    std::ranges::sort(
        secrets, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::string out;
    std::size_t out_chars = 0;
    // Stops once 41 characters are out. A mask is appended whole, so the result can be longer than
    // that; cut_title does the exact cut.
    for (std::size_t pos = 0; pos < line.size() && out_chars <= kTitleMaxChars;) {
        const std::string_view rest = line.substr(pos);
        const auto secret = std::ranges::find_if(
            secrets, [rest](const std::string& s) { return starts_with(rest, s); });
        if (secret != secrets.end()) {
            const std::string masked = mask(*secret);
            out += masked;
            out_chars += char_count(masked);
            pos += secret->size();
        } else {
            const std::size_t length = decode_utf8_at(line, pos).length;
            out.append(line.substr(pos, length));
            ++out_chars;
            pos += length;
        }
    }
    return out;
}

// The first characters of a non-blank line, with the ellipsis when some were cut.
std::string cut_title(std::string_view line) {
    // A shorter byte size means that something was cut, so a line of exactly 40 characters gets no
    // ellipsis.
    std::string title(cut_chars(line, kTitleMaxChars));
    if (title.size() < line.size()) {
        title += kEllipsis;
    }
    return title;
}

// Service and user name together make the title, then either one alone. The content is used only
// when both are missing.
std::string account_title(const nlohmann::json& meta, std::string_view content) {
    const std::string service = string_field(meta, "service");
    const std::string username = string_field(meta, "username");
    if (!service.empty() && !username.empty()) {
        return service + " (" + username + ")";
    }
    if (!service.empty()) {
        return service + " 账号";
    }
    if (!username.empty()) {
        return "账号 (" + username + ")";
    }
    // The first line may hold the password itself ("login: bob  password: x"); unlike an API
    // key, no character of a password is shown.
    const std::string_view line = first_content_line(content);
    if (line.empty()) {
        return std::string(kUntitled);
    }
    // Masking has to precede the cut: a password cut in half at the limit would no longer match,
    // and its beginning would show. The replacement has a fixed length, so it does not reveal how
    // long the secret is.
    return cut_title(mask_secrets_in_line(
        line, {string_field(meta, "password"), string_field(meta, "two_factor_key")},
        [](std::string_view) { return std::string(kHiddenSecret); }));
}

// An api title never shows a secret of the first line in full.
std::string api_title(const nlohmann::json& meta, std::string_view content) {
    // Secrets come both from the given metadata and from a fresh parse of the content, so a key
    // that the metadata lacks can still be masked. Duplicates do no harm, as the first match wins.
    std::vector<std::string> secrets = sensitive_values(meta);
    std::vector<std::string> parsed = sensitive_values(parse_api_config(trim(content)));
    secrets.insert(secrets.end(), parsed.begin(), parsed.end());
    const std::string_view line = first_content_line(content);
    if (line.empty()) {
        return std::string(kUntitled);
    }
    return cut_title(mask_secrets_in_line(line, std::move(secrets)));
}

// Types without a case here, such as "url" and "wallet", are titled by their first non-blank line.
std::string suggest_title_for_valid_text(std::string_view type, const nlohmann::json& meta,
                                         std::string_view content) {
    if (type == "card") {
        return card_title(meta);
    }
    if (type == "account") {
        return account_title(meta, content);
    }
    if (type == "api") {
        return api_title(meta, content);
    }
    return title_from_text(content);
}

}  // namespace

nlohmann::json build_meta_for_type(std::string_view type, std::string_view content) {
    if (!is_valid_utf8(content)) {
        // The repaired string is a temporary that lives until the call returns. The views taken
        // from it stay valid during parsing, and the returned json owns its strings.
        return build_meta_for_valid_text(type, to_valid_utf8(content));
    }
    return build_meta_for_valid_text(type, content);
}

// True as soon as one group has a non-empty "fields" array. An empty list, or groups whose
// "fields" are missing, empty or not an array, give false.
bool meta_has_field_groups(const std::vector<nlohmann::json>& groups) {
    return std::ranges::any_of(groups, [](const nlohmann::json& group) {
        if (!group.is_object()) {
            return false;
        }
        const auto fields = group.find("fields");
        return fields != group.end() && fields->is_array() && !fields->empty();
    });
}

std::string suggest_title(std::string_view type, const nlohmann::json& meta,
                          std::string_view content) {
    if (!is_valid_utf8(content)) {
        return suggest_title_for_valid_text(type, meta, to_valid_utf8(content));
    }
    return suggest_title_for_valid_text(type, meta, content);
}

std::string title_from_text(std::string_view text) {
    if (!is_valid_utf8(text)) {
        // The recursion ends after one step provided that to_valid_utf8 returns text that passes
        // the check above.
        return title_from_text(to_valid_utf8(text));
    }
    const std::string_view line = first_content_line(text);
    return line.empty() ? std::string(kUntitled) : cut_title(line);
}

}  // namespace tekamo
