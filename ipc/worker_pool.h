#pragma once
// A fixed set of threads that runs the asynchronous commands.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tekamo {

// Four workers, or one per core when there are more: asynchronous commands block
// (key derivation, network calls, dialogs), so a few must run side by side.
std::size_t default_worker_count();

// The workers of the commands that wait on a remote peer (AI services, web pages, the drive):
// a fixed few, so hung peers cost a bounded number of threads and never the local pool.
inline constexpr std::size_t kNetworkWorkerCount = 4;

class WorkerPool {
  public:
    // Starts `threads` workers (at least one).
    explicit WorkerPool(std::size_t threads);
    // Runs every task already queued, then joins the workers.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a task; false once shutdown() has begun, and the task is not run.
    // A task that throws is ended there; the worker goes on with the next one.
    bool submit(std::function<void()> task);
    // Refuses further tasks, finishes the queued ones and joins the workers. Idempotent.
    void shutdown();

  private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tekamo
