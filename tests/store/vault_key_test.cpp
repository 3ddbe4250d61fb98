/*
 * Checks how a vault key is held, handed out, replaced and wiped, and how the security status is
 * written as JSON. Most tests use a VaultKeyState of their own. The free functions work on one
 * holder for the whole process, so their test clears it before and after use.
 */
#include "store/vault_key.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tekamo {
namespace {

// All bytes are equal, so two keys differ in every byte and a mixture of them is easy to detect.
VaultKey filled_key(std::uint8_t value) {
    std::array<std::uint8_t, VaultKey::kSize> bytes{};
    bytes.fill(value);
    return VaultKey(bytes);
}

TEST(VaultKeyState, StartsEmptyAndKeepsOnlyTheLastKeySet) {
    VaultKeyState state;
    EXPECT_FALSE(state.holds_key());
    EXPECT_EQ(state.current(), std::nullopt);
    state.set(filled_key(1));
    state.set(filled_key(2));
    EXPECT_TRUE(state.holds_key());
    EXPECT_EQ(state.current(), filled_key(2));
    state.clear();
    state.clear();  // harmless on an empty holder
    EXPECT_FALSE(state.holds_key());
    EXPECT_EQ(state.current(), std::nullopt);
}

TEST(VaultKeyState, ReadersGetACopyThatLaterWritesDoNotChange) {
    VaultKeyState state;
    state.set(filled_key(1));
    const std::optional<VaultKey> copy = state.current();
    state.set(filled_key(2));
    state.clear();
    EXPECT_EQ(copy, filled_key(1));
}

// The holder must end up empty wherever the writer throws: neither the old key 1 nor the
// half-finished replacement 9 may remain.
TEST(VaultKeyState, AWriterThatFailsLeavesNoKey) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*write)(std::optional<VaultKey>&);
    };
    const Case cases[] = {
        {"fails before writing", [](std::optional<VaultKey>&) { throw std::runtime_error("x"); }},
        {"fails after a new key went in",
         [](std::optional<VaultKey>& slot) {
             slot.emplace(filled_key(9));
             throw std::runtime_error("x");
         }},
    };
    for (const Case& c : cases) {
        VaultKeyState state;
        state.set(filled_key(1));
        EXPECT_THROW(state.write(c.write), std::runtime_error) << c.name;
        EXPECT_FALSE(state.holds_key()) << c.name;
        EXPECT_EQ(state.current(), std::nullopt) << c.name;
        // A later writer that succeeds makes the holder usable again.
        state.set(filled_key(3));
        EXPECT_EQ(state.current(), filled_key(3)) << c.name;
    }
}

TEST(VaultKeyState, ReadersNeverSeeAHalfWrittenKey) {
    VaultKeyState state;
    std::atomic<bool> done = false;
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            // 0x11 and 0xEE alternate, so a read that overlapped a write would contain both
            // values. The clear on every seventh round makes readers meet an empty holder too.
            state.set(filled_key(static_cast<std::uint8_t>(i % 2 == 0 ? 0x11 : 0xEE)));
            if (i % 7 == 0) {
                state.clear();
            }
        }
        // Set after the last write, so the reading loop runs alongside the writer and then ends.
        // Only the reading thread touches `torn`, which is why it can be a plain int.
        done = true;
    });
    int torn = 0;
    while (!done) {
        const std::optional<VaultKey> key = state.current();
        if (key) {
            const std::uint8_t first = key->bytes()[0];
            for (std::uint8_t b : key->bytes()) {
                torn += b != first ? 1 : 0;
            }
        }
    }
    writer.join();
    EXPECT_EQ(torn, 0);
}

TEST(VaultKey, DroppedKeyIsWiped) {
    // The test owns this memory, so it stays valid after the key is destroyed. The explicit
    // destructor call runs the wipe without freeing anything, and the bytes can then be copied out
    // and checked.
    alignas(VaultKey) unsigned char storage[sizeof(VaultKey)];
    auto* key = new (storage) VaultKey(filled_key(0x5A));
    key->~VaultKey();
    std::array<unsigned char, sizeof(VaultKey)> after{};
    std::memcpy(after.data(), storage, after.size());
    for (unsigned char b : after) {
        EXPECT_EQ(b, 0);
    }
}

TEST(VaultKeyState, ProcessWideHolderIsSharedByTheFreeFunctions) {
    // The holder is process-wide, so a key set earlier in this process could still be there.
    clear_vault_key();
    EXPECT_FALSE(vault_key_held());
    set_vault_key(filled_key(4));
    EXPECT_TRUE(vault_key_state().holds_key());
    EXPECT_EQ(current_vault_key(), filled_key(4));
    clear_vault_key();
    EXPECT_EQ(current_vault_key(), std::nullopt);
}

// The comparison is on the dumped text, so field order counts as well as values. Without a warning
// the field is written as null, not left out.
TEST(SecurityStatus, SerializesInDeclaredOrderWithWarningAlwaysPresent) {
    EXPECT_EQ(serialize_security_status({}).dump(),
              R"({"enabled":false,"unlocked":false,"remembered":false,"warning":null})");
    const SecurityStatus status{true, true, false, "有 1 张图片未能加密"};
    EXPECT_EQ(
        serialize_security_status(status).dump(),
        R"({"enabled":true,"unlocked":true,"remembered":false,"warning":"有 1 张图片未能加密"})");
}

}  // namespace
}  // namespace tekamo
