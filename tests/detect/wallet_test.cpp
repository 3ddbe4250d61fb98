/*
 * Checks two separate judgements on wallet text and the network choice that follows.
 * is_wallet_address accepts or rejects a whole text by its form, while check_wallet_address names
 * a chain family, even for a damaged address, and adds a status. The two can differ: a Bitcoin
 * address with a wrong checksum passes the first and is "invalid" in the second.
 * wallet_chain_candidates then picks a network for the EVM family from the words around the
 * address, and contains_keyword is tested for word matching on its own.
 */
#include "detect/wallet.h"

#include <gtest/gtest.h>

#include <string>

#include "common/base58.h"

namespace tekamo {
namespace {

// 42 characters with both digits and letters, so cutting it to 41 or putting "g" in the last place
// gives a text with exactly one defect.
const std::string kLowerEvm = "0x52908400098527886e0f7030069857d2e4169ee7";
const std::string kGenesis = "1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa";
const std::string kP2sh = "3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy";
// 0x41 followed by the bytes 1..20, with its checksum.
const std::string kTron = "TA4Y62o6YC2Zsck9rZVGTvqW1AQ7X9zTnj";
const std::string kTronBadChecksum = "TA4Y62o6YC2Zsck9rZVGTvqW1AQ7XBUT55";
const std::string kTronWrongVersion = "TZQ9596PFNVSh3tEsypax47Hdff4DKLkmj";  // 0x42, checksum right
const std::string kSolanaToken = "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA";

// Solana keys that look like Bitcoin Base58 addresses by their first character.
const std::string kSolanaSystem = "11111111111111111111111111111111";  // 32 zero bytes
const std::string kSolanaThree = "3WNPdp8fYtbLBza86T1HW1kxfJRhyVWKXcXVTpgpwA1c";
const std::string kSolanaOne = "13SXA3PFjUGe8ErbKEVS34HjqiGvCU45Ytef8KGAcMrU";  // first byte 0x00

// Mixed-case addresses whose capitals carry the EIP-55 checksum. It is stored nowhere but in the
// case of the letters, so with_body_case removes it.
const std::string kEip55Examples[] = {
    "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",
    "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
    "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB",
    "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
};

std::string with_body_case(std::string address, bool upper) {
    for (std::size_t i = 2; i < address.size(); ++i) {
        const char c = address[i];
        if (upper && c >= 'a' && c <= 'f') {
            address[i] = static_cast<char>(c - 'a' + 'A');
        } else if (!upper && c >= 'A' && c <= 'F') {
            address[i] = static_cast<char>(c - 'A' + 'a');
        }
    }
    return address;
}

TEST(Wallet, IsWalletAddressRecognisesWholeTextForms) {
    struct Case {
        std::string text;
        bool expected;
    };
    // The pairs mark the limits: "bc1" needs 11 to 87 further characters, and white space is
    // dropped around an address but not inside it. Tron text must have the right checksum to count
    // at all, while Bitcoin text need not. Length alone does not settle Base58 text: 44 letters
    // "z" decode to 33 bytes and are refused.
    const Case cases[] = {
        {"", false},
        {" \t\n", false},
        {"1", false},
        {kLowerEvm, true},
        {"0x" + std::string(40, '7'), true},
        {"0X" + std::string(40, 'F'), true},
        {" \t" + kLowerEvm + "\r\n", true},
        {"\u3000" + kLowerEvm + "\u3000", true},
        {kLowerEvm.substr(0, 41), false},
        {kLowerEvm + "0", false},
        {kLowerEvm.substr(0, 41) + "g", false},
        {"0x5290 8400098527886e0f7030069857d2e4169ee7", false},
        {"bc1" + std::string(11, 'q'), true},
        {"tb1" + std::string(87, '9'), true},
        {"bc1" + std::string(10, 'q'), false},
        {"bc1" + std::string(88, 'q'), false},
        {"bc1qw508d6qejxtdg4y-jrefxjsqre6x", false},
        {kGenesis, true},
        {"1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNb", true},  // no checksum test here
        {kGenesis.substr(0, 25), false},
        {"1A1zP1eP5QGefi2DMPTfTL5SLmv7Divf0a", false},
        {kGenesis.substr(0, 20) + " " + kGenesis.substr(20), false},
        {"1" + std::string(43, 'z'), false},  // 33 bytes decoded
        {kTron, true},
        {kTronBadChecksum, false},
        {kTronWrongVersion, false},
        {kSolanaToken, true},
        {std::string(44, 'z'), false},  // 33 bytes decoded
        {std::string(32, '2'), false},  // 23 bytes decoded
        {kSolanaThree + "1", false},    // 45 characters
        {"hello", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_wallet_address(c.text), c.expected) << c.text;
    }
}

TEST(Wallet, CheckWalletAddressGivesFamilyAndStatus) {
    struct Case {
        std::string text;
        std::string chain;
        std::string status;
    };
    // A prefix is enough for a family, so "0x" alone is "evm" and "invalid", and "bc1" alone is
    // "bitcoin" and "unchecked". EVM text without capitals is "lowercase", even with digits only.
    // A leading "1" followed by 43 "z" makes a broken Bitcoin address, but 44 "z" match no family.
    const Case cases[] = {
        {"", "unknown", "unchecked"},
        {" \n", "unknown", "unchecked"},
        {kLowerEvm, "evm", "lowercase"},
        {"0x" + std::string(40, '1'), "evm", "lowercase"},
        {"0X52908400098527886E0F7030069857D2E4169EE7", "evm", "unchecked"},
        {" " + kLowerEvm + "\n", "evm", "lowercase"},
        {"0x", "evm", "invalid"},
        {kLowerEvm.substr(0, 41), "evm", "invalid"},
        {kLowerEvm.substr(0, 41) + "g", "evm", "invalid"},
        {"bc1", "bitcoin", "unchecked"},
        {"tb1-not-checked", "bitcoin", "unchecked"},
        {"bcrt1", "bitcoin", "unchecked"},
        {kGenesis, "bitcoin", "valid"},
        {kP2sh, "bitcoin", "valid"},
        {"1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNb", "bitcoin", "invalid"},
        {"3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLz", "bitcoin", "invalid"},
        {kGenesis.substr(0, 25), "bitcoin", "invalid"},
        {"1A1zP1eP5QGefi2DMPTfTL5SLmv7Divf0a", "bitcoin", "invalid"},
        {"1" + std::string(43, 'z'), "bitcoin", "invalid"},
        {kSolanaThree + "1", "bitcoin", "invalid"},
        {kTron, "tron", "valid"},
        {kTronBadChecksum, "tron", "invalid"},
        {kTronWrongVersion, "tron", "invalid"},
        {kSolanaToken, "solana", "valid"},
        {std::string(44, 'z'), "unknown", "unchecked"},
        {std::string(32, '2'), "unknown", "unchecked"},
        {"hello", "unknown", "unchecked"},
    };
    for (const Case& c : cases) {
        const WalletCheck check = check_wallet_address(c.text);
        EXPECT_EQ(check.chain, c.chain) << c.text;
        EXPECT_EQ(check.status, c.status) << c.text;
    }
}

TEST(Wallet, Eip55ExamplesValidateAndEveryCaseFlipIsCaught) {
    for (const std::string& address : kEip55Examples) {
        EXPECT_TRUE(is_wallet_address(address)) << address;
        EXPECT_EQ(check_wallet_address(address).status, "valid") << address;
        EXPECT_EQ(check_wallet_address(with_body_case(address, false)).status, "lowercase");
        EXPECT_EQ(check_wallet_address(with_body_case(address, true)).status, "unchecked");
        for (std::size_t i = 2; i < address.size(); ++i) {
            if (address[i] >= '0' && address[i] <= '9') {
                continue;
            }
            std::string flipped = address;
            // Bit 0x20 is the only difference between an ASCII capital and its small letter: 'a'
            // is 0x61, 'A' is 0x41. One flip leaves these examples mixed-case, so the result has
            // to be a checksum failure and cannot fall back to "lowercase" or "unchecked".
            flipped[i] = static_cast<char>(address[i] ^ 0x20);
            EXPECT_EQ(check_wallet_address(flipped).status, "invalid") << flipped;
            // The form test does not look at the EIP-55 case, so a wrong checksum still counts as
            // an address.
            EXPECT_TRUE(is_wallet_address(flipped)) << flipped;
        }
    }
}

TEST(Wallet, SolanaKeyStartingLikeBitcoinIsSolanaEverywhere) {
    for (const std::string& key : {kSolanaSystem, kSolanaThree, kSolanaOne}) {
        // Proves the samples first: 32 decoded bytes set these keys apart from a Base58 Bitcoin
        // address, which decodes to 25. In kSolanaSystem each "1" stands for one zero byte, so 32
        // characters give 32 bytes.
        const auto decoded = base58_decode(key);
        ASSERT_TRUE(decoded.has_value()) << key;
        ASSERT_EQ(decoded->size(), 32u) << key;

        EXPECT_TRUE(is_wallet_address(key)) << key;
        const WalletCheck check = check_wallet_address(key);
        EXPECT_EQ(check.chain, "solana") << key;
        EXPECT_EQ(check.status, "valid") << key;
        const WalletChains chains = wallet_chain_candidates(check.chain, key);
        EXPECT_EQ(chains.chosen, "solana") << key;
        EXPECT_EQ(chains.candidates, std::vector<std::string>{"solana"}) << key;
    }
}

TEST(Wallet, TronNeedsVersionAndChecksum) {
    EXPECT_EQ(check_tron_address(kTron), "valid");
    EXPECT_EQ(check_tron_address(kTronBadChecksum), "invalid");
    EXPECT_EQ(check_tron_address(kTronWrongVersion), "invalid");
    // The length stays 34 here and in the next check. Here the leading "T" is replaced; there the
    // final "0" is no Base58 character, so the text cannot be decoded.
    EXPECT_EQ(check_tron_address("A" + kTron.substr(1)), "invalid");
    EXPECT_EQ(check_tron_address(kTron.substr(0, 33) + "0"), "invalid");
}

TEST(Wallet, EvmNetworkChosenByFirstMatchingRule) {
    struct Case {
        std::string chain;
        std::string context;
        std::string chosen;
    };
    // The order of the rules decides, not the order of the words: "Base and Polygon" gives
    // polygon. Short names must stand as words, so "database" and "top option" keep the default
    // ethereum. So does "arb_wallet", because an underscore joins words, while the colon in
    // "MATIC:" ends one.
    const Case cases[] = {
        {"evm", kLowerEvm, "ethereum"},
        {"evm", "my BSC wallet", "bsc"},
        {"evm", "(bnb)", "bsc"},
        {"evm", "币安链", "bsc"},
        {"evm", "MATIC:" + kLowerEvm, "polygon"},
        {"evm", "马蹄", "polygon"},
        {"evm", "Base and Polygon", "polygon"},
        {"evm", "Arbitrum One", "arbitrum"},
        {"evm", "arb_wallet", "ethereum"},
        {"evm", "base, " + kLowerEvm, "base"},
        {"evm", "database", "ethereum"},
        {"evm", "top option", "ethereum"},
        {"evm", "OP " + kLowerEvm, "optimism"},
        {"ethereum", "bsc", "bsc"},
        {"ethereum", "", "ethereum"},
    };
    // Vector equality includes order, so the list must stay the same whichever network is chosen;
    // the choice is not moved to the front.
    const std::vector<std::string> networks = {"ethereum", "bsc",  "polygon",
                                               "arbitrum", "base", "optimism"};
    for (const Case& c : cases) {
        const WalletChains chains = wallet_chain_candidates(c.chain, c.context);
        EXPECT_EQ(chains.chosen, c.chosen) << c.context;
        EXPECT_EQ(chains.candidates, networks) << c.context;
    }
}

TEST(Wallet, OtherChainsStayAsGiven) {
    for (const std::string chain : {"bitcoin", "tron", "solana", "unknown"}) {
        // For "evm" these words would select another network; the families here ignore them and
        // return themselves as the only candidate.
        const WalletChains chains = wallet_chain_candidates(chain, "bsc polygon");
        EXPECT_EQ(chains.chosen, chain);
        EXPECT_EQ(chains.candidates, std::vector<std::string>{chain});
    }
}

TEST(Wallet, ContainsKeywordNeedsWordBoundariesForAsciiKeywords) {
    struct Case {
        std::string text;
        std::string keyword;
        bool expected;
    };
    // An ASCII letter, digit or underscore next to an ASCII keyword rejects that occurrence; a
    // Chinese character does not. In "opop op" the finds at 0 and 2 fail and the one at 5 counts.
    // The search must not skip past a rejected find: in "xa-a-a" the one at 1 fails, and the good
    // one starts at 3, still inside it.
    const Case cases[] = {
        {"BSC", "bsc", true},
        {"on bsc", "BSC", true},
        {"bsc-chain", "bsc", true},
        {"链bsc链", "bsc", true},
        {"xbsc", "bsc", false},
        {"bscx", "bsc", false},
        {"1bsc", "bsc", false},
        {"bsc_", "bsc", false},
        {"_bsc", "bsc", false},
        {"opop op", "op", true},
        {"oop", "op", false},
        {"xa-a-a", "a-a", true},  // the counting occurrence overlaps a rejected one
        {"", "bsc", false},
        {"币安链", "币安", true},
        {"BNB币安", "币安", true},
        {"币", "币安", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(contains_keyword(c.text, c.keyword), c.expected) << c.text << " / " << c.keyword;
    }
}

}  // namespace
}  // namespace tekamo
