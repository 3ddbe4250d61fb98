#pragma once
// The user's wrapping key kept in the Secret Service (the desktop keyring), as Base64 text in
// an item of the default collection. Calls are synchronous but each runs on a thread of its
// own, so the GTK thread never talks to the keyring, and the caller waits at most `patience`.
// A locked keyring, or no default collection, is a failure: this never asks the user to unlock
// or create a keyring. Without a Secret Service protecting fails and nothing is remembered.
#include <chrono>

#include "platform/data_protection.h"

namespace tekamo {

inline constexpr std::chrono::milliseconds kSecretServicePatience{10'000};

WrappingKeyStore secret_service_key_store(
    std::chrono::milliseconds patience = kSecretServicePatience);

// protector_over(secret_service_key_store()).
DataProtector secret_service_protector();

}  // namespace tekamo
