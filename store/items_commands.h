#pragma once
// The item commands: reading, creating, listing, editing, pinning and counting uses. All run
// synchronously; `stats` and `get_item` answer errors as text, the others as the error object.
#include "ipc/dispatcher.h"

namespace tekamo {

Reply stats_command(const CommandContext& context);
Reply get_item_command(const CommandContext& context);
Reply create_item_command(const CommandContext& context);
Reply list_items_command(const CommandContext& context);
Reply update_item_command(const CommandContext& context);
Reply update_title_command(const CommandContext& context);
Reply update_content_command(const CommandContext& context);
Reply set_item_type_command(const CommandContext& context);
Reply set_pinned_command(const CommandContext& context);
Reply record_use_command(const CommandContext& context);

}  // namespace tekamo
