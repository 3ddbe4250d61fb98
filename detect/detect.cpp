/*
 * Classifies a text by running detectors from the most specific to the loosest and returning at
 * the first that accepts it. Invalid UTF-8 is repaired first, then the text is trimmed, and the
 * detectors work on that trimmed view. A winning detector's parser supplies the metadata; plain
 * text and prompts get an empty object. The order is part of the behaviour, since one text can
 * satisfy several tests. The result can then be turned into JSON with a fixed key order.
 */
#include "detect/detect.h"

#include "common/json_convert.h"

#include <array>
#include <vector>

#include "common/text.h"
#include "detect/account.h"
#include "detect/api_config.h"
#include "detect/card.h"
#include "detect/patterns.h"
#include "detect/url_list.h"
#include "detect/wallet.h"

namespace tekamo {

namespace {

// The prompt limit counts characters, the URL limit bytes.
constexpr std::size_t kPromptMinChars = 121;
constexpr std::size_t kUrlListFreeBytes = 300;

// Each inner list is a pair starting with a string, so the JSON library builds an object from them
// rather than an array.
nlohmann::json wallet_meta(std::string_view address, std::string_view chain,
                           std::string_view status, std::string_view context) {
    const WalletChains chains = wallet_chain_candidates(chain, context);
    return {{"address", address},
            {"chain", chains.chosen},
            {"chains", chains.candidates},
            {"checksum", status}};
}

// A number pattern or number label is required first. A card keyword or an expiry then settles it
// without a Luhn check, so a mistyped number beside such a word still counts as a card.
bool is_card(std::string_view text, bool multi_line) {
    if (!card_number_pattern().test(text) && !card_number_label_pattern().test(text)) {
        return false;
    }
    if (card_keyword_pattern().test(text) || card_expiry_pattern().test(text)) {
        return true;
    }
    // Several lines with a number but no keyword or expiry are refused before the Luhn test, since
    // the digits of all lines would run together into one number.
    if (multi_line) {
        return false;
    }
    // A bare number alone on its line must look like a real card number to count.
    const std::string digits = ascii_digits(text);
    return digits.size() >= 15 && digits.size() <= 19 && luhn_valid(digits) &&
           card_brand(digits) != "other";
}

// The pieces of `line` between occurrences of `separator`, each trimmed, empty ones dropped.

bool is_separator_account_line(std::string_view line) {
    static constexpr std::array<std::string_view, 5> kSeparators = {"----", "---", "--", "|", "\t"};
    for (const std::string_view separator : kSeparators) {
        if (!contains(line, separator)) {
            continue;
        }
        const auto pieces = split_trimmed(line, separator);
        // Empty pieces are dropped, so a line with a separator only at its start or end yields one
        // piece and the next separator gets its turn.
        if (pieces.size() < 2) {
            continue;
        }
        // With these separators the email may stand in any piece; the colon form below accepts it
        // only in the first.
        for (const std::string_view piece : pieces) {
            if (email_pattern().test(piece)) {
                return true;
            }
        }
    }
    // An address's own colons never make a user-colon-password line.
    if (starts_with(line, "http:") || starts_with(line, "https:") || starts_with(line, "wss:")) {
        return false;
    }
    if (!contains(line, ":")) {
        return false;
    }
    const auto pieces = split_trimmed(line, ":");
    return pieces.size() >= 2 && email_pattern().test(pieces.front());
}

// One matching line is enough. Failing that, the labels are tested over the whole text, so the
// login and the password may sit on different lines.
bool is_account(std::string_view text) {
    for (const std::string_view raw_line : split_lines(text)) {
        const std::string_view line = trim(raw_line);
        if (!line.empty() && is_separator_account_line(line)) {
            return true;
        }
    }
    return (email_pattern().test(text) || account_label_pattern().test(text)) &&
           password_label_pattern().test(text);
}

bool non_empty_string(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    // The type test must come before get_ref, which throws when the value is not a string.
    return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

bool non_empty_array(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_array() && !it->empty();
}

// A provider alone does not count as a find; at least one of these five fields must hold
// something.
bool api_config_found(const nlohmann::json& config) {
    return config.is_object() &&
           (non_empty_string(config, "base_url") || non_empty_string(config, "api_key") ||
            non_empty_string(config, "model") || non_empty_array(config, "groups") ||
            non_empty_array(config, "platforms"));
}

bool is_url_text(std::string_view text, bool multi_line) {
    const std::vector<Match> matches = url_pattern().find_all(text);
    if (matches.empty()) {
        return false;
    }
    // A single URL is accepted only when it fills the whole line; otherwise at least two matches
    // are needed.
    const bool single_url_line = !multi_line &&
                                 (starts_with(text, "http://") || starts_with(text, "https://")) &&
                                 !contains(text, " ");
    if (single_url_line) {
        return true;
    }
    if (matches.size() < 2) {
        return false;
    }
    std::size_t url_bytes = 0;
    for (const Match& match : matches) {
        url_bytes += match.whole.length();
    }
    // The subtraction is unsigned and relies on matches that do not overlap; a larger URL total
    // would wrap around.
    const std::size_t other_bytes = text.size() - url_bytes;
    // Up to 300 other bytes always pass. The second limit takes over once the URLs exceed 150
    // bytes: 200 bytes of URLs allow 400 bytes of other text.
    return other_bytes <= kUrlListFreeBytes || other_bytes <= 2 * url_bytes;
}

DetectResult detect_valid_text(std::string_view text) {
    const std::string_view trimmed = trim(text);
    const bool multi_line = is_multi_line(trimmed);

    // Addresses are tried on single-line text only, and first. This is the one branch that fills
    // the checksum; the others leave it unset.
    if (!multi_line && is_wallet_address(trimmed)) {
        const WalletCheck check = check_wallet_address(trimmed);
        return {"wallet", wallet_meta(trimmed, check.chain, check.status, trimmed), check.status};
    }
    if (!trimmed.empty() && is_card(trimmed, multi_line)) {
        return {"card", parse_bank_card(trimmed), std::nullopt};
    }
    // A text that looks like an API configuration is never an account, even when the parser
    // then finds nothing in it.
    const bool api_like = !trimmed.empty() && looks_like_api_config(trimmed);
    if (!trimmed.empty() && !api_like && is_account(trimmed)) {
        return {"account", parse_account(trimmed), std::nullopt};
    }
    // When the parser finds nothing, control goes on to the URL and prompt tests instead of
    // returning an empty configuration.
    if (api_like) {
        nlohmann::json config = parse_api_config(trimmed);
        if (api_config_found(config)) {
            return {"api", std::move(config), std::nullopt};
        }
    }
    if (is_url_text(trimmed, multi_line)) {
        return {"url", parse_url_list(trimmed), std::nullopt};
    }
    // With no detector matching, any multi-line text is a prompt however short. A single line of
    // 120 characters is "text", one of 121 is "prompt".
    const bool prompt = multi_line || char_count(trimmed) >= kPromptMinChars;
    return {prompt ? "prompt" : "text", nlohmann::json::object(), std::nullopt};
}

}  // namespace

DetectResult detect_text_type(std::string_view text) {
    // The patterns need valid UTF-8; callers check at entry, this keeps a stray caller safe.
    if (!is_valid_utf8(text)) {
        return detect_valid_text(to_valid_utf8(text));
    }
    return detect_valid_text(text);
}

nlohmann::ordered_json detect_result_json(const DetectResult& result) {
    // The explicit copy is a temporary, so it selects the rvalue overload. Passing the argument on
    // directly would make this function call itself without end.
    return detect_result_json(DetectResult(result));
}

// Moves the fields out, so the caller's result should not be read afterwards. The ordered JSON
// type keeps insertion order, which makes the order of these assignments the output order.
nlohmann::ordered_json detect_result_json(DetectResult&& result) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["type"] = std::move(result.type);
    out["meta"] = to_ordered_json(std::move(result.meta));
    if (result.checksum) {
        out["checksum"] = std::move(*result.checksum);
    } else {
        out["checksum"] = nullptr;
    }
    return out;
}

}  // namespace tekamo
