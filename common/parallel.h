#pragma once
// Independent pieces of work spread over a few threads.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace tekamo {

// Runs `work(i)` for every i below `count` on up to `max_threads` threads (the calling one among
// them), each taking the next index as it frees up; returns when all are done.
template <typename Work>
void run_in_parallel(std::size_t count, std::size_t max_threads, Work work) {
    const std::size_t threads = std::min<std::size_t>(
        {count, std::max<std::size_t>(1, std::thread::hardware_concurrency()), max_threads});
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            work(i);
        }
    };
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
        helpers.emplace_back(run);
    }
    run();
}

}  // namespace tekamo
