#pragma once
// The clipboard guard: a sensitive copy is cleared again after the chosen delay, unless a later
// copy, a lock or the exit came first or another program has since replaced the text. It keeps
// only the SHA-256 of the copied text, never the text, and only ever writes the empty text, and
// only over a clipboard whose text still has that digest.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/hash.h"
#include "platform/platform.h"

namespace tekamo {

struct ClipboardGuard {
    // Raised by every arming and every purge, never lowered: a delayed clear acts only while
    // the generation it was armed with is still the current one.
    std::atomic<std::uint64_t> copy_generation{0};
    // Guards `armed_digest` only; never held while the clipboard is read or written.
    std::mutex mutex;
    std::optional<Digest32> armed_digest;

    // The desktop whose clipboard is guarded: the installed platform unless a test gives
    // another. The clearing runs through its `run_on_main` and is never waited for.
    std::function<Platform*()> platform = current_platform;
    // Blocks the calling thread for whole seconds; tests put a manual clock here.
    std::function<void(std::uint32_t seconds)> sleep;
    // Starts `body` on a new detached thread; false when no thread could be started.
    std::function<bool(std::function<void()> body)> start_thread;

    ClipboardGuard();
};

// The one guard of the process; created on first use and never destroyed.
ClipboardGuard& clipboard_guard();

// After a sensitive copy of `text` (written to the clipboard already): remembers its digest and
// starts a thread that clears it after `delay_seconds`, if nothing intervened.
void arm_clipboard_clear(ClipboardGuard& guard, std::string_view text, std::uint32_t delay_seconds);
// The delayed clear's body: sleeps, then clears only if `generation` is still current.
void clipboard_clear_thread(ClipboardGuard& guard, std::uint64_t generation, const Digest32& digest,
                            std::uint32_t delay_seconds);
// Empties the clipboard when its text has `digest`, then disarms that digest.
void clear_clipboard_if_unchanged(ClipboardGuard& guard, const Digest32& digest);
// Cancels every sleeping clear, and clears now when the armed text is still on the clipboard.
void purge_pending_clipboard(ClipboardGuard& guard);

// The same on the process's guard.
void arm_clipboard_clear(std::string_view text, std::uint32_t delay_seconds);
// Clears a pending sensitive copy now (the vault locks, the program exits): the clipboard is
// emptied only when it still holds that copy; the timer is disarmed either way.
void purge_pending_clipboard();

}  // namespace tekamo
