#pragma once
// The names of the events the backend broadcasts to every window. Pages pick them by name, so
// these texts are part of the contract with the pages. Send them with `emit_event`
// (platform/platform.h); a failed delivery is ignored by every sender.
#include <array>
#include <string_view>

namespace tekamo {

// No payload (null) for the events not marked otherwise.
inline constexpr std::string_view kItemsChanged = "items-changed";
inline constexpr std::string_view kStickiesChanged = "stickies-changed";
inline constexpr std::string_view kStickyPulse = "sticky-pulse";
// Payload: the settings record as `get_settings` answers it.
inline constexpr std::string_view kSettingsChanged = "settings-changed";
// Payload: the vault status as `security_status` answers it.
inline constexpr std::string_view kSecurityStatusChanged = "security-status-changed";
// Payload: true when the main window gained the focus, false when it lost it.
inline constexpr std::string_view kMainFocusChanged = "main-focus-changed";
inline constexpr std::string_view kQuickShown = "quick-shown";
inline constexpr std::string_view kFocusSearch = "focus-search";
// Payload: the number of image items removed.
inline constexpr std::string_view kCleanupDone = "cleanup-done";
// Payload: the error text.
inline constexpr std::string_view kCleanupError = "cleanup-error";
inline constexpr std::string_view kCleanupOff = "cleanup-off";
// Payload: the backup record.
inline constexpr std::string_view kBackupDone = "backup-done";
// Payload: the error text.
inline constexpr std::string_view kBackupFailed = "backup-failed";
inline constexpr std::string_view kDriveLinked = "drive-linked";
// Payload: the upload record.
inline constexpr std::string_view kDriveUploaded = "drive-uploaded";
// Payload: the error text.
inline constexpr std::string_view kDriveFailed = "drive-failed";

inline constexpr std::array<std::string_view, 16> kBackendEvents{
    kItemsChanged,          kStickiesChanged,  kStickyPulse,   kSettingsChanged,
    kSecurityStatusChanged, kMainFocusChanged, kQuickShown,    kFocusSearch,
    kCleanupDone,           kCleanupError,     kCleanupOff,    kBackupDone,
    kBackupFailed,          kDriveLinked,      kDriveUploaded, kDriveFailed,
};

// The desktop refuses other names: only letters, digits, "-", "/", ":" and "_", at least one.
constexpr bool is_valid_event_name(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (const char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-' && c != '/' && c != ':' && c != '_') {
            return false;
        }
    }
    return true;
}

}  // namespace tekamo
