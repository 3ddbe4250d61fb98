#pragma once
// What the program holds in the user's session besides its windows: global hotkeys, the tray
// icon, and start at login. Each fills its members of the Platform record.
#include <gtk/gtk.h>

#include "platform/platform.h"

namespace tekamo {

void fill_hotkey_services(Platform& platform);
void fill_tray_services(Platform& platform);
void fill_autostart_services(Platform& platform);

// The tray's menu once it is built, else nullptr. Event-loop thread only.
GtkMenu* tray_menu();

}  // namespace tekamo
