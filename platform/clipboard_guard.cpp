#include "platform/clipboard_guard.h"

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "common/panic.h"

namespace tekamo {

ClipboardGuard::ClipboardGuard()
    : sleep([](std::uint32_t seconds) {
          std::this_thread::sleep_for(std::chrono::seconds(seconds));
      }),
      start_thread([](std::function<void()> body) {
          try {
              std::thread(std::move(body)).detach();
              return true;
          } catch (const std::system_error&) {
              return false;
          }
      }) {}

ClipboardGuard& clipboard_guard() {
    // Never destroyed: sleeping clears may outlive everything else (platform/platform.cpp).
    static ClipboardGuard& guard = *new ClipboardGuard;
    return guard;
}

void arm_clipboard_clear(ClipboardGuard& guard, std::string_view text,
                         std::uint32_t delay_seconds) {
    const Digest32 digest = sha256(text);
    {
        std::lock_guard lock(guard.mutex);
        guard.armed_digest = digest;
    }
    const std::uint64_t generation = ++guard.copy_generation;
    const bool started = guard.start_thread([&guard, generation, digest, delay_seconds] {
        try {
            clipboard_clear_thread(guard, generation, digest, delay_seconds);
        } catch (...) {
            // A clear that fails is silent; a panic has been reported by the hook already.
        }
    });
    if (!started) {
        panic("cannot start the thread that clears the clipboard");
    }
}

void clipboard_clear_thread(ClipboardGuard& guard, std::uint64_t generation, const Digest32& digest,
                            std::uint32_t delay_seconds) {
    guard.sleep(delay_seconds);
    if (guard.copy_generation.load() != generation) {
        return;
    }
    clear_clipboard_if_unchanged(guard, digest);
}

void clear_clipboard_if_unchanged(ClipboardGuard& guard, const Digest32& digest) {
    Platform* platform = guard.platform();
    if (platform == nullptr || !platform->read_clipboard_text || !platform->write_clipboard_text) {
        return;
    }
    // The desktop's clipboard lives on its event-loop thread: the check and the clear go there
    // together, and nobody here waits for them (a crash may come from any thread).
    auto clear = [&guard, platform, digest] {
        const std::optional<std::string> text = platform->read_clipboard_text();
        if (!text || sha256(*text) != digest) {
            return;
        }
        (void)platform->write_clipboard_text("", false);
        std::lock_guard lock(guard.mutex);
        // A copy armed meanwhile stays armed.
        if (guard.armed_digest == digest) {
            guard.armed_digest.reset();
        }
    };
    if (platform->run_on_main) {
        platform->run_on_main(std::move(clear));
    } else {
        clear();
    }
}

void purge_pending_clipboard(ClipboardGuard& guard) {
    ++guard.copy_generation;
    std::optional<Digest32> armed;
    {
        std::lock_guard lock(guard.mutex);
        armed = std::exchange(guard.armed_digest, std::nullopt);
    }
    if (armed) {
        clear_clipboard_if_unchanged(guard, *armed);
    }
}

void arm_clipboard_clear(std::string_view text, std::uint32_t delay_seconds) {
    arm_clipboard_clear(clipboard_guard(), text, delay_seconds);
}

void purge_pending_clipboard() {
    purge_pending_clipboard(clipboard_guard());
}

}  // namespace tekamo
