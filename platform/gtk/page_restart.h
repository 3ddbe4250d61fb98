#pragma once
// A window whose page process ends under it (a crash in the engine, its memory limit) would
// stay blank until the program restarts: its page is loaded again in a fresh process instead.
#include "platform/gtk/host_state.h"

namespace tekamo {

// Called once per view, when it is made.
void restart_page_when_its_process_ends(HostWindow& record);

}  // namespace tekamo
