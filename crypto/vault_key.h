#pragma once
// The 32-byte AES-256 vault key. Every copy wipes its bytes when it is dropped.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tekamo {

class VaultKey {
  public:
    static constexpr std::size_t kSize = 32;

    explicit VaultKey(std::span<const std::uint8_t, kSize> bytes);
    VaultKey(const VaultKey& other) = default;
    VaultKey& operator=(const VaultKey& other) = default;
    ~VaultKey();

    std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }
    bool operator==(const VaultKey& other) const = default;

  private:
    std::array<std::uint8_t, kSize> bytes_;
};

}  // namespace tekamo
