#pragma once
// GTK is touched only on the event-loop thread; every other thread hands its work over here.
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tekamo {

// The failure of a call that needed the event loop after it ended.
inline constexpr std::string_view kLoopGone = "the event loop has ended";

// Records the calling thread as the event-loop thread; called once, before the loop runs.
void mark_main_thread();
bool on_main_thread();

// Every GTK and WebKit call belongs on the event-loop thread; `where` names a call that is
// about to be made. From another thread a debug build stops at once, naming it; a release build
// names the first such call on standard error and goes on. Before the thread is marked nothing
// is checked.
void require_main_thread(std::string_view where);

// The text of the failure; `where` is the call's name.
std::string off_main_thread_text(std::string_view where);

// Queues `task` for the event-loop thread; false once the queue is closed (the task is
// dropped without running).
bool post_to_main(std::function<void()> task);

// Runs `task` at once on the event-loop thread, else queues it there without waiting; false
// when it was dropped because the queue is closed.
bool run_or_post_to_main(std::function<void()> task);

// Test hook: runs on the posting thread, under the queue's lock, each time a task is queued.
void set_main_task_queued_hook(std::function<void()> hook);

// After the loop has ended: later posts are refused, and queued tasks are dropped, so that a
// thread waiting in run_on_main_and_wait gets no answer instead of waiting forever.
void close_main_queue();

// Runs `task` on the event-loop thread and waits for its result; at once when already there.
// Nothing when the loop is gone before the task ran.
template <typename T>
std::optional<T> run_on_main_and_wait(std::function<T()> task) {
    if (on_main_thread()) {
        return task();
    }
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    // The promise travels with the task: a task dropped unrun breaks it.
    if (!post_to_main([promise, task = std::move(task)] { promise->set_value(task()); })) {
        return std::nullopt;
    }
    promise.reset();
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return std::nullopt;
    }
}

}  // namespace tekamo
