#include "platform/clipboard_guard.h"

namespace tekamo {

void purge_pending_clipboard() {}

}  // namespace tekamo
