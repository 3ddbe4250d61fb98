#pragma once
// Copying text for the pages and opening web links: the two commands that hand a page's text
// to the desktop.
#include "ipc/dispatcher.h"

namespace tekamo {

// `copy_text` {text, sensitive}: refused while locked or while the data folder moves; a
// sensitive copy is cleared again after `clipboard_clear_secs` (0: never by the timer).
Reply copy_text_command(const CommandContext& context);

// `open_url` {url}: only a plain web link passes the URL check; it opens in the desktop's
// browser.
Reply open_url_command(const CommandContext& context);

}  // namespace tekamo
