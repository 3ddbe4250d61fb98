// The data-protection layer against a real Secret Service. Run by secret_service_keyring.sh,
// which sets TEKAMO_KEYRING_TEST to what the session offers: "unlocked" (a fresh gnome-keyring
// with an unlocked login keyring), "none" (no Secret Service, or one without a keyring).
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/secret_service_protection.h"

namespace tekamo {
namespace {

std::string session_offers() {
    const char* value = std::getenv("TEKAMO_KEYRING_TEST");
    return value != nullptr ? value : "";
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

class RealKeyring : public ::testing::Test {
  protected:
    void SetUp() override {
        if (session_offers() != "unlocked") {
            GTEST_SKIP() << "run by secret_service_keyring.sh inside its own keyring session";
        }
    }
};

TEST_F(RealKeyring, ProtectsOpensAndRefusesChangedData) {
    const DataProtector protector = secret_service_protector();
    ProtectedBytes sealed = protector.protect(bytes_of("{\"refresh_token\":\"1//abc\"}"));
    ASSERT_TRUE(sealed) << sealed.error();
    ProtectedBytes opened = protector.unprotect(*sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, bytes_of("{\"refresh_token\":\"1//abc\"}"));

    // The key is the keyring's, not the protector's: a fresh one opens the blob too.
    EXPECT_EQ(secret_service_protector().unprotect(*sealed), opened);

    std::vector<std::uint8_t> changed = *sealed;
    changed[changed.size() / 2] ^= 0x40;
    EXPECT_FALSE(protector.unprotect(changed));
}

TEST_F(RealKeyring, KeepsOneKeyInTheDefaultKeyring) {
    ASSERT_TRUE(secret_service_protector().protect(bytes_of("a")));
    ASSERT_TRUE(secret_service_protector().protect(bytes_of("b")));
    GError* error = nullptr;
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_NE(service, nullptr);
    std::size_t keys = 0;
    GList* collections = secret_service_get_collections(service);
    for (GList* at = collections; at != nullptr; at = at->next) {
        GList* items = secret_collection_get_items(static_cast<SecretCollection*>(at->data));
        for (GList* item = items; item != nullptr; item = item->next) {
            gchar* schema = secret_item_get_schema_name(static_cast<SecretItem*>(item->data));
            keys += schema != nullptr && std::string(schema) == "com.tekamo.DataProtection";
            g_free(schema);
        }
        g_list_free_full(items, g_object_unref);
    }
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);
    EXPECT_EQ(keys, 1u);
}

TEST(NoSecretService, ProtectingFailsAndNothingIsRemembered) {
    if (session_offers() != "none") {
        GTEST_SKIP() << "run by secret_service_keyring.sh without a Secret Service";
    }
    const DataProtector protector = secret_service_protector();
    EXPECT_FALSE(protector.protect(bytes_of("token")));
    EXPECT_FALSE(protector.unprotect(std::vector<std::uint8_t>(40, 1)));
    EXPECT_FALSE(protector.protect(bytes_of("token")));
}

}  // namespace
}  // namespace tekamo
