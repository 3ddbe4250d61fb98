/*
 * Switches start at login on or off, and reports which it is, by writing, removing or reading one
 * desktop entry. The callers pass the path in; an empty one means there is no folder to use, and
 * reading and writing both turn it into an error. For writing, the whole text is built in memory
 * first: the executable's path is quoted as an Exec argument and then escaped as a string value,
 * while the identity's texts are only escaped. Reading checks the file's kind and size, then scans
 * the main group for the key that switches the entry off.
 */
#include "platform/autostart_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/file_io.h"
#include "common/text.h"

namespace tekamo {

namespace {

namespace fs = std::filesystem;

// Larger than any entry we write by far; a bigger file is not ours.
constexpr std::uintmax_t kMaxEntryBytes = 64 * 1024;

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// Characters that need a backslash inside the quotes.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

// An unset variable (null) and an empty one both answer false, since the first character of "" is
// its terminator.
bool is_absolute(const char* path) {
    return path != nullptr && path[0] == '/';
}

// A value of type string: backslash and the control characters it may hold, escaped.
std::expected<std::string, std::string> escape_string_value(std::string_view value) {
    // Checked before the loop, which looks at single bytes and copies the parts of multi-byte
    // characters as they are.
    if (!is_valid_utf8(value)) {
        return std::unexpected(std::string("the text is not UTF-8"));
    }
    std::string out;
    for (const char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                // Without the cast, a byte of 0x80 or above would be negative where char is
                // signed, count as below 0x20, and make a Chinese name fail.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    return std::unexpected(std::string("the text holds a control character"));
                }
                out += c;
        }
    }
    return out;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    // The carriage return is dropped at the end only, so "Hidden=true\r" from a file with CRLF
    // line ends still matches.
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

PlatformResult write_synced(const fs::path& target, const std::string& text) {
    std::error_code error;
    // The autostart folder may not exist yet; folders already there are no error.
    fs::create_directories(target.parent_path(), error);
    if (error) {
        return std::unexpected("cannot create " + target.parent_path().string() + ": " +
                               error.message());
    }
    // Others may read a desktop entry (the session manager runs as the user anyway).
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto stored = replace_file(target, bytes, 0644); !stored) {
        return std::unexpected("cannot store " + target.string() + ": " +
                               system_text(stored.error()));
    }
    return {};
}

}  // namespace

fs::path autostart_entry_path(const char* xdg_config_home, const char* home,
                              std::string_view file_name) {
    if (is_absolute(xdg_config_home)) {
        return fs::path(xdg_config_home) / "autostart" / file_name;
    }
    if (is_absolute(home)) {
        return fs::path(home) / ".config" / "autostart" / file_name;
    }
    // read_autostart and write_autostart test for this empty path before they touch the file
    // system.
    return {};
}

std::expected<std::string, std::string> exec_argument(std::string_view argument) {
    std::string quoted;
    // An empty argument has to appear as "" or it would vanish from the line.
    const bool needs_quotes =
        argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
    if (needs_quotes) {
        quoted += '"';
    }
    for (const char c : argument) {
        if (c == '%') {
            quoted += "%%";  // a literal percent sign, not a field code
            continue;
        }
        // These four characters are also in kReserved, so an argument that holds one is quoted and
        // reaches this escape.
        if (needs_quotes && kEscapedInQuotes.find(c) != std::string_view::npos) {
            quoted += '\\';
        }
        quoted += c;
    }
    if (needs_quotes) {
        quoted += '"';
    }
    // The second layer doubles the backslashes added by the first: /opt/a$b becomes "/opt/a\$b"
    // with its quotes, then "/opt/a\\$b" in the file. A reader undoes the layers in reverse, so
    // their order must stay.
    return escape_string_value(quoted);
}

