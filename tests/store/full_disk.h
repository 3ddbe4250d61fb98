/*
 * Wraps SQLite's unix VFS so that a test can run real database code against a disk that takes no
 * more data. The constructor copies the unix VFS, swaps in its own open function and registers the
 * copy as the default. Each file opened through it is a small wrapper with the real unix file
 * object right behind it in the same allocation. SQLite then calls the wrapper's method table,
 * which forwards each call to the real file, except for writes, which return SQLITE_FULL.
 * Connections opened before the object exists keep their own VFS and are not affected.
 */
#pragma once
// A disk with no room left: every write of the database's files fails as SQLite's own unix layer
// fails it on ENOSPC, while reads, locks and the shared-memory index pass through. Installed as
// the default for as long as it lives: a connection opened under it is closed before it ends.
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace tekamo::testing {

class FullDisk {
  public:
    FullDisk() : real_(sqlite3_vfs_find("unix")) {
        // The whole struct is copied, so path handling, deletion, time and randomness keep the
        // unix functions, and only the fields set below differ.
        vfs_ = *real_;
        vfs_.pNext = nullptr;
        vfs_.zName = "tekamo-full-disk";
        // SQLite allocates this many bytes per file before calling xOpen. A smaller size would let
        // the unix layer write past the end of the block.
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.pAppData = real_;
        vfs_.xOpen = open_file;
        EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
    }
    ~FullDisk() { sqlite3_vfs_unregister(&vfs_); }
    // SQLite keeps the address of vfs_ while it is registered, so the object must stay where it
    // was built.
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

  private:
    // The base must come first: SQLite holds a pointer to it, and the casts in real() and
    // open_file rely on both having the same address.
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
    };

    static sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }
    static const sqlite3_io_methods& real_methods(sqlite3_file* file) {
        return *real(file)->pMethods;
    }

    static int open_file(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                         int* out_flags) {
        auto* wrapper = reinterpret_cast<File*>(file);
        wrapper->real = reinterpret_cast<sqlite3_file*>(wrapper + 1);
        // The unix open is given its own VFS and not this copy, whose pAppData has been replaced.
        auto* unix_vfs = static_cast<sqlite3_vfs*>(vfs->pAppData);
        const int rc = unix_vfs->xOpen(unix_vfs, name, wrapper->real, flags, out_flags);
        // SQLite calls xClose after a failed open too if pMethods is set. Copying the null from
        // the real file keeps it from closing something that was never opened.
        wrapper->base.pMethods = wrapper->real->pMethods != nullptr ? &kMethods : nullptr;
        return rc;
    }

    // Entries are matched by position to sqlite3_io_methods, so their order must not change. The
    // leading 3 is the interface version, which tells SQLite that the shared-memory and fetch
    // entries at the end are present.
    static constexpr sqlite3_io_methods kMethods = {
        3,
        [](sqlite3_file* f) { return real_methods(f).xClose(real(f)); },
        [](sqlite3_file* f, void* data, int size, sqlite3_int64 offset) {
            return real_methods(f).xRead(real(f), data, size, offset);
        },
        [](sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_FULL; },
        [](sqlite3_file* f, sqlite3_int64 size) {
            return real_methods(f).xTruncate(real(f), size);
        },
        [](sqlite3_file* f, int flags) { return real_methods(f).xSync(real(f), flags); },
        [](sqlite3_file* f, sqlite3_int64* size) {
            return real_methods(f).xFileSize(real(f), size);
        },
        [](sqlite3_file* f, int level) { return real_methods(f).xLock(real(f), level); },
        [](sqlite3_file* f, int level) { return real_methods(f).xUnlock(real(f), level); },
        [](sqlite3_file* f, int* held) {
            return real_methods(f).xCheckReservedLock(real(f), held);
        },
        [](sqlite3_file* f, int op, void* arg) {
            return real_methods(f).xFileControl(real(f), op, arg);
        },
        [](sqlite3_file* f) { return real_methods(f).xSectorSize(real(f)); },
        [](sqlite3_file* f) { return real_methods(f).xDeviceCharacteristics(real(f)); },
        [](sqlite3_file* f, int region, int size, int extend, void volatile** mapped) {
            return real_methods(f).xShmMap(real(f), region, size, extend, mapped);
        },
        [](sqlite3_file* f, int offset, int n, int flags) {
            return real_methods(f).xShmLock(real(f), offset, n, flags);
        },
        [](sqlite3_file* f) { real_methods(f).xShmBarrier(real(f)); },
        [](sqlite3_file* f, int remove) { return real_methods(f).xShmUnmap(real(f), remove); },
        [](sqlite3_file* f, sqlite3_int64 offset, int size, void** page) {
            return real_methods(f).xFetch(real(f), offset, size, page);
        },
        [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
            return real_methods(f).xUnfetch(real(f), offset, page);
        },
    };

    sqlite3_vfs* real_;
    sqlite3_vfs vfs_{};
};

}  // namespace tekamo::testing
