#include "platform/data_protection.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "config/app_config.h"
#include "platform/headless/headless_platform.h"
#include "tests/support/fake_keyring.h"

namespace tekamo {
namespace {

using testing::FakeKeyring;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(DataProtection, RoundTripsEmptyAndLongData) {
    FakeKeyring keyring;
    const DataProtector protector = keyring.protector();
    for (const std::vector<std::uint8_t>& plain :
         {std::vector<std::uint8_t>{}, bytes_of("{\"refresh_token\":\"1//x\"}"),
          std::vector<std::uint8_t>(100'000, 0xA5)}) {
        ProtectedBytes sealed = protector.protect(plain);
        ASSERT_TRUE(sealed) << sealed.error();
        EXPECT_EQ(sealed->size(), plain.size() + 29);
        ProtectedBytes opened = protector.unprotect(*sealed);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(*opened, plain);
    }
    EXPECT_EQ(keyring.keys_made(), 1);
}

TEST(DataProtection, SameDataSealsDifferentlyEachTime) {
    FakeKeyring keyring;
    const DataProtector protector = keyring.protector();
    EXPECT_NE(*protector.protect(bytes_of("same")), *protector.protect(bytes_of("same")));
}

TEST(DataProtection, AnotherUsersBlobIsRefused) {
    FakeKeyring alice;
    FakeKeyring bob;
    ProtectedBytes sealed = alice.protector().protect(bytes_of("token"));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(bob.protector().protect(bytes_of("own")));
    EXPECT_FALSE(bob.protector().unprotect(*sealed));
}

TEST(DataProtection, ChangedOrCutBlobIsRefused) {
    FakeKeyring keyring;
    const DataProtector protector = keyring.protector();
    const std::vector<std::uint8_t> sealed = *protector.protect(bytes_of("secret text"));
    // Version byte, nonce, ciphertext and tag each guard the blob.
    for (std::size_t offset :
         {std::size_t{0}, std::size_t{5}, std::size_t{15}, sealed.size() - 1}) {
        std::vector<std::uint8_t> flipped = sealed;
        flipped[offset] ^= 0x01;
        EXPECT_FALSE(protector.unprotect(flipped)) << "byte " << offset;
    }
    for (std::size_t size : {std::size_t{0}, std::size_t{28}, sealed.size() - 1}) {
        EXPECT_FALSE(protector.unprotect(std::span(sealed.data(), size))) << "size " << size;
    }
}

TEST(DataProtection, WithoutAPlaceForTheKeyNothingIsProtectedOrMade) {
    FakeKeyring keyring;
    keyring.set_available(false);
    const DataProtector protector = keyring.protector();
    EXPECT_FALSE(protector.protect(bytes_of("token")));
    EXPECT_EQ(keyring.keys_made(), 0);
    keyring.set_available(true);
    // Opening never makes a key: there is nothing it could open.
    EXPECT_FALSE(protector.unprotect(std::vector<std::uint8_t>(40, 1)));
    EXPECT_EQ(keyring.keys_made(), 0);
}

TEST(DataProtection, FirstUsesOnManyThreadsMakeOneKey) {
    FakeKeyring keyring;
    const DataProtector protector = keyring.protector();
    std::vector<std::vector<std::uint8_t>> blobs(8);
    std::vector<std::thread> threads;
    for (auto& blob : blobs) {
        threads.emplace_back([&protector, &blob] { blob = *protector.protect(bytes_of("x")); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(keyring.keys_made(), 1);
    for (const auto& blob : blobs) {
        EXPECT_TRUE(protector.unprotect(blob));
    }
}

TEST(DataProtection, ProcessMemoryProtectorKeepsItsKeyForTheProcess) {
    const DataProtector first = process_memory_protector();
    const DataProtector second = process_memory_protector();
    ProtectedBytes sealed = first.protect(bytes_of("token"));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*first.unprotect(*sealed), bytes_of("token"));
    EXPECT_FALSE(second.unprotect(*sealed));
}

TEST(HeadlessDataProtection, UsesTheDesktopsProtectorAtEachCall) {
    auto desktop = std::make_shared<HeadlessDesktop>();
    std::ostringstream out;
    LineWriter writer(out);
    std::shared_ptr<Platform> platform =
        make_headless_platform(desktop, writer, configured_windows());
    // The test environment chooses nothing: protecting fails and nothing is remembered.
    ASSERT_EQ(std::getenv("TEKAMO_DATA_PROTECTION"), nullptr);
    EXPECT_FALSE(platform->protect_data(bytes_of("token")));

    FakeKeyring keyring;
    {
        std::lock_guard lock(desktop->mutex);
        desktop->protector = keyring.protector();
    }
    ProtectedBytes sealed = platform->protect_data(bytes_of("token"));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*platform->unprotect_data(*sealed), bytes_of("token"));
    EXPECT_TRUE(out.str().empty());
}

}  // namespace
}  // namespace tekamo
