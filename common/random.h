#pragma once
// Bytes from the kernel's random generator (getrandom(2)).
#include <cstdint>
#include <expected>
#include <span>

namespace tekamo {

// Fills every byte, or reports the errno of the failed call.
std::expected<void, int> try_fill_random(std::span<std::uint8_t> out);

// Fills every byte; a generator that cannot deliver ends the process.
void fill_random(std::span<std::uint8_t> out);

}  // namespace tekamo
