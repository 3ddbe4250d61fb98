#include "ipc/events.h"

#include <gtest/gtest.h>

#include <set>

namespace tekamo {
namespace {

TEST(BackendEvents, SixteenDistinctNamesTheDesktopAccepts) {
    const std::set<std::string_view> names(kBackendEvents.begin(), kBackendEvents.end());
    EXPECT_EQ(names.size(), 16u);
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
