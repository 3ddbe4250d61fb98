/*
 * Checks how a Guarded value records the way its lock was left. An ordinary exception passing
 * through the lock's scope poisons it, while a normal release or an exception derived from
 * ExpectedFailure does not. Poisoning is only a mark: the value can still be locked and read.
 */
#include "common/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace tekamo {
namespace {

TEST(Guarded, LeavingByExceptionPoisonsTheLock) {
    Guarded<int> value(1);
    EXPECT_THROW(
        {
            auto lock = value.lock();
            *lock = 2;
            throw std::runtime_error("fault inside");
        },
        std::runtime_error);
    auto lock = value.lock();
    EXPECT_TRUE(lock.poisoned());
    // The change made before the throw is kept, not rolled back.
    EXPECT_EQ(*lock, 2);
}

struct Refusal : ExpectedFailure {};

TEST(Guarded, LeavingByAnExpectedFailureKeepsTheLockHealthy) {
    Guarded<int> value(1);
    EXPECT_THROW(
        {
            auto lock = value.lock();
            throw Refusal{};
        },
        Refusal);
    EXPECT_FALSE(value.poisoned());
    EXPECT_FALSE(ExpectedFailure::in_flight());
    // A fault after an expected failure was handled still poisons.
    EXPECT_THROW(
        {
            auto lock = value.lock();
            throw std::runtime_error("fault inside");
        },
        std::runtime_error);
    EXPECT_TRUE(value.poisoned());
}

TEST(Guarded, NormalReleaseKeepsTheLockHealthy) {
    Guarded<int> value(1);
    { auto lock = value.lock(); }
    EXPECT_FALSE(value.poisoned());
}

TEST(Guarded, TryLockIsBusyForTheOwnerAndForOthers) {
    Guarded<int> value(0);
    auto lock = value.lock();
    EXPECT_FALSE(value.try_lock().has_value());
    // Starts as true so that the check below passes only if the thread has really stored false.
    bool other_got_it = true;
    std::thread([&] { other_got_it = value.try_lock().has_value(); }).join();
    EXPECT_FALSE(other_got_it);
    // After an explicit release the same thread can take the lock again, although the lock object
    // is still in scope.
    lock.release();
    EXPECT_TRUE(value.try_lock().has_value());
}

}  // namespace
}  // namespace tekamo
