#pragma once
// Requests in arrival order across the end of start-up: while the channel is closed they wait,
// and once it opens a new request still waits behind those queued before it, so no later
// request is answered before an earlier one.
#include <deque>
#include <optional>
#include <utility>

namespace tekamo {

template <typename Request>
class ArrivalQueue {
  public:
    // The request to handle now, or nothing when it has to wait its turn.
    std::optional<Request> arrive(Request request) {
        if (!open_ || !waiting_.empty()) {
            waiting_.push_back(std::move(request));
            return std::nullopt;
        }
        return request;
    }

    void open() { open_ = true; }

    // The oldest waiting request once the channel is open; drained one by one, so a request
    // arriving while an earlier one is handled joins the end of the line.
    std::optional<Request> next_waiting() {
        if (!open_ || waiting_.empty()) {
            return std::nullopt;
        }
        Request next = std::move(waiting_.front());
        waiting_.pop_front();
        return next;
    }

  private:
    bool open_ = false;
    std::deque<Request> waiting_;
};

}  // namespace tekamo
