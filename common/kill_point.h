#pragma once
// Named instants inside long file-system jobs (a restore's swap, a backup, a move, vault
// set-up). When the environment variable TEKAMO_KILL_AT names one, the process ends there by
// SIGKILL, so a test can show that a kill at exactly that state leaves the old state or the
// new one. TEKAMO_STOP_AT stops the process there by SIGSTOP instead, so a test can act at that
// state (another process writing, say) and then let it go on with SIGCONT. "name#N" acts the
// N-th time the point is reached (from 1). Unset, it costs two getenv calls per point.
namespace tekamo {

void kill_point(const char* name) noexcept;

}  // namespace tekamo
