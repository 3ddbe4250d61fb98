#pragma once
// The desktop program: single instance, the windows of the configuration, the start-up
// sequence, the event loop and the exit hook.

namespace tekamo {

// Returns the process's exit code once the event loop has ended.
int run(int argc, char** argv);

}  // namespace tekamo
