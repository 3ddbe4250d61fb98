#pragma once
// The desktop program: single instance, the windows of the configuration, the start-up
// sequence, the event loop and the exit hook.

#include <functional>

#include "ipc/dispatcher.h"

namespace tekamo {

// Called on the event-loop thread once the start-up sequence has returned (benchmarks use it
// to drive the program as a page would).
using AfterStartHook = std::function<void(const Dispatcher& dispatcher)>;

// Returns the process's exit code once the event loop has ended.
int run(int argc, char** argv, AfterStartHook after_start = {});

}  // namespace tekamo
