#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tekamo {

using Digest32 = std::array<std::uint8_t, 32>;

Digest32 sha256(std::string_view data);
Digest32 double_sha256(std::string_view data);
// Ethereum's Keccak-256 (rate 136, padding byte 0x01), not SHA3-256.
Digest32 keccak256(std::string_view data);
std::string to_hex(const std::uint8_t* data, std::size_t size);
inline std::string to_hex(const Digest32& digest) {
    return to_hex(digest.data(), digest.size());
}

}  // namespace tekamo
