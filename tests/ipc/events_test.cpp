#include "ipc/events.h"

#include <gtest/gtest.h>

#include <set>

namespace tekamo {
namespace {

// The pages listen by these texts, so the list is checked name by name, not by its length.
TEST(BackendEvents, DistinctNamesThePagesKnowAndTheDesktopAccepts) {
    const std::multiset<std::string_view> names(kBackendEvents.begin(), kBackendEvents.end());
    const std::multiset<std::string_view> expected{
        "items-changed",
        "stickies-changed",
        "sticky-pulse",
        "settings-changed",
        "security-status-changed",
        "main-focus-changed",
        "quick-shown",
        "focus-search",
        "cleanup-done",
        "cleanup-error",
        "cleanup-off",
        "backup-done",
        "backup-failed",
        "drive-linked",
        "drive-uploaded",
        "drive-failed",
    };
    EXPECT_EQ(names, expected);
    for (const std::string_view name : kBackendEvents) {
        EXPECT_TRUE(is_valid_event_name(name)) << name;
    }
}

TEST(BackendEvents, NameCharacterRule) {
    const std::pair<const char*, bool> cases[] = {
        {"items-changed", true},  {"a/b:c_D9", true},       {"", false},
        {"items changed", false}, {"items.changed", false}, {"ä", false},
        {"sticky-pulse!", false},
    };
    for (const auto& [name, valid] : cases) {
        EXPECT_EQ(is_valid_event_name(name), valid) << name;
    }
}

}  // namespace
}  // namespace tekamo
