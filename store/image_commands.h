#pragma once
// The image commands of the pages: taking an image in, showing, copying and opening it, cleaning
// up old ones, and pasting the clipboard as a new item. Every failure is answered as a text.
#include "ipc/dispatcher.h"

namespace tekamo {

Reply save_image_command(const CommandContext& context);
Reply image_data_url_command(const CommandContext& context);
Reply copy_image_command(const CommandContext& context);
Reply open_image_command(const CommandContext& context);
Reply cleanup_images_command(const CommandContext& context);
// Asynchronous: runs whole on a worker, decoding and the database included.
Reply paste_new_command(const CommandContext& context);
// Only the clipboard's picture, as an image item: the quick page's paste, whose text the page
// itself takes. Asynchronous like paste_new.
Reply paste_image_command(const CommandContext& context);

}  // namespace tekamo
