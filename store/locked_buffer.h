#pragma once
// Growable memory of its own mapping, for text that may be secret: always left out of core dumps
// and not inherited by a child process, zeroed before it is given back, and, when asked, locked
// in RAM so that it never reaches swap. Growing moves the pages rather than copying them, so no
// stale copy of the text stays behind. Every locked buffer can be zeroed at once (exit, crash).
#include <cstddef>

namespace tekamo {

class MappedBuffer {
  public:
    explicit MappedBuffer(bool locked) : locked_(locked) {}
    MappedBuffer(MappedBuffer&& other) noexcept;
    MappedBuffer& operator=(MappedBuffer&& other) noexcept;
    MappedBuffer(const MappedBuffer&) = delete;
    MappedBuffer& operator=(const MappedBuffer&) = delete;
    ~MappedBuffer() { release(); }

    // Room for at least `capacity` bytes, keeping what is held; false (and the buffer as it was)
    // when the system refuses the memory or, for a locked buffer, the lock.
    bool reserve(std::size_t capacity);
    // Gives back what lies beyond `capacity` (rounded up to whole pages), zeroed.
    void shrink_to(std::size_t capacity);
    // Zeroes and unmaps everything.
    void release();

    char* data() { return data_; }
    const char* data() const { return data_; }
    std::size_t capacity() const { return capacity_; }
    bool locked() const { return locked_; }

  private:
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    bool locked_ = false;
};

// Zeroes the content of every locked buffer of the process (they stay mapped). Safe to call from
// the exit and crash paths on any thread; it never waits for more than the short bookkeeping of
// another buffer.
void wipe_locked_buffers();

// Bytes held in locked buffers now, for the benchmarks.
std::size_t locked_buffer_bytes();

}  // namespace tekamo
