#pragma once
// Data protection bound to the current user: bytes sealed with AES-256-GCM under a per-user
// wrapping key that lives outside our files (the Secret Service on a desktop). A sealed blob is
// useless without that key, so it is useless to another user or machine.
//
// Blob: version byte 1, 12-byte nonce, ciphertext, 16-byte tag; the version byte is the
// associated data.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tekamo {

using ProtectedBytes = std::expected<std::vector<std::uint8_t>, std::string>;

// Causes for protection_failure_text when no protector gave one.
inline constexpr std::string_view kNoDataProtection = "no data protection on this desktop";
inline constexpr std::string_view kEmptyProtection = "the protection returned nothing";

// The user's text for a protection that failed: what could not be protected ("凭据", "密钥"),
// then the protector's own cause. Linux desktops keep the wrapping key in the keyring.
inline std::string protection_failure_text(std::string_view what, std::string_view cause) {
    return "无法用桌面钥匙环（Secret Service）加密" + std::string(what) + "：" + std::string(cause);
}

// 32 key bytes, wiped when dropped.
class WrappingKey {
  public:
    static constexpr std::size_t kSize = 32;
    WrappingKey() = default;
    explicit WrappingKey(std::span<const std::uint8_t, kSize> bytes);
    WrappingKey(const WrappingKey& other) = default;
    WrappingKey& operator=(const WrappingKey& other) = default;
    ~WrappingKey();

    // A fresh key from the system's random generator.
    static WrappingKey generate();
    std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }

  private:
    std::array<std::uint8_t, kSize> bytes_{};
};

// Where the user's wrapping key is kept. `load` answers none when no key has been made yet;
// both fail with a reason when the place cannot be reached.
struct WrappingKeyStore {
    std::function<std::expected<std::optional<WrappingKey>, std::string>()> load;
    std::function<std::expected<void, std::string>(const WrappingKey& key)> save;
};

// The two operations the platform offers (`Platform::protect_data`, `unprotect_data`).
struct DataProtector {
    std::function<ProtectedBytes(std::span<const std::uint8_t> plain)> protect;
    std::function<ProtectedBytes(std::span<const std::uint8_t> sealed)> unprotect;
};

ProtectedBytes seal_with_wrapping_key(const WrappingKey& key, std::span<const std::uint8_t> plain);
// Fails on a blob of another key, a damaged blob and a blob of another version.
ProtectedBytes open_with_wrapping_key(const WrappingKey& key, std::span<const std::uint8_t> sealed);

// Protecting makes and saves the key on first use; unprotecting never makes one. Key making is
// serialised within the process, so two first uses cannot leave two keys behind.
DataProtector protector_over(WrappingKeyStore store);

// Every call fails with `reason`: nothing can be protected, so nothing is remembered.
DataProtector unavailable_protector(std::string reason);

// A key made at first use and held by this process only: what is protected is readable until
// the process ends. For the headless driver's tests; never a desktop's choice.
DataProtector process_memory_protector();

}  // namespace tekamo
