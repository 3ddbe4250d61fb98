/*
 * Tasks wait in one queue, which a single mutex guards together with the stop flag; workers take
 * from the front and run each task outside the lock. Shutdown sets the flag and wakes every
 * worker.
 */
#include "ipc/worker_pool.h"

#include <algorithm>
#include <utility>

namespace tekamo {

std::size_t default_worker_count() {
    // The core count may be reported as 0 when unknown; the floor of 4 covers that.
    return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

WorkerPool::WorkerPool(std::size_t threads) {
    const std::size_t count = std::max<std::size_t>(threads, 1);
    threads_.reserve(count);
    try {
        for (std::size_t i = 0; i < count; ++i) {
            threads_.emplace_back([this] { work(); });
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, and destroying a joinable thread
        // ends the process.
        shutdown();
        throw;
    }
}

WorkerPool::~WorkerPool() {
    shutdown();
}

bool WorkerPool::submit(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return false;
        }
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

void WorkerPool::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) {
        // A task may call this on its own worker, which cannot join itself.
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
            thread.join();
        }
    }
}

void WorkerPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Stopping alone is no reason to leave: tasks already accepted run first.
            if (queue_.empty()) {
                return;
            }
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            task();
        } catch (...) {
            // The dispatcher answers inside its tasks; an escape here has no one left to tell.
        }
    }
}

}  // namespace tekamo
