#pragma once
// Bank-card parsing: number, brand, Luhn, expiry, holder, issuer and security code.
#include <nlohmann/json.hpp>
#include <string_view>

namespace tekamo {

nlohmann::json parse_bank_card(std::string_view text);
// "visa", "mastercard", "amex", "unionpay", "jcb", "discover" or "other"; non-digits are ignored.
std::string_view card_brand(std::string_view digits);
bool luhn_valid(std::string_view digits);

}  // namespace tekamo
