#pragma once
// Our own private folder for run-time files (the single-instance lock and socket, plain copies
// of images being previewed). Only our subfolder is created and checked; the folder above it is
// never changed.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

namespace tekamo {

// Where the lock, the socket and the preview files may live. `preferred`: our own subfolder of the
// runtime folder,
// "$XDG_RUNTIME_DIR/tekamo" when that is an absolute path, else "/tmp/tekamo-<uid>" (below
// `temp_root`). `fallback`, for when the preferred folder cannot be ours (another user made it
// first): "tekamo-run" in the cache folder ($XDG_CACHE_HOME, else $HOME/.cache); empty when
// neither is an absolute path.
struct RuntimeFolderChoice {
    std::filesystem::path preferred;
    std::filesystem::path fallback;
};
RuntimeFolderChoice runtime_folder_choice(const char* xdg_runtime_dir, const char* xdg_cache_home,
                                          const char* home, uid_t uid,
                                          const std::filesystem::path& temp_root = "/tmp");

// Creates the folder 0700 when missing; refuses a link, a non-folder or a folder of another
// user; narrows a folder of ours that others could enter. Never touches the folder above.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder);

struct RuntimeFolder {
    std::filesystem::path path;
    // Why the fallback was taken; empty when the preferred folder is used.
    std::string notice;
};

// The preferred folder made private, else the fallback. Every launch decides the same way, so a
// second launch finds the first one's socket.
std::expected<RuntimeFolder, std::string> prepare_runtime_folder(const RuntimeFolderChoice& choice);
std::expected<RuntimeFolder, std::string> prepare_runtime_folder();

}  // namespace tekamo
