#pragma once
// Start at login as the desktop sessions know it: a desktop entry in the user's autostart
// folder. The program starts at login while our entry exists and does not say Hidden=true.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tekamo {

// What the entry says about the program besides how to start it.
struct AutostartIdentity {
    std::string_view file_name;  // e.g. "com.tekamo.desktop"
    // In English, with the Chinese beside them, so a launcher finds the entry by either name.
    std::string_view name;
    std::string_view comment;
    std::string_view chinese_name;
    std::string_view chinese_comment;
    std::string_view icon;  // an icon name of the desktop's icon theme
};

// "$XDG_CONFIG_HOME/autostart/<file_name>" when XDG_CONFIG_HOME is an absolute path, else
// "$HOME/.config/autostart/<file_name>"; empty when HOME is not absolute either.
std::filesystem::path autostart_entry_path(const char* xdg_config_home, const char* home,
                                           std::string_view file_name);

// One argument of an Exec line: quoted when it holds a reserved character, then escaped as a
// desktop-entry string. Fails for text that is not UTF-8 or holds other control characters.
std::expected<std::string, std::string> exec_argument(std::string_view argument);

// The entry's whole text for `executable`.
std::expected<std::string, std::string> autostart_entry_text(
    const std::filesystem::path& executable, const AutostartIdentity& identity);

// True unless the group [Desktop Entry] says Hidden=true.
bool entry_starts_at_login(std::string_view text);

// Whether `entry` starts the program: false when there is no such file.
std::expected<bool, std::string> read_autostart(const std::filesystem::path& entry);

// On: writes the entry (through a synced temporary sibling, so a session never reads half of
// it). Off: removes it.
PlatformResult write_autostart(const std::filesystem::path& entry, bool enabled,
                               const std::filesystem::path& executable,
                               const AutostartIdentity& identity);

}  // namespace tekamo
