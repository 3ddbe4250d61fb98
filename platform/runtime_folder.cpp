/*
 * Picks a folder, makes it private, and falls back to a second one when the first cannot be had.
 * The choice is computed from values handed in, and one small wrapper reads them from the
 * environment. prepare_runtime_folder then tries ensure_private_folder on the preferred path and,
 * if that fails, on the fallback. Errors travel as text, and the first one survives as the notice
 * beside a fallback that worked.
 */
#include "platform/runtime_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/unique_fd.h"

namespace tekamo {

namespace {

std::string system_error(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

RuntimeFolderChoice runtime_folder_choice(const char* xdg_runtime_dir, const char* xdg_cache_home,
                                          const char* home, uid_t uid,
                                          const std::filesystem::path& temp_root) {
    // A relative value such as "run" counts as unset, as do null and "", so no environment value
    // ties the folder to the working directory.
    const auto absolute = [](const char* path) { return path != nullptr && path[0] == '/'; };
    RuntimeFolderChoice choice;
    choice.preferred = absolute(xdg_runtime_dir) ? std::filesystem::path(xdg_runtime_dir) / "tekamo"
                                                 : temp_root / ("tekamo-" + std::to_string(uid));
    if (absolute(xdg_cache_home)) {
        choice.fallback = std::filesystem::path(xdg_cache_home) / "tekamo-run";
    } else if (absolute(home)) {
        choice.fallback = std::filesystem::path(home) / ".cache" / "tekamo-run";
    }
    return choice;
}

namespace {

RuntimeFolderChoice runtime_folder_choice_here() {
    return runtime_folder_choice(std::getenv("XDG_RUNTIME_DIR"), std::getenv("XDG_CACHE_HOME"),
                                 std::getenv("HOME"), ::getuid());
}

std::string user_called(uid_t uid) {
    std::string text = "user " + std::to_string(uid);
    passwd entry{};
    passwd* found = nullptr;
    std::string buffer(4096, '\0');
    // A zero return with a null `found` means there is no such user; then, or on an error, the
    // number stands alone.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        text += std::string(" (") + found->pw_name + ")";
    }
    return text;
}

}  // namespace

std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder) {
    const std::string name = folder.string();
    // An existing entry is no failure here: whether it is a folder, ours and closed to others is
    // settled below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(system_error("cannot create " + name));
    }
    // Checked and narrowed through one descriptor, so a swapped-in link cannot redirect the chmod.
    UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (opened.get() < 0) {
        // Saved before lstat, which can overwrite errno. The lstat only picks a clearer message;
        // the refusal already stands.
        const std::string reason = system_error("cannot open " + name);
        struct stat found {};
        if (::lstat(folder.c_str(), &found) == 0 && !S_ISDIR(found.st_mode)) {
            return std::unexpected(name +
                                   (S_ISLNK(found.st_mode) ? " is a link" : " is not a folder"));
        }
        return std::unexpected(reason);
    }
    struct stat info {};
    if (::fstat(opened.get(), &info) != 0) {
        return std::unexpected(system_error("cannot inspect " + name));
    }
    // Must come before the chmod: for root, fchmod would succeed on another user's folder.
    if (info.st_uid != ::getuid()) {
        return std::unexpected(name + " belongs to " + user_called(info.st_uid));
    }
    // 0755 & 077 is 055, so the folder is narrowed to 0700; 0700 & 077 is 0 and nothing is
    // changed.
    if ((info.st_mode & 077) != 0 && ::fchmod(opened.get(), 0700) != 0) {
        return std::unexpected(system_error("cannot restrict " + name));
    }
    return {};
}

std::expected<RuntimeFolder, std::string> prepare_runtime_folder(
    const RuntimeFolderChoice& choice) {
    const auto preferred = ensure_private_folder(choice.preferred);
    if (preferred) {
        return RuntimeFolder{choice.preferred, {}};
    }
    if (choice.fallback.empty()) {
        return std::unexpected(preferred.error());
    }
    // The cache folder is ours to create; a failure shows up on the folder below it.
    std::error_code ignored;
    std::filesystem::create_directories(choice.fallback.parent_path(), ignored);
    if (const auto fallback = ensure_private_folder(choice.fallback); !fallback) {
        return std::unexpected(preferred.error() + "; " + fallback.error());
    }
    return RuntimeFolder{choice.fallback,
                         preferred.error() + "; using " + choice.fallback.string() + " instead"};
}

std::expected<RuntimeFolder, std::string> prepare_runtime_folder() {
    return prepare_runtime_folder(runtime_folder_choice_here());
}

}  // namespace tekamo
