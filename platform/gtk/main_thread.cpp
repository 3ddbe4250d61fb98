#include "platform/gtk/main_thread.h"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "common/panic.h"

namespace tekamo {

namespace {

struct MainQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool closed = false;
    bool drain_scheduled = false;
    std::function<void()> queued_hook;
    std::thread::id main_thread;
};

MainQueue& queue() {
    // Never destroyed (the exit-lifetime rule in platform/platform.cpp).
    static MainQueue& instance = *new MainQueue;
    return instance;
}

gboolean drain_tasks(gpointer) {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(queue().mutex);
        batch.swap(queue().tasks);
        queue().drain_scheduled = false;
    }
    for (auto& task : batch) {
        try {
            task();
        } catch (const Panic&) {
            // Reported by the panic hook already; on the event-loop thread a panic (a failed
            // start-up among them) ends the process.
            std::abort();
        } catch (...) {
            // A task's failure is its own; the loop goes on.
        }
    }
    return G_SOURCE_REMOVE;
}

// The marked thread, readable without the queue's lock: every engine call asks.
std::atomic<std::thread::id>& main_thread_id() {
    static std::atomic<std::thread::id>& id = *new std::atomic<std::thread::id>;
    return id;
}

std::atomic<bool>& off_main_call_reported() {
    static std::atomic<bool>& reported = *new std::atomic<bool>(false);
    return reported;
}

}  // namespace

std::string off_main_thread_text(std::string_view where) {
    return "tekamo: " + std::string(where) + " called off the event-loop thread";
}

// A debug build stops at the first call off the thread; a release build names it and goes on.
#ifdef NDEBUG
constexpr bool kStopOffMainThread = false;
#else
constexpr bool kStopOffMainThread = true;
#endif

void require_main_thread(std::string_view where) {
    const std::thread::id marked = main_thread_id().load(std::memory_order_relaxed);
    if (marked == std::thread::id() || marked == std::this_thread::get_id()) {
        return;
    }
    if (off_main_call_reported().exchange(true) && !kStopOffMainThread) {
        return;
    }
    std::fprintf(stderr, "%s\n", off_main_thread_text(where).c_str());
    std::fflush(stderr);
    if (kStopOffMainThread) {
        std::abort();
    }
}

void mark_main_thread() {
    std::lock_guard lock(queue().mutex);
    queue().main_thread = std::this_thread::get_id();
    main_thread_id().store(queue().main_thread);
}

bool on_main_thread() {
    std::lock_guard lock(queue().mutex);
    return queue().main_thread == std::this_thread::get_id();
}

bool post_to_main(std::function<void()> task) {
    std::lock_guard lock(queue().mutex);
    if (queue().closed) {
        return false;
    }
    queue().tasks.push_back(std::move(task));
    if (queue().queued_hook) {
        queue().queued_hook();
    }
    if (!queue().drain_scheduled) {
        queue().drain_scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, drain_tasks, nullptr, nullptr);
    }
    return true;
}

bool run_or_post_to_main(std::function<void()> task) {
    if (on_main_thread()) {
        task();
        return true;
    }
    return post_to_main(std::move(task));
}

void set_main_task_queued_hook(std::function<void()> hook) {
    std::lock_guard lock(queue().mutex);
    queue().queued_hook = std::move(hook);
}

void close_main_queue() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(queue().mutex);
        queue().closed = true;
        dropped.swap(queue().tasks);
    }
    // Destroyed outside the lock: a dropped task's promise wakes its waiter.
}

}  // namespace tekamo
