#include "detect/account.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "detect/patterns.h"

namespace tekamo {

namespace {

// Every value is a view into the trimmed input, which outlives the parse.
struct AccountFields {
    std::string_view service;
    std::string_view username;
    std::string_view password;
    std::string_view recovery_email;
    std::string_view two_factor_key;
    std::vector<std::pair<std::string_view, std::string_view>> extra_fields;
};

bool holds_email(std::string_view text) {
    return email_pattern().test(text);
}

// One step over `rest`: the next trimmed, non-empty piece before `separator`.
std::optional<std::string_view> next_piece(std::string_view& rest, bool& done,
                                           std::string_view separator) {
    while (!done) {
        std::string_view piece = rest;
        const std::size_t at = rest.find(separator);
        if (at == std::string_view::npos) {
            rest = {};
            done = true;
        } else {
            piece = rest.substr(0, at);
            rest.remove_prefix(at + separator.size());
        }
        piece = trim(piece);
        if (!piece.empty()) {
            return piece;
        }
    }
    return std::nullopt;
}

// ---- Separator lines ----

std::optional<std::string_view> choose_separator(std::string_view line) {
    for (const std::string_view separator : {"----", "---", "--", "|", "\t"}) {
        if (contains(line, separator)) {
            return separator;
        }
    }
    // A bare URL would otherwise split at the colon after its scheme.
    if (starts_with(line, "http:") || starts_with(line, "https:") || starts_with(line, "wss:")) {
        return std::nullopt;
    }
    if (!contains(line, ":")) {
        return std::nullopt;
    }
    TrimmedPieces pieces{line, U':'};
    const auto first = next_trimmed_piece(pieces);
    const auto second = next_trimmed_piece(pieces);
    if (first && second && holds_email(*first)) {
        return ":";
    }
    return std::nullopt;
}

// 16 to 64 base32 characters once the spaces between groups are left out.
bool has_two_factor_shape(std::string_view part) {
    std::size_t length = 0;
    for (const char c : part) {
        if (c == ' ') {
            continue;
        }
        if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) {
            return false;
        }
        ++length;
    }
    return length >= 16 && length <= 64;
}

void read_trailing_parts(const std::vector<std::string_view>& parts, std::size_t from,
                         AccountFields& fields) {
    for (std::size_t i = from; i < parts.size(); ++i) {
        const std::string_view part = parts[i];
        if (contains(part, "@") && fields.recovery_email.empty()) {
            fields.recovery_email = part;
        } else if (has_two_factor_shape(part) && fields.two_factor_key.empty()) {
            fields.two_factor_key = part;
        } else {
            fields.extra_fields.emplace_back("Extra", part);
        }
    }
}

// True when the line was read as one record of separated fields.
bool read_separator_line(std::string_view line, AccountFields& fields) {
    const auto separator = choose_separator(line);
    if (!separator) {
        return false;
    }
    const std::vector<std::string_view> parts = split_trimmed(line, *separator);
    if (parts.size() < 2) {
        return false;
    }
    std::size_t k = 0;
    while (k < parts.size() && !holds_email(parts[k])) {
        ++k;
    }
    if (k == parts.size()) {
        return false;
    }
    if (k > 0) {
        fields.service = parts[0];
    }
    fields.username = parts[k];
    if (k + 1 < parts.size()) {
        fields.password = parts[k + 1];
    }
    read_trailing_parts(parts, k + 2, fields);
    return true;
}

// ---- Labelled and bare lines ----

enum class KeyClass { service, recovery, user, password, two_factor, other };

KeyClass classify_key(std::string_view key) {
    const std::string lower = ascii_lower(key);
    if (contains_any(lower, {"service", "platform", "平台", "服务"})) {
        return KeyClass::service;
    }
    // Before the user class: a recovery-mailbox label also names a mailbox.
    if (contains_any(lower, {"recovery", "辅助邮箱", "恢复邮箱", "备用邮箱"})) {
        return KeyClass::recovery;
    }
    if (contains_any(lower, {"email", "user", "account", "邮箱", "账号", "用户名"})) {
        return KeyClass::user;
    }
    if (contains_any(lower, {"pass", "pwd", "密码"})) {
        return KeyClass::password;
    }
    if (contains_any(lower, {"2fa", "totp", "otp", "双重认证", "两步验证", "谷歌验证"})) {
        return KeyClass::two_factor;
    }
    return KeyClass::other;
}

void fill_if_empty(std::string_view& field, std::string_view value) {
    if (field.empty()) {
        field = value;
    }
}

void read_labelled_line(std::string_view key, std::string_view value, AccountFields& fields) {
    switch (classify_key(key)) {
        case KeyClass::service:
            fields.service = value;
            break;
        case KeyClass::recovery:
            fill_if_empty(fields.recovery_email, value);
            break;
        case KeyClass::user:
            fill_if_empty(fields.username, value);
            break;
        case KeyClass::password:
            fill_if_empty(fields.password, value);
            break;
        case KeyClass::two_factor:
            fill_if_empty(fields.two_factor_key, value);
            break;
        case KeyClass::other:
            if (!value.empty()) {
                fields.extra_fields.emplace_back(key, value);
            }
            break;
    }
}

void read_bare_line(std::string_view line, AccountFields& fields) {
    const bool email = holds_email(line);
    if (fields.username.empty()) {
        if (email) {
            fields.username = line;
        }
    } else if (fields.password.empty()) {
        if (!email) {
            fields.password = line;
        }
    } else if (fields.recovery_email.empty() && email) {
        fields.recovery_email = line;
    }
}

// The key and value of a labelled line: split at its first ":", else its first "：", else its
// first "=".
std::optional<std::pair<std::string_view, std::string_view>> split_label(std::string_view line) {
    for (const std::string_view delimiter : {":", "：", "="}) {
        if (const std::size_t at = line.find(delimiter); at != std::string_view::npos) {
            return std::pair(trim(line.substr(0, at)), trim(line.substr(at + delimiter.size())));
        }
    }
    return std::nullopt;
}

void read_label_or_bare_line(std::string_view line, AccountFields& fields) {
    if (const auto label = split_label(line)) {
        read_labelled_line(label->first, label->second, fields);
    } else {
        read_bare_line(line, fields);
    }
}

// ---- Lines that hold several labels ----

constexpr std::size_t kKeyClassCount = static_cast<std::size_t>(KeyClass::other) + 1;
using KeyClassCounts = std::array<int, kKeyClassCount>;

std::size_t class_index(KeyClass key_class) {
    return static_cast<std::size_t>(key_class);
}

// How many lines have a key of each class.
KeyClassCounts count_line_keys(const std::vector<std::string_view>& lines) {
    KeyClassCounts counts{};
    for (const std::string_view line : lines) {
        if (const auto label = split_label(line)) {
            ++counts[class_index(classify_key(label->first))];
        }
    }
    return counts;
}

bool field_is_empty(const AccountFields& fields, KeyClass key_class) {
    switch (key_class) {
        case KeyClass::service:
            return fields.service.empty();
        case KeyClass::recovery:
            return fields.recovery_email.empty();
        case KeyClass::user:
            return fields.username.empty();
        case KeyClass::password:
            return fields.password.empty();
        case KeyClass::two_factor:
            return fields.two_factor_key.empty();
        case KeyClass::other:
            break;
    }
    return false;
}

struct Word {
    std::size_t begin;
    std::size_t end;
};

std::vector<Word> words_from(std::string_view line, std::size_t from) {
    constexpr std::size_t kNoWord = std::string_view::npos;
    std::vector<Word> words;
    std::size_t begin = kNoWord;
    for (std::size_t pos = from; pos < line.size();) {
        const DecodedChar decoded = decode_utf8_at(line, pos);
        if (is_white_space(decoded.code_point)) {
            if (begin != kNoWord) {
                words.push_back({begin, pos});
                begin = kNoWord;
            }
        } else if (begin == kNoWord) {
            begin = pos;
        }
        pos += decoded.length;
    }
    if (begin != kNoWord) {
        words.push_back({begin, line.size()});
    }
    return words;
}

std::size_t delimiter_length_at(std::string_view line, std::size_t pos) {
    const std::string_view rest = line.substr(std::min(pos, line.size()));
    if (starts_with(rest, ":") || starts_with(rest, "=")) {
        return 1;
    }
    return starts_with(rest, "：") ? std::string_view("：").size() : 0;
}

// A label met inside a value: the value before `begin` ends there, the label's own value starts
// at `value_begin`.
struct InnerLabel {
    std::size_t begin;
    std::string_view label;
    std::size_t value_begin;
};

bool holds_delimiter(std::string_view text) {
    return contains_any(text, {":", "：", "="});
}

// The label that word `i` is, when a delimiter ends it (inside the word or as the next word's
// first character). The word before it joins it when that word alone is a label of the same
// class, so "Recovery email" and "User name" read as one label.
std::optional<InnerLabel> label_at_word(std::string_view line, const std::vector<Word>& words,
                                        std::size_t i, std::size_t segment_begin) {
    const Word word = words[i];
    std::size_t label_end = word.begin;
    while (label_end < word.end && delimiter_length_at(line, label_end) == 0) {
        ++label_end;
    }
    if (label_end == word.begin) {
        return std::nullopt;
    }
    std::size_t value_begin = label_end + delimiter_length_at(line, label_end);
    if (label_end == word.end) {
        if (i + 1 == words.size() || delimiter_length_at(line, words[i + 1].begin) == 0) {
            return std::nullopt;
        }
        value_begin = words[i + 1].begin + delimiter_length_at(line, words[i + 1].begin);
    }
    std::size_t begin = word.begin;
    // The word before joins only when the value keeps a non-blank part ahead of it.
    if (i > 0 && words[i - 1].begin > segment_begin &&
        !trim(line.substr(segment_begin, words[i - 1].begin - segment_begin)).empty()) {
        const Word before = words[i - 1];
        const std::string_view previous = line.substr(before.begin, before.end - before.begin);
        const KeyClass previous_class = classify_key(previous);
        if (!holds_delimiter(previous) && previous_class != KeyClass::other &&
            classify_key(line.substr(before.begin, label_end - before.begin)) == previous_class) {
            begin = before.begin;
        }
    }
    return InnerLabel{begin, line.substr(begin, label_end - begin), value_begin};
}

// One labelled line that packs several labels ("user: alice  password: x") is read as one line
// per label. A value is cut only at a word that follows white space and a non-blank part of
// that value, and is one of the parser's own labels (service, recovery, user, password,
// two-factor) directly followed by ":", "：" or "=" (blanks between allowed). The label must
// also name a field that is still empty, that no other label on this line fills and that no
// other line of the text is keyed by: so a password holding "x password: y" in a multi-line
// account stays whole, and no value is cut only to be dropped.
class LabelledLineReader {
  public:
    LabelledLineReader(std::string_view line, const KeyClassCounts& other_lines,
                       AccountFields& fields)
        : line_(line),
          colon_(line.find(':')),
          wide_colon_(line.find("：")),
          equals_(line.find('=')),
          other_lines_(other_lines),
          fields_(fields) {}