std::expected<std::string, std::string> autostart_entry_text(const fs::path& executable,
                                                             const AutostartIdentity& identity) {
    auto exec = exec_argument(executable.string());
    if (!exec) {
        return std::unexpected("the program's path cannot be written in a desktop entry: " +
                               exec.error());
    }
    auto name = escape_string_value(identity.name);
    auto comment = escape_string_value(identity.comment);
    auto chinese_name = escape_string_value(identity.chinese_name);
    auto chinese_comment = escape_string_value(identity.chinese_comment);
    auto icon = escape_string_value(identity.icon);
    // These five share one message without the cause. The test must come before the dereferences
    // below, because reading the value of a failed std::expected is undefined.
    if (!name || !comment || !chinese_name || !chinese_comment || !icon) {
        return std::unexpected(
            std::string("the program's name cannot be written in a desktop entry"));
    }
    // Escaped values hold no raw line break, so a name with a newline in it cannot start a key or
    // group of its own.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=" +
           *name + "\n" + "Name[zh_CN]=" + *chinese_name + "\n" + "Comment=" + *comment + "\n" +
           "Comment[zh_CN]=" + *chinese_comment + "\n" + "Exec=" + *exec + "\n" + "Icon=" + *icon +
           "\n" +
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool entry_starts_at_login(std::string_view text) {
    bool in_main_group = false;
    for (const std::string_view raw : split_lines(text)) {
        const std::string_view line = trimmed(raw);
        if (line.starts_with('[')) {
            // Another header, such as "[Desktop Action new]", switches this off again, so a Hidden
            // key there has no effect.
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group || line.starts_with('#')) {
            continue;
        }
        const auto equals = line.find('=');
        // Blanks around the equals sign are ignored but case counts: "Hidden = true" matches,
        // "Hidden=True" does not. An earlier Hidden=false does not end the scan.
        if (equals != std::string_view::npos && trimmed(line.substr(0, equals)) == "Hidden" &&
            trimmed(line.substr(equals + 1)) == "true") {
            return false;
        }
    }
    return true;
}

std::expected<bool, std::string> read_autostart(const fs::path& entry) {
    if (entry.empty()) {
        return std::unexpected(std::string("no autostart folder: HOME is not set"));
    }
    std::error_code error;
    const fs::file_status status = fs::status(entry, error);
    // Tested before `error`, which a missing file may set as well. fs::status follows links, so a
    // link whose target is gone also counts as off.
    if (status.type() == fs::file_type::not_found) {
        return false;
    }
    if (error || status.type() != fs::file_type::regular) {
        return std::unexpected(entry.string() + " is not a readable file");
    }
    // Measured before reading, so an oversized file is refused without being loaded.
    const std::uintmax_t size = fs::file_size(entry, error);
    if (error || size > kMaxEntryBytes) {
        return std::unexpected(entry.string() + " is not a desktop entry");
    }
    std::ifstream in(entry, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A file that could not be opened has failbit set, which is neither good nor eof.
    if (!in.good() && !in.eof()) {
        return std::unexpected("cannot read " + entry.string());
    }
    return entry_starts_at_login(text.str());
}

PlatformResult write_autostart(const fs::path& entry, bool enabled, const fs::path& executable,
                               const AutostartIdentity& identity) {
    if (entry.empty()) {
        return std::unexpected(std::string("no autostart folder: HOME is not set"));
    }
    if (!enabled) {
        std::error_code error;
        // fs::remove would delete an empty folder, so folders are refused first. symlink_status
        // looks at the entry itself: for a link to a folder, only the link is removed.
        if (fs::is_directory(fs::symlink_status(entry, error))) {
            return std::unexpected(entry.string() + " is a folder");
        }
        // A missing entry is no error, so switching off twice succeeds.
        fs::remove(entry, error);
        if (error) {
            return std::unexpected("cannot remove " + entry.string() + ": " + error.message());
        }
        return {};
    }
    // Built before the disk is touched: when the path or a name cannot be written, an existing
    // entry stays as it was.
    auto text = autostart_entry_text(executable, identity);
    if (!text) {
        return std::unexpected(text.error());
    }
    return write_synced(entry, *text);
}

}  // namespace tekamo
