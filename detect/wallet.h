#pragma once
// Wallet address validation: EVM (EIP-55), Bitcoin (Base58Check), Tron, Solana; chain candidates.
#include <string>
#include <string_view>
#include <vector>

namespace tekamo {

struct WalletCheck {
    std::string chain;   // chain family
    std::string status;  // "valid", "invalid", "unchecked" or "lowercase"
};

struct WalletChains {
    std::string chosen;
    std::vector<std::string> candidates;
};

bool is_wallet_address(std::string_view text);
WalletCheck check_wallet_address(std::string_view text);
WalletChains wallet_chain_candidates(std::string_view chain, std::string_view context);
bool contains_keyword(std::string_view text, std::string_view keyword);
std::string_view check_tron_address(std::string_view text);
std::string_view check_solana_address(std::string_view text);

}  // namespace tekamo