    void read() {
        const std::size_t first_delimiter = std::min({colon_, wide_colon_, equals_});
        if (first_delimiter == std::string_view::npos) {
            read_bare_line(line_, fields_);
            return;
        }
        const std::size_t value_begin =
            first_delimiter + delimiter_length_at(line_, first_delimiter);
        const std::vector<Word> words = words_from(line_, value_begin);
        std::optional<std::string_view> key;  // none while the line's own key is open
        std::size_t segment_begin = value_begin;
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (words[i].begin <= segment_begin) {
                continue;
            }
            const auto inner = label_at_word(line_, words, i, segment_begin);
            if (!inner || !may_cut(key, segment_begin, *inner)) {
                continue;
            }
            read_segment(key, segment_begin, inner->begin);
            key = inner->label;
            segment_begin = inner->value_begin;
        }
        read_segment(key, segment_begin, line_.size());
    }

  private:
    // The line's own key and value when its text ends at `end`, as a labelled line splits them;
    // from the delimiter positions found once, so that trying each label costs no rescan.
    std::pair<std::string_view, std::string_view> own_label(std::size_t end) const {
        std::size_t at = equals_;
        if (colon_ < end) {
            at = colon_;
        } else if (wide_colon_ < end) {
            at = wide_colon_;
        }
        const std::size_t value_begin = at + delimiter_length_at(line_, at);
        return {trim(line_.substr(0, at)), trim(line_.substr(value_begin, end - value_begin))};
    }

