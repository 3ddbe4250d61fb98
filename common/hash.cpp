/*
 * Computes SHA-256 through OpenSSL and Keccak-256 with its own permutation, and prints bytes as
 * lowercase hex. The Keccak state is 25 lanes of 64 bits in the caller's frame: full 136-byte
 * blocks are XORed in and permuted in turn, one padded block closes the message, and the digest is
 * read from the first four lanes. Calls share no mutable state.
 */
#include "common/hash.h"

#include <openssl/evp.h>

#include <cstring>

#include "common/panic.h"

namespace tekamo {

Digest32 sha256(std::string_view data) {
    Digest32 digest{};
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != digest.size()) {
        panic("SHA-256 failed");
    }
    return digest;
}

Digest32 double_sha256(std::string_view data) {
    const Digest32 first = sha256(data);
    return sha256(std::string_view(reinterpret_cast<const char*>(first.data()), first.size()));
}

namespace {

constexpr std::size_t kKeccakRate = 136;  // bytes; capacity 512 bits for a 256-bit digest

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets and lane order of the combined rho and pi steps, starting from lane 1.
constexpr int kRotations[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kPiLanes[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                              15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

// The shift must lie in 1 to 63, since 0 would shift right by 64, which is undefined. Callers pass
// 1 or a table entry.
std::uint64_t rotate_left(std::uint64_t value, int shift) {
    return (value << shift) | (value >> (64 - shift));
}

// Lanes are indexed x + 5 * y.
void keccak_f1600(std::uint64_t (&state)[25]) {
    for (const std::uint64_t round_constant : kRoundConstants) {
        std::uint64_t column[5];
        for (int x = 0; x < 5; ++x) {
            column[x] = state[x] ^ state[x + 5] ^ state[x + 10] ^ state[x + 15] ^ state[x + 20];
        }
        for (int x = 0; x < 5; ++x) {
            // Adding 4 modulo 5 picks the left neighbour without a negative index: for x = 0 it is
            // column 4.
            const std::uint64_t d = column[(x + 4) % 5] ^ rotate_left(column[(x + 1) % 5], 1);
            for (int y = 0; y < 25; y += 5) {
                state[y + x] ^= d;
            }
        }
        // One value is carried along a single cycle through lanes 1 to 24, so each old lane is
        // saved before it is overwritten. Lane 1 rotated by 1 lands in lane 10, whose old value
        // rotated by 3 lands in lane 7; the walk ends back at lane 1. Lane 0 stays put.
        std::uint64_t carried = state[1];
        for (int i = 0; i < 24; ++i) {
            const int lane = kPiLanes[i];
            const std::uint64_t next = state[lane];
            state[lane] = rotate_left(carried, kRotations[i]);
            carried = next;
        }
        for (int y = 0; y < 25; y += 5) {
            // The row is copied first because each new lane needs the old values of its two right
            // neighbours.
            std::uint64_t row[5];
            for (int x = 0; x < 5; ++x) {
                row[x] = state[y + x];
            }
            for (int x = 0; x < 5; ++x) {
                state[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
            }
        }
        state[0] ^= round_constant;
    }
}

void absorb_block(std::uint64_t (&state)[25], const std::uint8_t* block) {
    // Fills 17 lanes; the other 8 change only through the permutation. Bytes are assembled
    // little-endian by shifts, whatever the host's order.
    for (std::size_t lane = 0; lane < kKeccakRate / 8; ++lane) {
        std::uint64_t value = 0;
        for (std::size_t b = 0; b < 8; ++b) {
            value |= static_cast<std::uint64_t>(block[lane * 8 + b]) << (8 * b);
        }
        state[lane] ^= value;
    }
    keccak_f1600(state);
}

}  // namespace

Digest32 keccak256(std::string_view data) {
    std::uint64_t state[25] = {};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    std::size_t offset = 0;
    for (; data.size() - offset >= kKeccakRate; offset += kKeccakRate) {
        absorb_block(state, bytes + offset);
    }
    // Original Keccak padding: 0x01 after the message, 0x80 in the last byte of the block.
    std::uint8_t last[kKeccakRate] = {};
    // The tail is 0 to 135 bytes, so the padding always fits. Empty input, or a multiple of 136,
    // still gets a block of padding alone.
    const std::size_t tail = data.size() - offset;
    if (tail > 0) {
        std::memcpy(last, bytes + offset, tail);
    }
    last[tail] = 0x01;
    // OR, not assignment: with a tail of 135 both markers share the last byte, giving 0x81.
    last[kKeccakRate - 1] |= 0x80;
    absorb_block(state, last);

    Digest32 digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        digest[i] = static_cast<std::uint8_t>(state[i / 8] >> (8 * (i % 8)));
    }
    return digest;
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        hex.push_back(kDigits[data[i] >> 4]);
        hex.push_back(kDigits[data[i] & 0x0F]);
    }
    return hex;
}

}  // namespace tekamo
