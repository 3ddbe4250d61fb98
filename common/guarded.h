#pragma once
// A value behind a mutex that remembers a holder leaving by an unexpected exception
// ("poisoned"), and whose try-lock answers "busy" to the owning thread instead of deadlocking
// (the crash path). Expected refusals (bad arguments) derive from ExpectedFailure and leave
// the value usable: they say nothing about the state the holder left behind.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace tekamo {

// Base of the exceptions that are answers, not faults. Counts the objects alive on this
// thread, so a lock released while one is in flight knows the unwinding is expected.
class ExpectedFailure {
  public:
    ExpectedFailure() noexcept { ++alive(); }
    ExpectedFailure(const ExpectedFailure&) noexcept { ++alive(); }
    ExpectedFailure& operator=(const ExpectedFailure&) noexcept = default;
    ~ExpectedFailure() { --alive(); }

    static bool in_flight() noexcept { return alive() > 0; }

  private:
    static int& alive() noexcept {
        thread_local int count = 0;
        return count;
    }
};

template <typename T>
class Guarded {
  public:
    class Lock {
      public:
        Lock(Lock&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        Lock& operator=(Lock&&) = delete;
        ~Lock() { release(); }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        // True when an earlier holder left by an exception.
        bool poisoned() const { return owner_->failed_.load(); }
        void release() {
            if (owner_ == nullptr) {
                return;
            }
            if (std::uncaught_exceptions() > exceptions_ && !ExpectedFailure::in_flight()) {
                owner_->failed_.store(true);
            }
            owner_->owner_thread_.store(std::thread::id());
            owner_->mutex_.unlock();
            owner_ = nullptr;
        }

      private:
        friend class Guarded;
        explicit Lock(Guarded* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {
            owner_->owner_thread_.store(std::this_thread::get_id());
        }
        Guarded* owner_;
        int exceptions_;
    };

    template <typename... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    Lock lock() {
        mutex_.lock();
        return Lock(this);
    }

    // Nothing when another holder (or this very thread) has the lock.
    std::optional<Lock> try_lock() {
        if (owner_thread_.load() == std::this_thread::get_id() || !mutex_.try_lock()) {
            return std::nullopt;
        }
        return Lock(this);
    }

    bool poisoned() const { return failed_.load(); }
    void mark_failed() { failed_.store(true); }

  private:
    std::mutex mutex_;
    std::atomic<bool> failed_{false};
    std::atomic<std::thread::id> owner_thread_{};
    T value_;
};

}  // namespace tekamo
