/*
 * Sweeps a parent folder for temporary folders left by dead runs and deletes them with their
 * contents. Entries are picked by prefix and stamp, opened without following links, checked for
 * their owner, and then emptied depth first. Below the parent, names are resolved against open
 * folder descriptors rather than full paths, so a rename higher up does not change which folder is
 * being emptied.
 */
#include "backup/work_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/unique_fd.h"
#include "store/restore_journal.h"

namespace tekamo {

namespace {

// Work folders are flat; anything deeper is not ours to chase.
constexpr int kDeepestTemporaryLevel = 16;

// Empties the folder open at `folder_fd`; true when nothing is left in it.
bool empty_open_folder(int folder_fd, int depth) {
    // The folder handed in is level 0. At level 17 the walk gives up, and the false it returns
    // keeps the folders above in place too.
    if (depth > kDeepestTemporaryLevel) {
        return false;
    }
    bool emptied = true;
    for (const std::string& name : names_in_open_folder(folder_fd)) {
        struct stat info {};
        if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            emptied = false;
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            emptied = ::unlinkat(folder_fd, name.c_str(), 0) == 0 && emptied;
            continue;
        }
        const UniqueFd inner(
            ::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // The earlier result comes last in the chain, so a subfolder is still emptied and removed
        // after some other entry has failed.
        emptied = inner.get() >= 0 && empty_open_folder(inner.get(), depth + 1) &&
                  ::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR) == 0 && emptied;
    }
    return emptied;
}

}  // namespace

bool is_own_temporary_folder_name(std::string_view name, std::string_view prefix) {
    return name.starts_with(prefix) && is_unique_stamp(name.substr(prefix.size()));
}

void remove_own_temporary_folders(const std::filesystem::path& parent, std::string_view prefix) {
    if (parent.empty()) {
        return;
    }
    // The parent is a folder the user chose (or the data folder): a link to it is theirs.
    const UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent_fd.get() < 0) {
        return;
    }
    for (const std::string& name : names_in_open_folder(parent_fd.get())) {
        if (!is_own_temporary_folder_name(name, prefix)) {
            continue;
        }
        // The owner is read from the same descriptor that is emptied afterwards, so check and
        // deletion concern one folder.
        const UniqueFd folder(::openat(parent_fd.get(), name.c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (folder.get() < 0 || ::fstat(folder.get(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != ::geteuid()) {
            continue;
        }
        if (empty_open_folder(folder.get(), 0)) {
            (void)::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR);
        }
    }
}

}  // namespace tekamo
