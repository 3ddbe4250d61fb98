#include "platform/clipboard_guard.h"

#include <gtest/gtest.h>

#include "common/panic.h"

#include <condition_variable>
#include <set>
#include <thread>
#include <vector>

namespace tekamo {
namespace {

// Seconds that pass only when the test says so. advance_to() returns once every clear that is
// due has finished, so the test looks at the clipboard without sleeping.
class ManualTime {
  public:
    void sleep(std::uint32_t seconds) {
        std::unique_lock lock(mutex_);
        const std::uint64_t wake = now_ + seconds;
        --starting_;
        const auto entry = wakes_.insert(wake);
        changed_.notify_all();
        changed_.wait(lock, [&] { return now_ >= wake || stopping_; });
        wakes_.erase(entry);
        ++working_;
    }

    bool start(std::function<void()> body) {
        std::lock_guard lock(mutex_);
        ++starting_;
        threads_.emplace_back([this, body = std::move(body)] {
            body();
            std::lock_guard done(mutex_);
            --working_;
            changed_.notify_all();
        });
        return true;
    }

    void advance_to(std::uint64_t seconds) {
        std::unique_lock lock(mutex_);
        // A thread armed before this moment starts its sleep before the clock moves on.
        changed_.wait(lock, [&] { return starting_ == 0; });
        now_ = seconds;
        changed_.notify_all();
        changed_.wait(lock, [&] {
            return starting_ == 0 && working_ == 0 && (wakes_.empty() || *wakes_.begin() > now_);
        });
    }

    ~ManualTime() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t now_ = 0;
    std::multiset<std::uint64_t> wakes_;
    int starting_ = 0;
    int working_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// A desktop clipboard that other programs can write too; it records every write.
struct FakeClipboard {
    std::mutex mutex;
    std::optional<std::string> text;
    std::vector<std::string> writes;
    Platform platform;

    FakeClipboard() {
        platform.read_clipboard_text = [this] {
            std::lock_guard lock(mutex);
            return text;
        };
        platform.write_clipboard_text = [this](const std::string& written, bool) -> PlatformResult {
            std::lock_guard lock(mutex);
            text = written;
            writes.push_back(written);
            return {};
        };
        platform.run_on_main = [](std::function<void()> task) { task(); };
    }
    std::optional<std::string> now() {
        std::lock_guard lock(mutex);
        return text;
    }
    void set(std::optional<std::string> value) {
        std::lock_guard lock(mutex);
        text = std::move(value);
    }
};

struct GuardFixture {
    FakeClipboard clipboard;
    ClipboardGuard guard;
    // Declared last: its threads are joined before the guard and clipboard go.
    ManualTime time;

    GuardFixture() {
        guard.platform = [this] { return &clipboard.platform; };
        guard.sleep = [this](std::uint32_t seconds) { time.sleep(seconds); };
        guard.start_thread = [this](std::function<void()> body) {
            return time.start(std::move(body));
        };
    }
    // What copy_text does for a sensitive copy: write, then arm.
    void copy_sensitive(const std::string& text, std::uint32_t delay) {
        clipboard.set(text);
        arm_clipboard_clear(guard, text, delay);
    }
};

enum class Act { copy_sensitive, other_program, lock, expect };
struct Step {
    std::uint64_t at;
    Act act;
    std::optional<std::string> text;  // copied, or expected on the clipboard
};

struct Script {
    const char* name;
    std::vector<Step> steps;
};

TEST(ClipboardGuard, ClearsOnlyTheLatestArmedTextAndOnlyWhileItIsStillThere) {
    const std::string empty;
    const Script scripts[] = {
        {"cleared after its delay",
         {{0, Act::copy_sensitive, "key-1"}, {29, Act::expect, "key-1"}, {30, Act::expect, empty}}},
        {"a second copy moves the clearing",
         {{0, Act::copy_sensitive, "key-1"},
          {10, Act::copy_sensitive, "key-2"},
          {30, Act::expect, "key-2"},
          {40, Act::expect, empty}}},
        {"another program's copy survives the timer and a lock",
         {{0, Act::copy_sensitive, "key-1"},
          {5, Act::other_program, "mine"},
          {30, Act::expect, "mine"},
          {31, Act::lock, std::nullopt},
          {31, Act::expect, "mine"}}},
        {"a lock clears a pending copy at once and the timer does nothing later",
         {{0, Act::copy_sensitive, "key-1"},
          {3, Act::lock, std::nullopt},
          {3, Act::expect, empty},
          {4, Act::other_program, "key-1"},
          {30, Act::expect, "key-1"}}},
        {"the same text copied back from elsewhere is cleared by the lock",
         {{0, Act::copy_sensitive, "key-1"},
          {5, Act::other_program, "mine"},
          {30, Act::expect, "mine"},
          {40, Act::other_program, "key-1"},
          {41, Act::lock, std::nullopt},
          {41, Act::expect, empty}}},
        {"an image on the clipboard is left alone",
         {{0, Act::copy_sensitive, "key-1"},
          {5, Act::other_program, std::nullopt},
          {30, Act::expect, std::nullopt},
          {31, Act::lock, std::nullopt},
          {31, Act::expect, std::nullopt}}},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        GuardFixture fixture;
        for (const Step& step : script.steps) {
            fixture.time.advance_to(step.at);
            switch (step.act) {
                case Act::copy_sensitive:
                    fixture.copy_sensitive(*step.text, 30);
                    break;
                case Act::other_program:
                    fixture.clipboard.set(step.text);
                    break;
                case Act::lock:
                    purge_pending_clipboard(fixture.guard);
                    break;
                case Act::expect:
                    EXPECT_EQ(fixture.clipboard.now(), step.text) << "at t=" << step.at;
                    break;
            }
        }
        // The guard writes nothing but the empty text.
        for (const std::string& written : fixture.clipboard.writes) {
            EXPECT_EQ(written, "");
        }
    }
}

TEST(ClipboardGuard, NeverKeepsTheTextOnlyItsDigest) {
    GuardFixture fixture;
    fixture.copy_sensitive("hunter2", 30);
    std::lock_guard lock(fixture.guard.mutex);
    EXPECT_EQ(fixture.guard.armed_digest, sha256("hunter2"));
}

TEST(ClipboardGuard, PurgeWithNothingArmedStillCancelsSleepingClears) {
    GuardFixture fixture;
    purge_pending_clipboard(fixture.guard);
    EXPECT_EQ(fixture.guard.copy_generation.load(), 1u);
    EXPECT_TRUE(fixture.clipboard.writes.empty());
}

TEST(ClipboardGuard, AThreadThatCannotStartIsAPanic) {
    GuardFixture fixture;
    fixture.guard.start_thread = [](std::function<void()>) { return false; };
    EXPECT_THROW(arm_clipboard_clear(fixture.guard, "key", 30), Panic);
}

TEST(ClipboardGuard, WithoutADesktopNothingHappens) {
    ClipboardGuard guard;
    guard.platform = [] { return static_cast<Platform*>(nullptr); };
    {
        std::lock_guard lock(guard.mutex);
        guard.armed_digest = sha256("key");
    }
    purge_pending_clipboard(guard);
    EXPECT_FALSE(guard.armed_digest.has_value());
}

}  // namespace
}  // namespace tekamo