    KeyClass own_key_class(std::size_t end) {
        const std::string_view own_key = own_label(end).first;
        if (own_key.size() != own_key_size_) {
            own_key_size_ = own_key.size();
            own_key_class_ = classify_key(own_key);
        }
        return own_key_class_;
    }

    bool may_cut(std::optional<std::string_view> key, std::size_t segment_begin,
                 const InnerLabel& inner) {
        const KeyClass label_class = classify_key(inner.label);
        if (label_class == KeyClass::other || seen_[class_index(label_class)] ||
            !field_is_empty(fields_, label_class) || other_lines_[class_index(label_class)] != 0) {
            return false;
        }
        if (key) {
            return label_class != classify_key(*key) &&
                   !trim(line_.substr(segment_begin, inner.begin - segment_begin)).empty();
        }
        return label_class != own_key_class(inner.begin) && !own_label(inner.begin).second.empty();
    }

    void read_segment(std::optional<std::string_view> key, std::size_t segment_begin,
                      std::size_t end) {
        if (!key) {
            seen_[class_index(own_key_class(end))] = true;
            read_label_or_bare_line(line_.substr(0, end), fields_);
            return;
        }
        seen_[class_index(classify_key(*key))] = true;
        read_labelled_line(trim(*key), trim(line_.substr(segment_begin, end - segment_begin)),
                           fields_);
    }

