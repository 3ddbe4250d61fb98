#pragma once
// The tray's "clean": one detached thread per click that runs the image cleanup job once and
// reports by events.
#include <cstdint>
#include <functional>

#include "platform/platform.h"
#include "store/app_state.h"

namespace tekamo {

// `days` as the settings held when the item was chosen. `finished` (for tests) runs on the thread
// after the job.
void start_image_cleanup_thread(AppState& state, Platform* platform, std::int64_t days,
                                std::function<void()> finished = {});

}  // namespace tekamo
