/*
 * Turns pasted text into JSON that lists API platforms, their named groups and the key/value
 * fields in each group. Lines are handled in order by process_line, which extends the current base
 * URL, stores fields or remembers a title for the fields that follow. ParserState carries the open
 * platform and the pending titles from line to line, and a parallel index per platform drops
 * repeats and tracks which fields follow the base URL. Once the last line is read, followed fields
 * must be settled before platforms are completed, summarized and serialized. Two separate entry
 * points check whether a text is worth parsing and pull the sensitive values back out of the
 * finished JSON.
 */
#include "detect/api_config.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "common/text.h"
#include "detect/patterns.h"
#include "detect/provider.h"
#include "detect/url_list.h"
#include "detect/wallet.h"

namespace tekamo {

namespace {

constexpr std::string_view kFullWidthColon = "：";
// Limits named Chars are compared with char_count and those named Bytes with size(), so a Chinese
// label of ten characters uses ten of the 32 allowed, not thirty.
constexpr std::size_t kMaxKeyChars = 32;
constexpr std::size_t kMaxLooseKeyChars = 20;
constexpr std::size_t kMinLooseValueBytes = 6;
constexpr std::size_t kMinLooseSecretBytes = 20;
// "bearer " takes 7 of these bytes, so at least 6 must follow it. As the value is already trimmed,
// something is left once the prefix is cut off.
constexpr std::size_t kMinBearerValueBytes = 13;
constexpr std::size_t kMinBareKeyBytes = 20;
constexpr std::size_t kMaxBareKeyBytes = 200;
constexpr std::size_t kMaxTitleChars = 40;
// A path line's base URL is copied into every base_url field it continues. A path line whose
// copies would take the paste's total past this many bytes is passed over (the groups stay as
// they are), so a paste of many fields and path lines cannot multiply its own size.
constexpr std::size_t kMaxContinuedUrlBytes = 256 * 1024;

bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> suffixes) {
    for (const std::string_view suffix : suffixes) {
        if (ends_with(text, suffix)) {
            return true;
        }
    }
    return false;
}

bool begins_with_url_scheme(std::string_view text) {
    return starts_with(text, "http://") || starts_with(text, "https://") ||
           starts_with(text, "ws://") || starts_with(text, "wss://");
}

bool any_of_bytes(std::string_view text, bool (*predicate)(char)) {
    for (const char c : text) {
        if (predicate(c)) {
            return true;
        }
    }
    return false;
}

bool is_quote(char c) {
    return c == '"' || c == '\'' || c == '`';
}

// Each end is stripped on its own and repeatedly, so unbalanced or nested quotes go too: "'abc`
// becomes abc. Text made only of quotes becomes empty.
std::string_view strip_quotes(std::string_view text) {
    while (!text.empty() && is_quote(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_quote(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Loops so that a mixed run such as ",；" goes entirely. The full-width marks take three bytes each
// in UTF-8, hence the larger cut.
std::string_view strip_trailing_value_separators(std::string_view text) {
    while (true) {
        if (ends_with(text, ",") || ends_with(text, ";")) {
            text.remove_suffix(1);
        } else if (ends_with(text, "，") || ends_with(text, "；")) {
            text.remove_suffix(3);
        } else {
            return text;
        }
    }
}

// A "#" or "//" right after white space starts a comment; one at the start of the line or
// glued to other text (as in "https://") does not.
std::string_view strip_comment(std::string_view line) {
    bool after_white_space = false;
    for (std::size_t pos = 0; pos < line.size();) {
        if (after_white_space && (line[pos] == '#' || line.compare(pos, 2, "//") == 0)) {
            return trim_end(line.substr(0, pos));
        }
        // Moves by whole characters, so the white space test sees a code point and never a byte
        // from the middle of one.
        const DecodedChar decoded = decode_utf8_at(line, pos);
        after_white_space = is_white_space(decoded.code_point);
        pos += decoded.length;
    }
    return line;
}

ApiField address_field(std::string_view address) {
    return ApiField{starts_with(address, "ws") ? "ws_url" : "base_url", std::string(address),
                    false};
}

// ---- key/value lines ----

std::string_view remove_list_prefixes(std::string_view text) {
    if (starts_with(text, "export ")) {
        text = trim_start(text.substr(7));
    } else if (starts_with(text, "set ")) {
        text = trim_start(text.substr(4));
    }
    if (starts_with(text, "- ") || starts_with(text, "* ")) {
        text = trim_start(text.substr(2));
    }
    return text;
}

struct Separator {
    std::size_t pos;
    std::size_t length;
};

// The first ":", "=" or "：" after the first character and before any "://".
std::optional<Separator> find_separator(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    const std::size_t limit = std::min(text.find("://"), text.size());
    // Starting after the first character means the text before the separator is never zero bytes
    // long. Going on byte by byte is fine, because ":" and "=" cannot occur inside a multi-byte
    // UTF-8 character.
    for (std::size_t pos = decode_utf8_at(text, 0).length; pos < limit; ++pos) {
        if (text[pos] == ':' || text[pos] == '=') {
            return Separator{pos, 1};
        }
        if (text.compare(pos, kFullWidthColon.size(), kFullWidthColon) == 0) {
            return Separator{pos, kFullWidthColon.size()};
        }
    }
    return std::nullopt;
}

// Lower case with "-" read as "_": "api-key" and "X-Api-Key" are key names like "api_key".
std::string key_name_for_matching(std::string_view key) {
    std::string name = ascii_lower(key);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// parse_key_value_line asks this before is_secret_key, so "public_key" stays non-sensitive
// although it ends in "_key". The size test keeps a bare "_id" from counting.
bool is_identifier_key(std::string_view lower_key) {
    return contains_any(lower_key,
                        {"appid", "app_id", "access_key_id", "client_id", "public_key"}) ||
           (lower_key.size() > 2 && ends_with(lower_key, "_id"));
}

bool is_password_key(std::string_view lower_key) {
    return lower_key == "pass" || lower_key == "pwd" ||
           ends_with_any(lower_key, {"_pass", "_pwd"}) ||
           contains_any(lower_key, {"passwd", "passphrase", "mnemonic", "private_key"});
}

// Takes the key in both forms: the ASCII names are matched on the normalized one, the Chinese
// labels on the key as written.
bool is_secret_key(std::string_view key, std::string_view lower_key) {
    return lower_key == "sk" || lower_key == "key" || ends_with(lower_key, "_key") ||
           contains_any(lower_key, {"api_key", "apikey", "app_key", "appkey", "secret", "token",
                                    "password"}) ||
           contains_any(key, {"密钥", "秘钥", "口令"}) || is_password_key(lower_key);
}

// Settings are stored as non-sensitive without the shape tests that unknown keys must pass. A
// value that is itself a URL is enough, whatever its key is called.
bool is_setting(std::string_view key, std::string_view lower_key, std::string_view value) {
    return contains_any(lower_key,
                        {"base_url", "baseurl", "api_base", "url", "endpoint", "host"}) ||
           lower_key == "ws" || lower_key == "wss" ||
           contains_any(lower_key, {"model", "deployment", "domain", "engine", "region", "version",
                                    "org", "project"}) ||
           contains_any(key, {"接口地址", "请求地址", "服务地址", "服务接口", "地址", "域名",
                              "应用", "模型", "区域", "版本"}) ||
           ends_with_any(lower_key,
                         {"_url", "_endpoint", "_host", "_model", "_appid", "_region"}) ||
           begins_with_url_scheme(value);
}

// A pair with an unknown key still counts when it looks like "name=compact-value".
bool loose_pair_accepted(std::string_view key, std::string_view value) {
    // Punctuation in the key or white space in the value suggests prose, so the pair is refused.
    // "workspace=abc123" just passes with its 6-byte value; "timeout=30" does not, being 4 bytes
    // short.
    return char_count(key) <= kMaxLooseKeyChars &&
           !contains_any(key, {",", ".", "·", "。", "，"}) && !contains_white_space(value) &&
           value.size() >= kMinLooseValueBytes && any_of_bytes(value, is_ascii_alnum);
}

// With no telling key name, only the value's shape can mark it: 20 bytes or more mixing upper
// case, lower case and digits. A "." or "/" rules it out, as host names and paths contain them.
bool loose_value_is_secret(std::string_view value) {
    return value.size() >= kMinLooseSecretBytes && any_of_bytes(value, is_ascii_upper) &&
           any_of_bytes(value, is_ascii_lower) && any_of_bytes(value, is_ascii_digit) &&
           !contains(value, ".") && !contains(value, "/");
}

// Returning nullopt does not discard the line: process_line then searches it for addresses, keys
// and model names, and may finally take it as a title.
std::optional<ApiField> parse_key_value_line(std::string_view line) {
    const std::string_view text = remove_list_prefixes(line);
    const std::optional<Separator> separator = find_separator(text);
    if (!separator) {
        return std::nullopt;
    }
    const std::string_view key = strip_quotes(trim(text.substr(0, separator->pos)));
    std::string_view value = trim(text.substr(separator->pos + separator->length));
    // The separators have to go before the quotes, since in `"abc",` the comma hides the closing
    // quote. The trims in between remove white space that each step uncovers.
    value = trim(strip_quotes(trim(strip_trailing_value_separators(value))));
    const std::size_t key_chars = char_count(key);
    // An empty value refuses the pair, which is how a heading such as "Main account:" gets through
    // to title_of_line. A key containing "//" is refused as well.
    if (key_chars < 1 || key_chars > kMaxKeyChars || contains(key, "//") || value.empty()) {
        return std::nullopt;
    }
    bool bearer = false;
    // "Authorization: Bearer abcdef123" is stored under Authorization as just "abcdef123". The
    // flag remembers the prefix after it is cut, because the key name alone may not show that the
    // value is secret.
    if (value.size() >= kMinBearerValueBytes && ascii_lower(value.substr(0, 7)) == "bearer ") {
        value = trim(value.substr(7));
        bearer = true;
    }
    const std::string lower_key = key_name_for_matching(key);
    bool sensitive = false;
    // The order of the tests decides the outcome: identifiers are kept as non-sensitive, then
    // secrets are marked, then known settings are kept, and only what remains must pass the
    // loose-pair test or be refused.
    if (!is_identifier_key(lower_key)) {
        const bool secret =
            bearer || is_secret_key(key, lower_key) || api_key_token_pattern().test(value);
        if (secret) {
            sensitive = true;
        } else if (!is_setting(key, lower_key, value)) {
            if (!loose_pair_accepted(key, value)) {
                return std::nullopt;
            }
            sensitive = loose_value_is_secret(value);
        }
    }
    const std::string_view stored = begins_with_url_scheme(value) ? trim_url_tail(value) : value;
    return ApiField{std::string(key), std::string(stored), sensitive};
}

// ---- free-form lines and titles ----

bool is_bare_api_key(std::string_view line) {
    // The limits include both ends, so 20 and 200 bytes pass. The "http" test turns away addresses
    // before the character check.
    if (line.size() < kMinBareKeyBytes || line.size() > kMaxBareKeyBytes ||
        starts_with(line, "http")) {
        return false;
    }
    for (const char c : line) {
        if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') {
            return false;
        }
    }
    // Needing both a letter and a digit keeps out long plain words and long numbers. Wallet
    // addresses have the same shape, so they are excluded by name.
    return any_of_bytes(line, is_ascii_letter) && any_of_bytes(line, is_ascii_digit) &&
           !is_wallet_address(line);
}

// `may_take_bare_key`: a bare token counts as a key only once a title or a platform gives it
// context; as the very first line it is a heading.
std::vector<ApiField> free_form_fields(std::string_view line, bool may_take_bare_key) {
    std::vector<ApiField> fields;
    // Addresses and key tokens are collected together, so a line holding both yields several
    // fields, which place_fields then puts in one group.
    for (const Match& match : url_pattern().find_all(line)) {
        fields.push_back(address_field(trim_url_tail(match.whole.of(line))));
    }
    for (const Match& match : api_key_token_pattern().find_all(line)) {
        fields.push_back(ApiField{"api_key", std::string(match.whole.of(line)), true});
    }
    // Model names are looked for only when nothing else was found, so a model name inside an
    // address or a key does not add a field of its own.
    if (fields.empty()) {
        if (const std::optional<Match> match = model_name_pattern().find(line)) {
            fields.push_back(ApiField{"model", std::string(match->whole.of(line)), false});
        }
    }
    if (fields.empty() && may_take_bare_key && is_bare_api_key(line)) {
        fields.push_back(ApiField{"api_key", std::string(line), true});
    }
    return fields;
}

// The text must not be empty, or size() - 1 wraps around. Going back to the character boundary
// returns a mark like "。" whole instead of its last byte.
std::string_view last_char(std::string_view text) {
    return text.substr(floor_char_boundary(text, text.size() - 1));
}

// Peels a heading in a fixed order: "#" marks, then one pair of brackets, then trailing colons.
// "## [Main:]" becomes "[Main:]", then "Main:", then "Main". Whatever ends up empty or longer than
// 40 characters is no title.
std::optional<std::string> title_of_line(std::string_view line) {
    // A line made only of "#" gives npos here; it becomes an empty title and is refused by the
    // length test below.
    const std::size_t hashes_end = line.find_first_not_of('#');
    std::string_view title =
        trim(hashes_end == std::string_view::npos ? std::string_view{} : line.substr(hashes_end));
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kBrackets{
        {{"[", "]"}, {"【", "】"}, {"(", ")"}, {"（", "）"}}};
    for (const auto& [open, close] : kBrackets) {
        if (title.size() >= open.size() + close.size() && starts_with(title, open) &&
            ends_with(title, close)) {
            title = trim(title.substr(open.size(), title.size() - open.size() - close.size()));
            break;
        }
    }
    while (true) {
        if (ends_with(title, ":")) {
            title.remove_suffix(1);
        } else if (ends_with(title, kFullWidthColon)) {
            title.remove_suffix(kFullWidthColon.size());
        } else {
            break;
        }
    }
    title = trim(title);
    const std::size_t chars = char_count(title);
    if (chars < 1 || chars > kMaxTitleChars) {
        return std::nullopt;
    }
    // A line ending in one of these marks reads as a sentence and must not rename the next group.
    // The length test above has already ruled out an empty title, which last_char requires.
    static constexpr std::array<std::string_view, 7> kSentenceEnds{"！", "；", "？", "!",
                                                                   ";",  "?",  "。"};
    for (const std::string_view end : kSentenceEnds) {
        if (last_char(title) == end) {
            return std::nullopt;
        }
    }
    return std::string(title);
}

// ---- placement ----

// Bookkeeping beside one group: what its fields hold, for dropping repeats in O(1).
struct GroupIndex {
    // Key and value of every field that holds its own value.
    std::unordered_set<std::string> own_values;
    // Keys of the fields a path line has continued: they hold the platform's base URL.
    std::unordered_set<std::string> following_keys;
};

// Positions are kept instead of pointers because the group and field vectors grow during parsing
// and may move their elements. They stay right as long as no group or field is removed or
// reordered before settle_following_fields has run.
struct FieldRef {
    std::size_t group;
    std::size_t field;
};

// Bookkeeping beside one platform. A path line rewrites every base_url field of the platform to
// the new base URL, so a field once continued always equals the platform's base URL from then on:
// it is moved to `following` once and takes the final base URL when parsing ends, instead of
// being rewritten on every later path line.
struct PlatformIndex {
    // Runs parallel to the platform's own groups; place_fields resizes it whenever a group may
    // have been added.
    std::vector<GroupIndex> groups;
    // Fields with a base_url key whose stored value is still their own. The next path line that is
    // accepted moves them all to `following`.
    std::vector<FieldRef> base_fields_as_written;
    // The stored values of these fields are out of date until settle_following_fields runs, so
    // code running during parsing must compare with the platform's base URL instead.
    std::vector<FieldRef> following;
    // The host of the base URL and where its first "://" starts, kept up to date as path lines
    // extend it, so that comparing hosts never rereads a long base URL.
    std::optional<std::string> host;
    std::size_t scheme_end = std::string::npos;
    // The bytes of the base URL copies this platform holds after the last path line taken.
    std::size_t continued_bytes = 0;
};

struct ParserState {
    std::vector<ApiPlatform> platforms;  // the last one is the current platform
    // Entry i describes platforms[i], so open_platform must add to both vectors together.
    std::vector<PlatformIndex> indexes;  // one per platform
    // The sum of every platform's continued_bytes.
    std::size_t continued_bytes = 0;
    // Waits for the next line that yields fields, which then opens a group of this name. A later
    // title replaces it if no fields came in between.
    std::optional<std::string> pending_group_title;
    // Set only by a title from which a provider can be inferred, and used up when open_platform
    // names a platform after it.
    std::optional<std::string> pending_platform_title;
};

// The length in front keeps different pairs apart: key "ab" with value "c" gives "2:abc", while
// "a" with "bc" gives "1:abc".
std::string own_value_id(const ApiField& field) {
    return std::to_string(field.key.size()) + ':' + field.key + field.value;
}

bool is_base_url_key(std::string_view key) {
    return starts_with(key, "base_url");
}

void record_title(ParserState& state, std::string_view line) {
    std::optional<std::string> title = title_of_line(line);
    if (!title) {
        return;
    }
    // A title that names a provider is remembered for both the platform and the group. A following
    // plain title replaces only the group's, so a provider heading with a subheading gives a
    // platform and a differently named group.
    if (!infer_provider_id(*title).empty()) {
        state.pending_platform_title = *title;
    }
    state.pending_group_title = std::move(title);
}

// The host and scheme position are read before the URL is moved away. During parsing, a new base
// URL has to be set through here, or later host comparisons would use the old host.
void set_base_url(ApiPlatform& platform, PlatformIndex& index, std::string url) {
    index.scheme_end = url.find("://");
    index.host = lowercase_url_host(url);
    platform.base_url = std::move(url);
}

// A path line continues the current base URL (and every base_url field of its platform).
void extend_base_url(ParserState& state, std::string_view path) {
    if (state.platforms.empty()) {
        return;
    }
    ApiPlatform& platform = state.platforms.back();
    std::string& base = platform.base_url;
    if (base.empty() || ends_with(base, path)) {
        return;
    }
    // Cutting the slashes on both sides of the seam leaves exactly one to be added. For a path
    // that is just "/", the min turns npos into its full length, so the path becomes empty and
    // only the slash is appended.
    const std::size_t kept = base.find_last_not_of('/') + 1;
    path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
    PlatformIndex& index = state.indexes.back();
    // The platform's own base URL and every continued field hold the new URL.
    const std::size_t copies = 1 + index.following.size() + index.base_fields_as_written.size();
    const std::size_t continued_bytes = copies * (kept + 1 + path.size());
    // This platform's earlier share is taken out before its new one is added, as the new copies
    // replace the old ones. Nothing has been modified yet, so returning here leaves the state
    // consistent.
    if (state.continued_bytes - index.continued_bytes + continued_bytes > kMaxContinuedUrlBytes) {
        return;
    }
    // The new share can be smaller than the old one when trailing slashes were cut. The unsigned
    // difference then wraps around, but the sum still comes out right.
    state.continued_bytes += continued_bytes - index.continued_bytes;
    index.continued_bytes = continued_bytes;
    // In place, so a long run of path lines costs their own length, not the URL's each time.
    base.erase(kept);
    base += '/';
    base += path;
    // Joining with one "/" parts that have no slash at the seam makes no new "://" and does not
    // move where the host ends; only cutting the trailing slashes can break the first "://" (as
    // in "https://"), and then the host is read again, once.
    const std::size_t cut_to = base.size() - path.size() - 1;
    if (index.scheme_end != std::string::npos && index.scheme_end + 3 > cut_to) {
        index.scheme_end = std::string::npos;
        index.host = lowercase_url_host(base);
    }
    // From here on the field's old value no longer counts as stored, so its id is erased and its
    // key noted instead. already_stored then recognizes a repeat by comparing with the current
    // base URL.
    for (const FieldRef ref : index.base_fields_as_written) {
        const ApiField& field = platform.groups[ref.group].fields[ref.field];
        GroupIndex& group = index.groups[ref.group];
        group.own_values.erase(own_value_id(field));
        group.following_keys.insert(field.key);
        index.following.push_back(ref);
    }
    index.base_fields_as_written.clear();
}

// Continued fields take the base URL the last path line left.
void settle_following_fields(ParserState& state) {
    // Must run after the last line and before complete_platform and summarize, which read the
    // field values.
    for (std::size_t p = 0; p < state.platforms.size(); ++p) {
        ApiPlatform& platform = state.platforms[p];
        for (const FieldRef ref : state.indexes[p].following) {
            platform.groups[ref.group].fields[ref.field].value = platform.base_url;
        }
    }
}

// An unknown host on either side counts as no difference, so a value without a readable host does
// not split a platform.
bool has_other_host(const PlatformIndex& index, std::string_view url) {
    if (!index.host) {
        return false;
    }
    const std::optional<std::string> host = lowercase_url_host(url);
    return host && *host != *index.host;
}

// Without a pending platform title only a different host opens a platform. With one, a different
// provider does too, and a title containing either of the two names listed below does so whatever
// the host and provider. The title is only read here; open_platform uses it up.
bool needs_new_platform(const ParserState& state, const std::optional<std::string>& url) {
    if (state.platforms.empty()) {
        return true;
    }
    const ApiPlatform& current = state.platforms.back();
    const bool other_host = url && has_other_host(state.indexes.back(), *url);
    if (!state.pending_platform_title) {
        return other_host;
    }
    const std::string lower_title = ascii_lower(*state.pending_platform_title);
    const std::string title_provider = infer_provider_id(*state.pending_platform_title);
    return contains(lower_title, "tokenrhythm") || other_host ||
           (!title_provider.empty() && title_provider != current.provider) ||
           contains(lower_title, "agnes");
}

// The platform's name comes from the pending title or else from the provider, group title and URL.
// The group title is only read, because place_fields still needs it to name the group.
void open_platform(ParserState& state, const std::optional<std::string>& url,
                   const std::string& url_provider) {
    ApiPlatform platform;
    std::string title_provider;
    if (state.pending_platform_title) {
        platform.name = std::move(*state.pending_platform_title);
        state.pending_platform_title.reset();
        title_provider = infer_provider_id(platform.name);
    } else {
        platform.name = provider_display_name(url_provider, state.pending_group_title.value_or(""),
                                              url.value_or(""));
    }
    // The provider named in the title wins over the one inferred from the URL; the platform's name
    // is the last resort.
    platform.provider = !title_provider.empty() ? std::move(title_provider)
                        : !url_provider.empty() ? url_provider
                                                : infer_provider_id(platform.name);
    state.platforms.push_back(std::move(platform));
    state.indexes.emplace_back();
    if (url) {
        set_base_url(state.platforms.back(), state.indexes.back(), *url);
    }
}

// Looks only at one group, so the same key and value may appear again under another title. The
// second test is needed because a continued field's stored value is out of date.
bool already_stored(const ApiPlatform& platform, const GroupIndex& group, const ApiField& field) {
    return group.own_values.contains(own_value_id(field)) ||
           (field.value == platform.base_url && group.following_keys.contains(field.key));
}

void place_fields(ParserState& state, std::vector<ApiField> fields) {
    std::optional<std::string> url;
    for (const ApiField& field : fields) {
        // The first address in the line decides for all its fields. A WebSocket address does not
        // match, so it cannot open a platform because of its host.
        if (is_base_url_key(field.key) || starts_with(field.value, "http")) {
            url = field.value;
            break;
        }
    }
    const std::string url_provider = url ? infer_provider_id(*url) : std::string();
    // With no platform yet this is true, so the calls to back() below always have an element.
    if (needs_new_platform(state, url)) {
        open_platform(state, url, url_provider);
    } else if (ApiPlatform& current = state.platforms.back(); current.base_url.empty() && url) {
        // A platform opened by a line without an address takes its base URL from the first one
        // that follows. A provider already known from its title is kept.
        set_base_url(current, state.indexes.back(), *url);
        if (current.provider.empty()) {
            current.provider = url_provider;
        }
    }
    ApiPlatform& platform = state.platforms.back();
    PlatformIndex& index = state.indexes.back();
    // A pending title starts a new group even in an existing platform; otherwise fields join the
    // last group. A new group has an empty index, so its first field is stored and no group stays
    // empty.
    if (state.pending_group_title) {
        platform.groups.push_back(ApiGroup{std::move(*state.pending_group_title), {}});
        state.pending_group_title.reset();
    } else if (platform.groups.empty()) {
        platform.groups.push_back(ApiGroup{std::string(kDefaultGroupName), {}});
    }
    // The references below are taken only after both vectors have their final size, since growing
    // them could leave the references dangling.
    index.groups.resize(platform.groups.size());
    const std::size_t group_index = platform.groups.size() - 1;
    ApiGroup& group = platform.groups.back();
    GroupIndex& group_values = index.groups.back();
    for (ApiField& field : fields) {
        if (already_stored(platform, group_values, field)) {
            continue;
        }
        // The id has to be built before the field is moved into the group. Likewise, the size
        // before push_back is the position the field is about to get.
        group_values.own_values.insert(own_value_id(field));
        if (is_base_url_key(field.key)) {
            index.base_fields_as_written.push_back(FieldRef{group_index, group.fields.size()});
        }
        group.fields.push_back(std::move(field));
    }
}

// The order of the tests matters: a path line or a whole address is settled before key/value
// parsing, the free-form search comes next, and only a line that yields no field can become a
// title.
void process_line(ParserState& state, std::string_view raw_line) {
    std::string_view line = trim(raw_line);
    if (!line.empty()) {
        line = strip_comment(line);
    }
    if (line.empty()) {
        return;
    }
    if (starts_with(line, "/") && !contains(line, "://")) {
        // A whole-line "//" comment is no path: taken as one it would glue the comment onto
        // the base URL.
        if (!starts_with(line, "//")) {
            extend_base_url(state, line);
        }
        return;
    }
    std::vector<ApiField> fields;
    if (begins_with_url_scheme(line)) {
        fields.push_back(address_field(trim_url_tail(line)));
    } else if (std::optional<ApiField> field = parse_key_value_line(line)) {
        fields.push_back(std::move(*field));
    } else {
        // Evaluated for each line, so a token refused as the very first line would be accepted
        // once a title is pending or a platform is open.
        const bool may_take_bare_key = state.pending_group_title || !state.platforms.empty();
        fields = free_form_fields(line, may_take_bare_key);
    }
    if (fields.empty()) {
        record_title(state, line);
    } else {
        place_fields(state, std::move(fields));
    }
}

// ---- completion and summary ----

constexpr std::array<std::string_view, 3> kNumberedBases{"api_key", "base_url", "model"};

std::string_view numbered_base(std::string_view key) {
    for (const std::string_view base : kNumberedBases) {
        if (starts_with(key, base)) {
            return base;
        }
    }
    return {};
}

// A lone "api_key…", "base_url…" or "model…" key becomes the bare base; repeats are numbered.
void number_group_keys(ApiGroup& group) {
    // Each base is counted apart from the others: api_key, api_key_2 and base_url become "api_key
    // #1", "api_key #2" and "base_url". The total is taken first because a lone key must stay
    // without a number.
    for (const std::string_view base : kNumberedBases) {
        std::size_t total = 0;
        for (const ApiField& field : group.fields) {
            total += numbered_base(field.key) == base ? 1 : 0;
        }
        std::size_t running = 0;
        for (ApiField& field : group.fields) {
            if (numbered_base(field.key) == base) {
                field.key = std::string(base);
                if (total > 1) {
                    field.key += " #" + std::to_string(++running);
                }
            }
        }
    }
}

// The result points into the given groups and is valid only while they are unchanged; it is null
// when no field holds an address.
const ApiField* first_address_field(const std::vector<ApiGroup>& groups) {
    for (const ApiGroup& group : groups) {
        for (const ApiField& field : group.fields) {
            if (is_base_url_key(field.key) || starts_with(field.value, "http")) {
                return &field;
            }
        }
    }
    return nullptr;
}

// Each step may use the one before: the base URL helps to infer the provider, and both help to
// choose a display name. Values already present are kept, except the default group name, which is
// replaced.
void complete_platform(ApiPlatform& platform) {
    if (platform.base_url.empty()) {
        if (const ApiField* field = first_address_field(platform.groups)) {
            platform.base_url = field->value;
        }
    }
    if (platform.provider.empty()) {
        platform.provider =
            infer_provider_id(platform.base_url.empty() ? platform.name : platform.base_url);
    }
    if (platform.name.empty() || platform.name == kDefaultGroupName) {
        platform.name = provider_display_name(platform.provider, platform.name, platform.base_url);
    }
    for (ApiGroup& group : platform.groups) {
        number_group_keys(group);
    }
}

struct Summary {
    std::string base_url;
    std::string api_key;
    std::string model;
};

// Wider than is_base_url_key: upper-case keys and names that merely contain "url" or "endpoint"
// count as well.
bool is_summary_base_url(const ApiField& field) {
    return contains_any(ascii_lower(field.key), {"base_url", "url", "endpoint"}) ||
           starts_with(field.value, "http://") || starts_with(field.value, "https://");
}

bool is_summary_model(const ApiField& field) {
    return contains(ascii_lower(field.key), "model") || contains(field.key, "模型") ||
           model_name_pattern().test(field.value);
}

// Each part takes the first match in paste order, independently of the others, so the address, key
// and model may come from different groups or platforms. Parts without a match stay empty.
Summary summarize(const std::vector<ApiPlatform>& platforms) {
    Summary summary;
    bool base_found = false;
    bool key_found = false;
    bool model_found = false;
    for (const ApiPlatform& platform : platforms) {
        for (const ApiGroup& group : platform.groups) {
            for (const ApiField& field : group.fields) {
                if (!base_found && is_summary_base_url(field)) {
                    summary.base_url = field.value;
                    base_found = true;
                }
                if (!key_found && field.sensitive) {
                    summary.api_key = field.value;
                    key_found = true;
                }
                if (!model_found && is_summary_model(field)) {
                    summary.model = field.value;
                    model_found = true;
                }
            }
        }
    }
    return summary;
}

nlohmann::json serialize_platform(const ApiPlatform& platform) {
    return nlohmann::json{{"name", platform.name},
                          {"provider", platform.provider},
                          {"base_url", platform.base_url},
                          {"groups", serialize_groups(platform.groups)}};
}

}  // namespace

nlohmann::json serialize_groups(const std::vector<ApiGroup>& groups) {
    // Starting from an explicit array makes an empty list come out as [] rather than null.
    nlohmann::json out = nlohmann::json::array();
    for (const ApiGroup& group : groups) {
        nlohmann::json fields = nlohmann::json::array();
        for (const ApiField& field : group.fields) {
            fields.push_back(
                {{"key", field.key}, {"value", field.value}, {"sensitive", field.sensitive}});
        }
        out.push_back({{"name", group.name}, {"fields", std::move(fields)}});
    }
    return out;
}

// Copies the groups in platform order; equal names from different platforms stay separate entries.
std::vector<ApiGroup> collect_platform_groups(const std::vector<ApiPlatform>& platforms) {
    std::vector<ApiGroup> groups;
    for (const ApiPlatform& platform : platforms) {
        groups.insert(groups.end(), platform.groups.begin(), platform.groups.end());
    }
    return groups;
}

nlohmann::json parse_api_config(std::string_view text) {
    ParserState state;
    for (const std::string_view line : split_lines(text)) {
        process_line(state, line);
    }
    settle_following_fields(state);
    for (ApiPlatform& platform : state.platforms) {
        complete_platform(platform);
    }
    const Summary summary = summarize(state.platforms);
    nlohmann::json platforms = nlohmann::json::array();
    for (const ApiPlatform& platform : state.platforms) {
        platforms.push_back(serialize_platform(platform));
    }
    // Without an address in the summary the provider is inferred from the whole paste; if nothing
    // was parsed it stays empty.
    const std::string provider =
        state.platforms.empty()
            ? std::string()
            : infer_provider_id(summary.base_url.empty() ? text
                                                         : std::string_view(summary.base_url));
    // The schema is 3 from two platforms on and 2 otherwise. The flat "groups" list repeats what
    // "platforms" holds, so a reader can use either one.
    return nlohmann::json{{"schema", state.platforms.size() >= 2 ? 3 : 2},
                          {"provider", provider},
                          {"base_url", summary.base_url},
                          {"api_key", summary.api_key},
                          {"model", summary.model},
                          {"groups", serialize_groups(collect_platform_groups(state.platforms))},
                          {"platforms", std::move(platforms)}};
}

// One signal is enough, and no parsing is done. "bearer " is an ordinary word as well, so it
// counts only together with a URL.
bool looks_like_api_config(std::string_view text) {
    const std::string_view trimmed = trim(text);
    return api_key_token_pattern().test(trimmed) || api_key_label_pattern().test(trimmed) ||
           contains_any(trimmed, {"base_url", "baseUrl", "BASE_URL"}) ||
           (contains(ascii_lower(trimmed), "bearer ") && url_pattern().test(trimmed)) ||
           app_credential_label_pattern().test(trimmed) || cn_api_label_pattern().test(trimmed);
}

// Reading "groups" is enough, as parse_api_config puts every platform's groups there. The values
// come in order of first appearance without repeats, and entries of an unexpected type are
// skipped.
std::vector<std::string> sensitive_api_values(const nlohmann::json& meta) {
    std::vector<std::string> values;
    std::unordered_set<std::string> seen;
    const auto add = [&](const nlohmann::json& value) {
        // insert reports whether the value is new, so a repeat is dropped while the vector keeps
        // the order the set does not.
        if (value.is_string() && !value.get_ref<const std::string&>().empty() &&
            seen.insert(value.get<std::string>()).second) {
            values.push_back(value.get<std::string>());
        }
    };
    if (!meta.is_object()) {
        return values;
    }
    if (const auto groups = meta.find("groups"); groups != meta.end() && groups->is_array()) {
        for (const nlohmann::json& group : *groups) {
            const auto fields = group.is_object() ? group.find("fields") : group.end();
            // is_object is tested first, so the iterator is not dereferenced for a group that is
            // no object or has no fields.
            if (!group.is_object() || fields == group.end() || !fields->is_array()) {
                continue;
            }
            for (const nlohmann::json& field : *fields) {
                if (!field.is_object()) {
                    continue;
                }
                const auto sensitive = field.find("sensitive");
                const auto value = field.find("value");
                // Only a real boolean true matches; the string "true" does not.
                if (sensitive != field.end() && *sensitive == true && value != field.end()) {
                    add(*value);
                }
            }
        }
    }
    // The summary key is added without a sensitive flag of its own. When it repeats a value from a
    // group, `seen` drops it.
    if (const auto key = meta.find("api_key"); key != meta.end()) {
        add(*key);
    }
    return values;
}

}  // namespace tekamo
