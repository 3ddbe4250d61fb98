/*
 * Extracts payment-card fields from free text into a flat JSON object, and offers the brand and
 * checksum tests on their own. For the number and the expiry, a labelled form is tried before a
 * bare one. The brand comes from the leading digits, with words in the text as fallback. Parsing
 * does not run the Luhn check, so a caller that needs it must call it separately. No state is kept
 * between calls.
 */
#include "detect/card.h"

#include <array>
#include <string>

#include "common/text.h"
#include "detect/patterns.h"

namespace tekamo {

namespace {

// Both bounds count digits only, after spaces and other separators are dropped. A labelled number
// must have at least 15, while the Luhn check starts at 13.
constexpr std::size_t kMinLabelledDigits = 15;
constexpr std::size_t kMaxLabelledDigits = 19;
constexpr std::size_t kMinLuhnDigits = 13;
constexpr std::size_t kMaxLuhnDigits = 19;

// Tested in this fixed order and the first name found wins: "中国工商银行" before "工商银行".
constexpr std::array<std::string_view, 30> kIssuerNames = {
    "招商银行",    "中国工商银行", "工商银行",        "中国建设银行", "建设银行",
    "中国银行",    "中国农业银行", "农业银行",        "交通银行",     "中信银行",
    "浦发银行",    "民生银行",     "广发银行",        "平安银行",     "兴业银行",
    "华夏银行",    "光大银行",     "邮储银行",        "汇丰",         "花旗",
    "Capital One", "Chase",        "Bank of America", "BOA",          "Wells Fargo",
    "Citibank",    "Barclays",     "Revolut",         "Wise",         "American Express",
};

// Gives an empty string both when the pattern does not match and when the group took no part in
// the match, so callers cannot tell the two apart.
std::string trimmed_group(const Regex& pattern, std::string_view text, std::size_t group) {
    const auto match = pattern.find(text);
    if (!match) {
        return {};
    }
    const auto value = match->group(text, group);
    return value ? std::string(trim(*value)) : std::string();
}

// A label wins only if its value holds 15 to 19 digits. With 12 digits after the label, the search
// starts again over the whole text with the bare pattern, whose match is returned without a length
// test here.
std::string card_number_of(std::string_view text) {
    if (const auto labelled = card_number_label_pattern().find(text)) {
        std::string digits = ascii_digits(labelled->group(text, 1).value_or(""));
        if (digits.size() >= kMinLabelledDigits && digits.size() <= kMaxLabelledDigits) {
            return digits;
        }
    }
    if (const auto bare = card_number_pattern().find(text)) {
        return ascii_digits(bare->whole.of(text));
    }
    return {};
}

// The labelled form keeps what the user wrote, with the separator made a slash and spaces gone.
std::string labelled_expiry(std::string_view written) {
    constexpr std::string_view kFullWidthSlash = "／";
    std::string expiry;
    for (std::size_t i = 0; i < written.size(); ++i) {
        // The full-width slash takes three bytes in UTF-8. The index moves on by two here and the
        // loop adds the third, so no stray byte of it reaches the result.
        if (written.substr(i, kFullWidthSlash.size()) == kFullWidthSlash) {
            expiry += '/';
            i += kFullWidthSlash.size() - 1;
        } else if (written[i] == '-') {
            expiry += '/';
        } else if (written[i] != ' ') {
            expiry += written[i];
        }
    }
    return expiry;
}

// The two forms differ in year width: a bare year 2027 is cut to 27, while a labelled 08-2027
// becomes 08/2027 with all its digits.
std::string expiry_of(std::string_view text) {
    if (const auto labelled = card_expiry_label_pattern().find(text)) {
        return labelled_expiry(labelled->group(text, 1).value_or(""));
    }
    if (const auto bare = card_expiry_pattern().find(text)) {
        const std::string_view month = bare->group(text, 1).value_or("");
        std::string_view year = bare->group(text, 2).value_or("");
        if (year.size() == 4) {
            year.remove_prefix(2);
        }
        return std::string(month) + "/" + std::string(year);
    }
    return {};
}

// A known name anywhere in the text beats an explicit issuer label, which is read only when the
// whole list fails.
std::string issuer_of(std::string_view text) {
    for (const std::string_view name : kIssuerNames) {
        if (contains(text, name)) {
            return std::string(name);
        }
    }
    return trimmed_group(card_issuer_label_pattern(), text, 1);
}

// The Latin names are matched in lower case, the Chinese one against the original text. The test
// order decides when several appear: a text naming both Visa and Mastercard gives "mastercard".
std::string_view brand_from_words(std::string_view text) {
    const std::string lower = ascii_lower(text);
    if (contains(lower, "mastercard")) {
        return "mastercard";
    }
    if (contains(lower, "visa")) {
        return "visa";
    }
    if (contains(lower, "amex") || contains(lower, "american express")) {
        return "amex";
    }
    if (contains(lower, "unionpay") || contains(text, "银联")) {
        return "unionpay";
    }
    if (contains(lower, "jcb")) {
        return "jcb";
    }
    if (contains(lower, "discover")) {
        return "discover";
    }
    return "other";
}

}  // namespace

nlohmann::json parse_bank_card(std::string_view text) {
    const std::string_view trimmed = trim(text);
    const std::string number = card_number_of(trimmed);
    // An empty number also yields "other", so a text without a usable number can still get its
    // brand from words.
    std::string_view brand = card_brand(number);
    if (brand == "other") {
        brand = brand_from_words(trimmed);
    }
    // Each key is set even when nothing was found; a missing value is an empty string, not null or
    // an absent key.
    nlohmann::json meta = nlohmann::json::object();
    meta["schema"] = 1;
    meta["card_number"] = number;
    meta["card_holder"] = trimmed_group(card_holder_label_pattern(), trimmed, 1);
    meta["expiry"] = expiry_of(trimmed);
    meta["cvv"] = trimmed_group(card_cvv_label_pattern(), trimmed, 1);
    meta["card_type"] = brand;
    meta["issuer"] = issuer_of(trimmed);
    meta["note"] = "";
    return meta;
}

std::string_view card_brand(std::string_view digits_text) {
    const std::string digits = ascii_digits(digits_text);
    const auto begins = [&digits](std::string_view prefix) { return starts_with(digits, prefix); };
    if (begins("4")) {
        return "visa";
    }
    if (begins("51") || begins("52") || begins("53") || begins("54") || begins("55")) {
        return "mastercard";
    }
    // The size guard keeps std::stoi from throwing on an empty string. The four-digit range
    // includes both ends: 2720 is "mastercard", 2721 falls through to "other".
    if (digits.size() >= 4) {
        const int first_four = std::stoi(digits.substr(0, 4));
        if (first_four >= 2221 && first_four <= 2720) {
            return "mastercard";
        }
    }
    if (begins("34") || begins("37")) {
        return "amex";
    }
    if (begins("62")) {
        return "unionpay";
    }
    if (begins("35")) {
        return "jcb";
    }
    if (begins("6011") || begins("65")) {
        return "discover";
    }
    return "other";
}

bool luhn_valid(std::string_view digits_text) {
    const std::string digits = ascii_digits(digits_text);
    // The length test also rejects text without digits, whose sum of 0 would otherwise pass as a
    // multiple of 10.
    if (digits.size() < kMinLuhnDigits || digits.size() > kMaxLuhnDigits) {
        return false;
    }
    int sum = 0;
    bool doubled = false;
    // Runs from the right, because doubling starts at the second digit from the end whatever the
    // length. Taking 9 off a two-digit product equals adding its digits: 8 doubles to 16 and
    // counts as 7. For 4111111111111111 the doubled digits give 8 + 14 and the others 8; the sum
    // of 30 is valid.
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        int value = *it - '0';
        if (doubled) {
            value *= 2;
            if (value > 9) {
                value -= 9;
            }
        }
        sum += value;
        doubled = !doubled;
    }
    return sum % 10 == 0;
}

}  // namespace tekamo
