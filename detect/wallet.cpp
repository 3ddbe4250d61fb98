#include "detect/wallet.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/base58.h"
#include "common/hash.h"
#include "common/text.h"

namespace tekamo {

namespace {

constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<std::string_view, 6> kEvmNetworks = {"ethereum", "bsc",  "polygon",
                                                          "arbitrum", "base", "optimism"};

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_base58(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return kBase58Alphabet.find(c) != std::string_view::npos; });
}

bool starts_like_evm(std::string_view text) {
    return starts_with(text, "0x") || starts_with(text, "0X");
}

bool starts_like_bitcoin_base58(std::string_view text) {
    return !text.empty() && (text.front() == '1' || text.front() == '3');
}

std::string_view as_chars(const std::vector<std::uint8_t>& bytes, std::size_t size) {
    return {reinterpret_cast<const char*>(bytes.data()), size};
}

// The last four bytes are the first four of the double SHA-256 of the rest.
bool base58check_holds(const std::vector<std::uint8_t>& decoded) {
    if (decoded.size() <= 4) {
        return false;
    }
    const std::size_t payload = decoded.size() - 4;
    const Digest32 digest = double_sha256(as_chars(decoded, payload));
    return std::equal(digest.begin(), digest.begin() + 4, decoded.begin() + payload);
}

std::string_view eip55_status(std::string_view body) {
    const bool has_upper =
        std::any_of(body.begin(), body.end(), [](char c) { return c >= 'A' && c <= 'F'; });
    const bool has_lower =
        std::any_of(body.begin(), body.end(), [](char c) { return c >= 'a' && c <= 'f'; });
    if (!has_upper) {
        return "lowercase";
    }
    if (!has_lower) {
        return "unchecked";
    }
    const Digest32 digest = keccak256(ascii_lower(body));
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c >= '0' && c <= '9') {
            continue;
        }
        const std::uint8_t digest_byte = digest[i / 2];
        const int nibble = i % 2 == 0 ? digest_byte >> 4 : digest_byte & 0x0F;
        const bool should_be_upper = nibble >= 8;
        const bool is_upper = c >= 'A' && c <= 'F';
        if (should_be_upper != is_upper) {
            return "invalid";
        }
    }
    return "valid";
}

WalletCheck check_evm_address(std::string_view text) {
    const std::string_view body = text.substr(2);
    if (body.size() != 40 || !std::all_of(body.begin(), body.end(), is_hex_digit)) {
        return {"evm", "invalid"};
    }
    return {"evm", std::string(eip55_status(body))};
}

// A Solana key can start with "1" or "3" too, so a text that fails as Bitcoin is tried as Solana.
WalletCheck check_bitcoin_base58_address(std::string_view text) {
    if (text.size() >= 26 && text.size() <= 35) {
        const auto decoded = base58_decode(text);
        if (decoded && base58check_holds(*decoded)) {
            return {"bitcoin", "valid"};
        }
    }
    if (check_solana_address(text) == "valid") {
        return {"solana", "valid"};
    }
    return {"bitcoin", "invalid"};
}

bool is_bitcoin_base58_form(std::string_view text) {
    if (text.size() < 26) {
        return false;
    }
    if (text.size() <= 35) {
        return all_base58(text);
    }
    return check_solana_address(text) == "valid";
}

bool is_bech32_form(std::string_view text) {
    return text.size() >= 14 && text.size() <= 90 &&
           std::all_of(text.begin(), text.end(), is_ascii_alnum);
}

bool is_keyword_boundary(std::string_view text, std::size_t pos) {
    const char c = text[pos];
    return !(is_ascii_alnum(c) || c == '_');
}

}  // namespace

bool is_wallet_address(std::string_view text) {
    const std::string_view address = trim(text);
    if (address.empty() || contains_white_space(address)) {
        return false;
    }
    if (starts_like_evm(address)) {
        return address.size() == 42 &&
               std::all_of(address.begin() + 2, address.end(), is_hex_digit);
    }
    if (starts_with(address, "bc1") || starts_with(address, "tb1")) {
        return is_bech32_form(address);
    }
    if (starts_like_bitcoin_base58(address)) {
        return is_bitcoin_base58_form(address);
    }
    if (address.size() == 34 && address.front() == 'T' && check_tron_address(address) == "valid") {
        return true;
    }
    return check_solana_address(address) == "valid";
}

WalletCheck check_wallet_address(std::string_view text) {
    const std::string_view address = trim(text);
    if (address.empty()) {
        return {"unknown", "unchecked"};
    }
    if (starts_like_evm(address)) {
        return check_evm_address(address);
    }
    if (starts_with(address, "bc1") || starts_with(address, "tb1") ||
        starts_with(address, "bcrt1")) {
        return {"bitcoin", "unchecked"};
    }
    if (starts_like_bitcoin_base58(address)) {
        return check_bitcoin_base58_address(address);
    }
    if (address.size() == 34 && address.front() == 'T') {
        return {"tron", std::string(check_tron_address(address))};
    }
    if (check_solana_address(address) == "valid") {
        return {"solana", "valid"};
    }
    return {"unknown", "unchecked"};
}

std::string_view check_tron_address(std::string_view text) {
    if (text.empty() || text.front() != 'T') {
        return "invalid";
    }
    const auto decoded = base58_decode(text);
    if (!decoded || decoded->size() != 25 || (*decoded)[0] != 0x41) {
        return "invalid";
    }
    return base58check_holds(*decoded) ? "valid" : "invalid";
}

std::string_view check_solana_address(std::string_view text) {
    if (text.size() < 32 || text.size() > 44) {
        return "invalid";
    }
    const auto decoded = base58_decode(text);
    return decoded && decoded->size() == 32 ? "valid" : "invalid";
}

WalletChains wallet_chain_candidates(std::string_view chain, std::string_view context) {
    if (chain != "evm" && chain != "ethereum") {
        return {std::string(chain), {std::string(chain)}};
    }
    // Rule order decides, not the position in the context.
    static constexpr std::pair<std::string_view, std::string_view> kKeywordNetworks[] = {
        {"币安", "bsc"},          {"bnb", "bsc"},       {"bsc", "bsc"},
        {"polygon", "polygon"},   {"matic", "polygon"}, {"马蹄", "polygon"},
        {"arbitrum", "arbitrum"}, {"arb", "arbitrum"},  {"base", "base"},
        {"optimism", "optimism"}, {"op", "optimism"},
    };
    WalletChains result{"ethereum", {kEvmNetworks.begin(), kEvmNetworks.end()}};
    for (const auto& [keyword, network] : kKeywordNetworks) {
        if (contains_keyword(context, keyword)) {
            result.chosen = std::string(network);
            return result;
        }
    }
    return result;
}

bool contains_keyword(std::string_view text, std::string_view keyword) {
    const std::string haystack = ascii_lower(text);
    const std::string needle = ascii_lower(keyword);
    const bool ascii_only = std::all_of(
        needle.begin(), needle.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii_only) {
        return haystack.find(needle) != std::string::npos;
    }
    for (std::size_t start = haystack.find(needle); start != std::string::npos;
         start = haystack.find(needle, start + 1)) {
        const std::size_t end = start + needle.size();
        const bool free_before = start == 0 || is_keyword_boundary(haystack, start - 1);
        const bool free_after = end == haystack.size() || is_keyword_boundary(haystack, end);
        if (free_before && free_after) {
            return true;
        }
    }
    return false;
}

}  // namespace tekamo
