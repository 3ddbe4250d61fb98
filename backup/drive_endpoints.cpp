/*
 * Keeps the process-wide Google addresses behind a mutex and picks the OAuth client from the
 * environment or the build.
 */
#include "backup/drive_endpoints.h"

#include <cstdlib>
#include <mutex>

#ifndef TEKAMO_GOOGLE_CLIENT_ID
#define TEKAMO_GOOGLE_CLIENT_ID ""
#endif
#ifndef TEKAMO_GOOGLE_CLIENT_SECRET
#define TEKAMO_GOOGLE_CLIENT_SECRET ""
#endif

namespace tekamo {

namespace {

// Neither object is ever destroyed, so a detached thread can still use them while the process
// exits.
std::mutex& endpoints_mutex = *new std::mutex;
GoogleEndpoints& current_endpoints = *new GoogleEndpoints;

std::string environment_or(const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    // A variable set to nothing counts as unset. The id and the secret are looked up separately.
    return value != nullptr && value[0] != '\0' ? std::string(value) : std::string(fallback);
}

}  // namespace

GoogleEndpoints google_endpoints() {
    std::lock_guard lock(endpoints_mutex);
    return current_endpoints;
}

void set_google_endpoints(GoogleEndpoints endpoints) {
    std::lock_guard lock(endpoints_mutex);
    current_endpoints = std::move(endpoints);
}

OAuthClient built_in_oauth_client() {
    return {environment_or("PARVILO_GOOGLE_CLIENT_ID", TEKAMO_GOOGLE_CLIENT_ID),
            environment_or("PARVILO_GOOGLE_CLIENT_SECRET", TEKAMO_GOOGLE_CLIENT_SECRET)};
}

}  // namespace tekamo