    std::string_view line_;
    std::size_t colon_;
    std::size_t wide_colon_;
    std::size_t equals_;
    const KeyClassCounts& other_lines_;
    AccountFields& fields_;
    std::array<bool, kKeyClassCount> seen_{};
    std::size_t own_key_size_ = std::string_view::npos;
    KeyClass own_key_class_ = KeyClass::other;
};

void read_labelled_lines(const std::vector<std::string_view>& lines, AccountFields& fields) {
    KeyClassCounts keyed = count_line_keys(lines);
    for (const std::string_view line : lines) {
        KeyClassCounts other_lines = keyed;
        if (const auto label = split_label(line)) {
            --other_lines[class_index(classify_key(label->first))];
        }
        LabelledLineReader(line, other_lines, fields).read();
    }
}

// ---- Service inference ----

// Marks every occurrence of `needle` in `text`, overlapping ones included, in linear time
// (a plain repeated find would compare a long secret again at every position it repeats at).
void mark_occurrences(std::string_view text, std::string_view needle, std::vector<bool>& marked) {
    std::vector<std::size_t> border(needle.size(), 0);
    for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
        while (k > 0 && needle[i] != needle[k]) {
            k = border[k - 1];
        }
        if (needle[i] == needle[k]) {
            ++k;
        }
        border[i] = k;
    }
    std::size_t matched = 0;
    std::size_t marked_until = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        while (matched > 0 && text[i] != needle[matched]) {
            matched = border[matched - 1];
        }
        if (text[i] == needle[matched]) {
            ++matched;
        }
        if (matched == needle.size()) {
            for (std::size_t j = std::max(i + 1 - needle.size(), marked_until); j <= i; ++j) {
                marked[j] = true;
            }
            marked_until = i + 1;
            matched = border[matched - 1];
        }
    }
}

// The text with every run of secret characters replaced by one space, so that no part of a
// password or two-factor key can be read as a service keyword or a service line, and the text
// on either side of a secret cannot join into a keyword.
std::string blank_secrets(std::string_view text, std::string_view password,
                          std::string_view two_factor_key) {
    std::vector<bool> secret(text.size(), false);
    for (const std::string_view value : {password, two_factor_key}) {
        if (!value.empty()) {
            mark_occurrences(text, value, secret);
        }
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!secret[i]) {
            out += text[i];
        } else if (i == 0 || !secret[i - 1]) {
            out += ' ';
        }
    }
    return out;
}

bool has_mail_domain(std::string_view address, std::initializer_list<std::string_view> domains) {
    const std::string lower = ascii_lower(address);
    for (const std::string_view domain : domains) {
        if (ends_with(lower, "@" + std::string(domain))) {
            return true;
        }
    }
    return false;
}

bool is_host_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Two hyphens in a row never stand in a host name here: they are the account separator.
bool is_hyphen_run(std::string_view text, std::size_t at) {
    return at + 1 < text.size() && text[at] == '-' && text[at + 1] == '-';
}

// X's short domain as a host name of its own (or a subdomain of it), so that hosts such as
// dropbox.com or netflix.com that merely end in the same letters do not count.
bool names_x_domain(std::string_view lower) {
    constexpr std::string_view domain = "x.com";
    for (std::size_t at = lower.find(domain); at != std::string_view::npos;
         at = lower.find(domain, at + 1)) {
        const std::size_t end = at + domain.size();
        const bool left_clear = at == 0 || !is_host_character(lower[at - 1]) ||
                                (at >= 2 && is_hyphen_run(lower, at - 2));
        const bool right_clear =
            end == lower.size() || !is_host_character(lower[end]) || is_hyphen_run(lower, end);
        if (left_clear && right_clear) {
            return true;
        }
    }
    return false;
}

