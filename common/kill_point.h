#pragma once
// Named instants inside long file-system jobs (a restore's swap, a backup, a move, vault
// set-up). When the environment variable TEKAMO_KILL_AT names one, the process ends there by
// SIGKILL, so a test can show that a kill at exactly that state leaves the old state or the
// new one. "name#N" stops at the N-th time the point is reached (from 1). Unset, it costs one
// getenv per call.
namespace tekamo {

void kill_point(const char* name) noexcept;

}  // namespace tekamo
