#pragma once
// The clipboard guard: a sensitive copy is cleared again after the chosen delay, unless a later
// copy, a lock or the exit came first or another program has since replaced the text.

namespace tekamo {

// Clears a pending sensitive copy now (the vault locks, the program exits): the clipboard is
// emptied only when it still holds that copy; the timer is disarmed either way.
void purge_pending_clipboard();

}  // namespace tekamo