// Keyword rules over the lower-cased text, with the two recovery-address rules in their places.
std::string_view service_from_keywords(std::string_view lower, const AccountFields& fields) {
    if (contains_any(lower, {"google", "谷歌"}) ||
        has_mail_domain(fields.recovery_email, {"gmail.com"})) {
        return "Google";
    }
    if (contains_any(lower, {"microsoft", "微软"}) ||
        has_mail_domain(fields.recovery_email, {"outlook.com"})) {
        return "Microsoft";
    }
    if (contains(lower, "qq")) {
        return "QQ";
    }
    if (contains(lower, "网易")) {
        return "网易";
    }
    if (contains(lower, "github")) {
        return "GitHub";
    }
    if (contains(lower, "twitter") || names_x_domain(lower)) {
        return "X / Twitter";
    }
    if (contains(lower, "facebook")) {
        return "Facebook";
    }
    if (contains(lower, "telegram")) {
        return "Telegram";
    }
    if (contains(lower, "apple")) {
        return "Apple";
    }
    if (contains_any(lower, {"openai", "chatgpt"})) {
        return "OpenAI";
    }
    if (contains_any(lower, {"claude", "anthropic"})) {
        return "Anthropic";
    }
    return {};
}

std::string_view service_from_username(std::string_view username) {
    if (has_mail_domain(username, {"gmail.com"})) {
        return "Google";
    }
    if (has_mail_domain(username, {"outlook.com", "hotmail.com", "live.com"})) {
        return "Microsoft";
    }
    if (has_mail_domain(username, {"qq.com"})) {
        return "QQ";
    }
    if (has_mail_domain(username, {"163.com", "126.com"})) {
        return "网易";
    }
    if (has_mail_domain(username, {"icloud.com"})) {
        return "Apple";
    }
    return {};
}

// A short first line without any label or address names the service.
std::string service_from_first_line(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    line = trim(line);
    if (line.empty() || char_count(line) > 15 || contains_any(line, {":", "：", "=", "@"})) {
        return {};
    }
    return std::string(line);
}

std::string infer_service(std::string_view text, const AccountFields& fields) {
    if (const std::string_view service = service_from_username(fields.username); !service.empty()) {
        return std::string(service);
    }
    const std::string blanked = blank_secrets(text, fields.password, fields.two_factor_key);
    if (const std::string_view service = service_from_keywords(ascii_lower(blanked), fields);
        !service.empty()) {
        return std::string(service);
    }
    return service_from_first_line(blanked);
}

nlohmann::json to_meta(const AccountFields& fields, std::string_view service) {
    nlohmann::json extra = nlohmann::json::array();
    for (const auto& [key, value] : fields.extra_fields) {
        extra.push_back({{"key", key}, {"value", value}});
    }
    nlohmann::json meta = nlohmann::json::object();
    meta["schema"] = 1;
    meta["service"] = service;
    meta["username"] = fields.username;
    meta["password"] = fields.password;
    meta["recovery_email"] = fields.recovery_email;
    meta["two_factor_key"] = fields.two_factor_key;
    meta["extra_fields"] = std::move(extra);
    return meta;
}

}  // namespace

std::optional<std::string_view> next_trimmed_piece(TrimmedPieces& pieces) {
    std::string separator;
    append_utf8(separator, pieces.separator);
    return next_piece(pieces.rest, pieces.done, separator);
}

nlohmann::json parse_account(std::string_view text) {
    const std::string_view trimmed = trim(text);
    std::vector<std::string_view> lines;
    for (const std::string_view line : split_lines(trimmed)) {
        if (const std::string_view kept = trim(line); !kept.empty()) {
            lines.push_back(kept);
        }
    }

    AccountFields fields;
    bool found_separator_line = false;
    for (const std::string_view line : lines) {
        if (read_separator_line(line, fields)) {
            found_separator_line = true;
            break;
        }
    }
    if (!found_separator_line) {
        read_labelled_lines(lines, fields);
    }

    if (!fields.service.empty()) {
        return to_meta(fields, fields.service);
    }
    return to_meta(fields, infer_service(trimmed, fields));
}

}  // namespace tekamo
