#include "store/locked_buffer.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

namespace tekamo {

namespace {

std::size_t page_size() {
    static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

std::size_t whole_pages(std::size_t bytes) {
    const std::size_t page = page_size();
    return (bytes + page - 1) / page * page;
}

// The locked mappings of the process, so that the exit and crash paths can zero them. Never
// destroyed: threads may still use it while the process exits.
struct LockedRegions {
    std::mutex mutex;
    std::atomic<std::thread::id> owner{};
    std::unordered_map<char*, std::size_t> sizes;
    std::size_t bytes = 0;
};

LockedRegions& locked_regions() {
    static LockedRegions* const regions = new LockedRegions;
    return *regions;
}

class RegionsLock {
  public:
    RegionsLock() : lock_(locked_regions().mutex) {
        locked_regions().owner.store(std::this_thread::get_id());
    }
    ~RegionsLock() { locked_regions().owner.store(std::thread::id()); }
    RegionsLock(const RegionsLock&) = delete;
    RegionsLock& operator=(const RegionsLock&) = delete;

  private:
    std::lock_guard<std::mutex> lock_;
};

void note_region(char* data, std::size_t size) {
    LockedRegions& regions = locked_regions();
    regions.sizes[data] = size;
    regions.bytes += size;
}

void forget_region(char* data) {
    LockedRegions& regions = locked_regions();
    if (const auto found = regions.sizes.find(data); found != regions.sizes.end()) {
        regions.bytes -= found->second;
        regions.sizes.erase(found);
    }
}

// A desktop session often grants less locked memory by default than it allows: the soft limit is
// raised to the hard one, once, when a lock is first refused.
bool raise_lock_limit() {
    static std::atomic<bool> raised{false};
    if (raised.exchange(true)) {
        return false;
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_MEMLOCK, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
        return false;
    }
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_MEMLOCK, &limit) == 0;
}

void keep_out_of_dumps_and_children(void* data, std::size_t size) {
    (void)::madvise(data, size, MADV_DONTDUMP);
#ifdef MADV_WIPEONFORK
    (void)::madvise(data, size, MADV_WIPEONFORK);
#endif
}

// The pages are faulted in at once, in the kernel, rather than one trap per page as they are
// first written (a locked mapping gets them from the lock).
void populate(char* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
    (void)::madvise(data, size, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)size;
#endif
}

// The first read of pages that mremap moved costs far more than later reads (a whole scan at a
// million items: about 300 ms against 19 ms). The mover reads one byte of each page, so that
// cost falls on the write that moved them (the build, off the searching thread), not on the
// next search.
void touch_moved_pages(const char* data, std::size_t size) {
    const std::size_t page = page_size();
    for (std::size_t at = 0; at < size; at += page) {
        (void)*static_cast<const volatile char*>(data + at);
    }
}

char* map_pages(std::size_t size, bool locked) {
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | (locked ? 0 : MAP_POPULATE), -1, 0);
    if (data == MAP_FAILED) {
        return nullptr;
    }
    keep_out_of_dumps_and_children(data, size);
    if (locked && ::mlock(data, size) != 0 && !(raise_lock_limit() && ::mlock(data, size) == 0)) {
        ::munmap(data, size);
        return nullptr;
    }
    return static_cast<char*>(data);
}

char* remap_pages(char* data, std::size_t old_size, std::size_t new_size, bool locked) {
    void* moved = ::mremap(data, old_size, new_size, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED && locked && raise_lock_limit()) {
        moved = ::mremap(data, old_size, new_size, MREMAP_MAYMOVE);
    }
    return moved == MAP_FAILED ? nullptr : static_cast<char*>(moved);
}

}  // namespace

MappedBuffer::MappedBuffer(MappedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      locked_(other.locked_) {}

MappedBuffer& MappedBuffer::operator=(MappedBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        locked_ = other.locked_;
    }
    return *this;
}

bool MappedBuffer::reserve(std::size_t capacity) {
    if (capacity <= capacity_) {
        return true;
    }
    const std::size_t size = whole_pages(capacity);
    if (data_ == nullptr) {
        char* mapped = map_pages(size, locked_);
        if (mapped == nullptr) {
            return false;
        }
        if (locked_) {
            RegionsLock lock;
            note_region(mapped, size);
        }
        data_ = mapped;
        capacity_ = size;
        return true;
    }
    std::optional<RegionsLock> lock;
    if (locked_) {
        // Held across the move, so a wipe never writes to pages that have just gone.
        lock.emplace();
    }
    char* moved = remap_pages(data_, capacity_, size, locked_);
    if (moved == nullptr) {
        return false;
    }
    if (locked_) {
        forget_region(data_);
        note_region(moved, size);
    }
    keep_out_of_dumps_and_children(moved, size);
    if (!locked_) {
        populate(moved + capacity_, size - capacity_);
    }
    if (moved != data_) {
        touch_moved_pages(moved, capacity_);
    }
    data_ = moved;
    capacity_ = size;
    return true;
}

void MappedBuffer::shrink_to(std::size_t capacity) {
    const std::size_t size = whole_pages(capacity);
    if (data_ == nullptr || size >= capacity_) {
        return;
    }
    if (size == 0) {
        release();
        return;
    }
    OPENSSL_cleanse(data_ + size, capacity_ - size);
    std::optional<RegionsLock> lock;
    if (locked_) {
        lock.emplace();
    }
    // Shrinking never moves the mapping.
    if (::mremap(data_, capacity_, size, 0) == MAP_FAILED) {
        return;
    }
    if (locked_) {
        forget_region(data_);
        note_region(data_, size);
    }
    capacity_ = size;
}

void MappedBuffer::release() {
    if (data_ == nullptr) {
        return;
    }
    if (locked_) {
        RegionsLock lock;
        forget_region(data_);
    }
    OPENSSL_cleanse(data_, capacity_);
    ::munmap(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
}

void wipe_locked_buffers() {
    LockedRegions& regions = locked_regions();
    if (regions.owner.load() == std::this_thread::get_id()) {
        return;  // this very thread is moving a region: none can be written safely
    }
    RegionsLock lock;
    for (const auto& [data, size] : regions.sizes) {
        OPENSSL_cleanse(data, size);
    }
}

std::size_t locked_buffer_bytes() {
    RegionsLock lock;
    return locked_regions().bytes;
}

}  // namespace tekamo
