/*
 * Checks the path of a panic: the installed hook runs first with the message, place and thread,
 * then a Panic exception unwinds to whoever catches it. Most of the tests swap in a recording
 * hook, which is global, and restore the former one at the end. The death tests check that an
 * exception nobody catches also reaches the hook before the process ends.
 */
#include "common/panic.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tekamo {
namespace {

// Installs a recording hook for one test and puts the one before it back afterwards.
class RecordingHook {
  public:
    // The hook holds a pointer to this object, so the object must stay where it is and outlive
    // every panic until the destructor puts the former hook back. The list has no lock, so panics
    // must not overlap.
    RecordingHook() : previous_(take_panic_hook()) {
        set_panic_hook([this](const PanicInfo& info) { seen.push_back(info); });
    }
    ~RecordingHook() { set_panic_hook(std::move(previous_)); }
    std::vector<PanicInfo> seen;

  private:
    PanicHook previous_;
};

TEST(Panic, RunsTheHookThenUnwindsToTheTaskBoundary) {
    RecordingHook hook;
    // The panic call must stay exactly two lines below this one, or the expected line no longer
    // matches.
    const std::uint32_t line = __LINE__ + 2;
    try {
        panic("cannot go on");
    } catch (const Panic& unwound) {
        EXPECT_STREQ(unwound.what(), "task panicked");
    }
    ASSERT_EQ(hook.seen.size(), 1u);
    EXPECT_EQ(hook.seen[0].message, "cannot go on");
    // Named relative to the source tree, not the build machine's folders.
    EXPECT_EQ(hook.seen[0].file, "tests/common/panic_test.cpp");
    EXPECT_EQ(hook.seen[0].line, line);
    EXPECT_GT(hook.seen[0].column, 0u);
}

TEST(Panic, NamesTheThreadAsTheReportShowsIt) {
    RecordingHook hook;
    EXPECT_THROW(panic("on the main thread"), Panic);
    // Each thread is joined before the next starts, which fixes the order of the recorded entries.
    std::thread([] { EXPECT_THROW(panic("on a plain thread"), Panic); }).join();
    std::thread([] {
        pthread_setname_np(pthread_self(), "backup");
        EXPECT_THROW(panic("on a named thread"), Panic);
    }).join();
    ASSERT_EQ(hook.seen.size(), 3u);
    EXPECT_EQ(thread_label(hook.seen[0]), "main");
    EXPECT_EQ(thread_label(hook.seen[1]), "unnamed");
    EXPECT_EQ(thread_label(hook.seen[2]), "backup");
}

TEST(Panic, TakingTheHookLeavesTheDefaultInPlace) {
    RecordingHook hook;
    const PanicHook taken = take_panic_hook();
    EXPECT_THROW(panic("to the default hook"), Panic);
    EXPECT_TRUE(hook.seen.empty());
    // Puts the recorder back, so only the second panic is recorded.
    set_panic_hook(taken);
    EXPECT_THROW(panic("to the recorder again"), Panic);
    EXPECT_EQ(hook.seen.size(), 1u);
}

// The child's run: a thread lets `escape` leave it uncaught.
void let_escape(void (*escape)()) {
    set_panic_hook([](const PanicInfo& info) {
        std::fprintf(stderr, "hook saw [%s]\n", info.message.value_or("no text").c_str());
    });
    route_terminate_to_panic_hook();
    // An exception leaving a thread's function ends in std::terminate, so the join is not expected
    // to return.
    std::thread(escape).join();
}

void throw_runtime_error() {
    throw std::runtime_error("escaped");
}

void throw_int() {
    // An int has no what() text, so the hook must get a report without a message.
    throw 42;
}

TEST(PanicDeathTest, AnUncaughtExceptionReachesTheHookBeforeTheProcessEnds) {
    // The "threadsafe" style runs the test program anew for the child instead of only forking,
    // which suits code that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(let_escape(throw_runtime_error), "hook saw \\[escaped\\]");
    EXPECT_DEATH(let_escape(throw_int), "hook saw \\[no text\\]");
}

}  // namespace
}  // namespace tekamo
